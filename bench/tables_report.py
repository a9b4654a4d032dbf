"""The sections of bench/tables.py's runs: one run's means, fit seconds and
aims (``markdown``), or two runs of the defaults on the same splits side by
side (``compare``, for two builds run at the same time: each fit time as a
multiple of gradient boosting's in its own run, which cancels most of a
shared machine's load)."""

import numpy as np
from tables import (
    AUTO,
    BOOSTING,
    DEFAULTS,
    GAP,
    LARGE_ROWS,
    LARGE_VARIANT_SPLITS,
    LONG,
    STANDARD,
    WIDE,
)

from common import table


def _mean(fits, key="r2"):
    values = [f[key] for f in fits if key in f]
    return float(np.mean(values)) if values else float("nan")


def _paired(fits, variant, base=None):
    """Mean R² of a variant minus the defaults' on the same splits."""
    base = {f["split"]: f["r2"] for f in fits.get(base or DEFAULTS, [])}
    deltas = [f["r2"] - base[f["split"]] for f in fits.get(variant, []) if f["split"] in base]
    return float(np.mean(deltas)) if deltas else float("nan")


def _minutes(results):
    return (results.get("seconds", np.nan) + results.get("seconds_before", 0.0)) / 60


def _md_table(header, rows):
    out = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    out += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return "\n".join(out)


def _fmt(value, digits=3):
    return "—" if value is None or not np.isfinite(value) else f"{value:.{digits}f}"


def markdown(results, out="tables"):
    meta = results["meta"]
    tables = results["tables"]
    names = []
    for entry in tables.values():
        names += [n for n in entry["fits"] if n not in names]
    peers = [n for n in names if not n.startswith("kelvane")]
    text = [
        "## Accuracy on real tables" + ("" if out == "tables" else f" ({out})"),
        "",
        f"`python bench/tables.py` ({meta['command']}); commit {meta['commit']}"
        f"{' (with local changes)' if meta['dirty'] else ''}, {meta['date']}; "
        f"{meta['machine']['cpu']}, {meta['machine']['cores']} cores (load average "
        f"{meta['machine']['load_average'][0]:.1f} at the start), {meta['threads']} "
        f"thread(s) for every contender; "
        + ", ".join(f"{k} {v}" for k, v in meta["versions"].items())
        + f". Run time {_minutes(results):.1f} min.",
        "",
        "Mean held-out R² over the splits (75/25); inputs are the columns after one-hot encoding.",
        "",
    ]
    header = ["table", "rows", "inputs", "target"] + names
    rows = []
    for tname, entry in tables.items():
        fits = entry["fits"]
        means = {n: _mean(fits.get(n, [])) for n in names}
        best = max((means[n] for n in peers if np.isfinite(means[n])), default=np.nan)
        cells = []
        for n in names:
            cell = _fmt(means[n])
            if n in peers and means[n] == best:
                cell = f"**{cell}**"
            if 0 < len(fits.get(n, [])) < len(fits.get(DEFAULTS, [])):
                cell += "†"
            cells.append(cell)
        rows.append([tname, entry["rows"], entry["inputs"], entry["target"]] + cells)
    averages = [
        _fmt(np.mean([_mean(e["fits"].get(n, [])) for e in tables.values()]))
        if all(n in e["fits"] for e in tables.values())
        else "—"
        for n in names
    ]
    rows.append(["mean", "", "", ""] + averages)
    text += [
        _md_table(header, rows),
        "",
        f"†: over the first {LARGE_VARIANT_SPLITS} split(s) only (the aims below "
        "compare these with the defaults on the same splits). Bold: the best peer.",
        "",
    ]
    text += ["Mean fit seconds:", ""]
    rows = [
        [tname] + [_fmt(_mean(e["fits"].get(n, []), "seconds"), 2) for n in names]
        for tname, e in tables.items()
    ]
    text += [_md_table(["table"] + names, rows), ""]
    text += aims(tables, peers)
    return "\n".join(text)


def aims(tables, peers):
    """The aims, table by table: defaults against the best peer and
    gradient boosting, wider and longer against (10,) and max_iter=200,
    interval coverage, and time against gradient boosting."""
    header = [
        "table",
        "defaults − best peer",
        "defaults − boosting",
        *[f"{w.removeprefix('kelvane ')} − (10,)" for w in WIDE],
        "max_iter 1000 − 200",
        "auto − (10,)",
        "defaults − standard scaling",
        "defaults − gap scaling",
        "coverage 90 %",
        "time / boosting",
        "warned (of splits)",
        "γ / weights",
    ]
    rows, misses = [], []
    for tname, entry in tables.items():
        fits = entry["fits"]
        if DEFAULTS not in fits:
            continue
        base = _mean(fits[DEFAULTS])
        best = max((_mean(fits[p]) for p in peers if p in fits), default=np.nan)
        boost = _mean(fits.get(BOOSTING, []))
        wide = [_paired(fits, w) for w in WIDE]
        long = _paired(fits, LONG)
        auto = _paired(fits, AUTO)
        scaled = -_paired(fits, STANDARD)
        gapped = -_paired(fits, GAP)
        cover = _mean(fits[DEFAULTS], "coverage90")
        ratio = _mean(fits[DEFAULTS], "seconds") / _mean(fits.get(BOOSTING, []), "seconds")
        warned = sum(f.get("convergence_warning", False) for f in fits[DEFAULTS])
        gamma = _mean(fits[DEFAULTS], "effective_parameters") / _mean(fits[DEFAULTS], "n_weights")
        rows.append(
            [
                tname,
                _fmt(base - best),
                _fmt(base - boost),
                *[_fmt(w) for w in wide],
                _fmt(long),
                _fmt(auto),
                _fmt(scaled),
                _fmt(gapped),
                _fmt(cover, 2),
                _fmt(ratio, 1),
                f"{warned}/{len(fits[DEFAULTS])}",
                _fmt(gamma, 2),
            ]
        )
        if base - best < -0.005:
            misses.append(f"{tname}: defaults {base - best:+.3f} against the best peer")
        for w, d in zip(WIDE, wide):
            if d < -0.01:
                misses.append(f"{tname}: {w} {d:+.3f} against (10,)")
        if long < -0.005:
            misses.append(f"{tname}: max_iter=1000 {long:+.3f} against 200")
        if np.isfinite(cover) and not 0.85 <= cover <= 0.95:
            misses.append(f"{tname}: 90 % intervals cover {cover:.2f}")
    complete = [e for e in tables.values() if DEFAULTS in e["fits"] and BOOSTING in e["fits"]]
    gap = np.mean([_mean(e["fits"][DEFAULTS]) - _mean(e["fits"][BOOSTING]) for e in complete])
    text = [
        "### Aims",
        "",
        "Differences of mean held-out R² (positive: kelvane's defaults ahead); "
        "the wider and longer columns are each variant against the defaults "
        "((10,), max_iter=200) on the same splits (on tables of more than "
        f"{LARGE_ROWS:,} rows the variants run on the first {LARGE_VARIANT_SPLITS} "
        "split(s)). Aims: defaults ≥ best peer − 0.005 on every "
        "table and ahead of gradient boosting on average; wider ≥ (10,) − 0.01; "
        "max_iter=1000 ≥ 200 − 0.005; coverage 0.85–0.95; the 10,000-row "
        "fits within 2× gradient boosting's time. Defaults − standard (gap) "
        "scaling: the defaults (skewed inputs power-transformed, two-valued ones "
        'scaled by their gap) against input_scaling="standard" ("gap": the '
        "same without the transform) on the same splits.",
        "",
        _md_table(header, rows),
        "",
        f"Defaults against gradient boosting, mean over {len(complete)} tables: {gap:+.4f}.",
        "",
    ]
    if misses:
        text += ["Aims missed:", ""] + [f"- {m}" for m in misses] + [""]
    return text


def _splits(run):
    """The most splits any table of a run was fitted on."""
    return max(len(entry["fits"][DEFAULTS]) for entry in run.values())


def _compare_rows(a, b):
    out = []
    for name, entry in b.items():
        if name not in a:
            continue
        old, new = a[name]["fits"], entry["fits"]
        ratios = [
            sum(f["seconds"] for f in fits[DEFAULTS]) / sum(f["seconds"] for f in fits[BOOSTING])
            for fits in (old, new)
        ]
        r2s = [_mean(fits[DEFAULTS]) for fits in (old, new)]
        out.append(
            [name, f"{r2s[0]:.4f}", f"{r2s[1]:.4f}", f"{r2s[1] - r2s[0]:+.4f}"]
            + [f"{r:.1f}" for r in ratios]
            + [f"{_mean(fits[DEFAULTS], 'coverage90'):.3f}" for fits in (old, new)]
        )
    return out


def compare(a, b, la, lb):
    """The section comparing two runs' (``a``, ``b``: their "tables")
    defaults on the same splits, labelled ``la`` and ``lb``."""
    header = ["table", f"R² {la}", f"R² {lb}", "difference"]
    header += [f"time / boosting's, {la}", f"time / boosting's, {lb}"]
    header += [f"coverage {la}", f"coverage {lb}"]
    return "\n".join(
        [
            f"## The defaults on real tables: {la} against {lb}",
            "",
            f"The two builds' runs of `bench/tables.py` on the same splits ({_splits(b)} per "
            "table), made at the same time on the shared machine; each fit time as a multiple "
            "of gradient boosting's in the same run.",
            "",
            table(header, _compare_rows(a, b)),
        ]
    )
