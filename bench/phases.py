"""Where a default fit's time goes, table by table, against boosting's.

On every table of bench/tables.py (its loaders and its one-hot
preprocessing, fitted on the training part), one 75/25 split (or
--splits N), on one core (kelvane's threads=1, threadpoolctl's limit 1
for the peers' OpenMP and BLAS): kelvane.MLPRegressor with its defaults,
HistGradientBoostingRegressor() and CatBoostRegressor (verbose=0,
thread_count=1), each on the same preprocessed split in the same process.
Per table: training rows, inputs (after one-hot), kelvane's seconds per
phase (``phase_times_``) and in all, the peers' seconds, kelvane's time
as a multiple of each peer's, and each one's held-out R².

--before DIR measures a second build (its python/ directory on
PYTHONPATH; "installed": the kelvane installed) as well, table by table
alternating with this one, so that both see the same load; the second
table of the section then compares the two builds' time ratios and R²
per table.

    python bench/phases.py                      # every table, 1 split
    python bench/phases.py --tables mpg,Wage --splits 3
    python bench/phases.py --before /path/to/old/python
    python bench/phases.py --before installed --tables mpg

Writes results/phases.json (through common.write_result).
"""

from __future__ import annotations

import argparse
import json
import time
import warnings

import numpy as np
from tables import TABLES, _preprocess, r2

from common import run_side, table, write_result

PHASES = (
    "inputs",
    "width search",
    "penalty search",
    "final fit",
    "intervals",
    "committee",
    "robust refits",
    "other",
)
PEERS = ("boosting", "CatBoost")


def _peers(seed):
    from catboost import CatBoostRegressor
    from sklearn.ensemble import HistGradientBoostingRegressor

    return {
        "boosting": HistGradientBoostingRegressor(),
        "CatBoost": CatBoostRegressor(
            verbose=0, thread_count=1, random_seed=seed, allow_writing_files=False
        ),
    }


def _timed(model, Xtr, ytr, Xte, yte):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        began = time.perf_counter()
        model.fit(Xtr, ytr)
        seconds = time.perf_counter() - began
    return seconds, r2(yte, np.asarray(model.predict(Xte)).ravel())


def measure(table, split):
    """One split of one table: each contender's seconds and R², and
    kelvane's seconds per phase (empty for a build without them)."""
    import kelvane
    from sklearn.model_selection import train_test_split
    from threadpoolctl import threadpool_limits

    X, y = table.load()
    Xtr, Xte, ytr, yte = train_test_split(X, y, test_size=0.25, random_state=split)
    prep = _preprocess(X, False).fit(Xtr)
    Xtr, Xte = np.asarray(prep.transform(Xtr), float), np.asarray(prep.transform(Xte), float)
    out = {"table": table.name, "split": split, "rows": len(ytr), "inputs": Xtr.shape[1]}
    work = {}

    def count(record):
        # Runs (each begins at iteration 0) and iterations per phase: the
        # work behind the seconds. A build without phases counts "fit".
        runs, steps = work.get(getattr(record, "phase", "fit"), (0, 0))
        work[getattr(record, "phase", "fit")] = (
            runs + (record.iteration == 0),
            steps + (record.iteration > 0),
        )

    with threadpool_limits(1):
        net = kelvane.MLPRegressor(random_state=split, threads=1, callback=count)
        out["kelvane"], out["kelvane_r2"] = _timed(net, Xtr, ytr, Xte, yte)
        out["phases"] = dict(getattr(net, "phase_times_", {}))
        out["work"] = {phase: list(counts) for phase, counts in work.items()}
        out["hidden"] = list(net.layers_[1:])
        for name, model in _peers(split).items():
            out[name], out[f"{name}_r2"] = _timed(model, Xtr, ytr, Xte, yte)
    return out


def _mean(records, key):
    return float(np.mean([r[key] for r in records]))


def summary(records):
    """Per table (in TABLES' order): the means over its splits."""
    rows = []
    for t in TABLES:
        mine = [r for r in records if r["table"] == t.name]
        if not mine:
            continue
        row = {k: mine[0][k] for k in ("table", "rows", "inputs")}
        for key in ("kelvane", *PEERS, "kelvane_r2", *(f"{p}_r2" for p in PEERS)):
            row[key] = _mean(mine, key)
        row["phases"] = {
            p: float(np.mean([r["phases"].get(p, 0.0) for r in mine]))
            for p in PHASES
            if any(p in r["phases"] for r in mine)
        }
        rows.append(row)
    return rows


def _s(value):
    return f"{value:.2f}" if value < 10 else f"{value:.1f}"


def phase_table(rows):
    shown = [p for p in PHASES if any(p in r["phases"] for r in rows)]
    header = ["table", "rows", "columns", *shown, "kelvane s", "boosting s", "CatBoost s"]
    header += ["/ boosting", "/ CatBoost", "R² kelvane", "R² boosting", "R² CatBoost"]
    lines = []
    for r in rows:
        phases = [_s(r["phases"][p]) if p in r["phases"] else "-" for p in shown]
        lines.append(
            [r["table"], r["rows"], r["inputs"], *phases, _s(r["kelvane"])]
            + [_s(r[p]) for p in PEERS]
            + [f"{r['kelvane'] / r[p]:.1f}×" for p in PEERS]
            + [f"{r[k]:.4f}" for k in ("kelvane_r2", "boosting_r2", "CatBoost_r2")]
        )
    return table(header, lines)


def compare_table(before, after, labels):
    a, b = labels
    header = ["table", f"/ boosting, {a}", f"/ boosting, {b}", f"/ CatBoost, {a}"]
    header += [f"/ CatBoost, {b}", f"R² {a}", f"R² {b}", "R² difference"]
    old = {r["table"]: r for r in before}
    lines = []
    for r in after:
        o = old[r["table"]]
        lines.append(
            [r["table"]]
            + [f"{x['kelvane'] / x['boosting']:.1f}×" for x in (o, r)]
            + [f"{x['kelvane'] / x['CatBoost']:.1f}×" for x in (o, r)]
            + [f"{o['kelvane_r2']:.4f}", f"{r['kelvane_r2']:.4f}"]
            + [f"{r['kelvane_r2'] - o['kelvane_r2']:+.4f}"]
        )
    return table(header, lines)


def work_table(records):
    """Each table's runs and iterations per phase, on its first split."""
    shown = [p for p in PHASES if any(p in r["work"] for r in records)]
    lines = []
    for r in records:
        if r["split"] == 0:
            counts = [r["work"].get(p) for p in shown]
            lines.append([r["table"], *[f"{c[0]} / {c[1]}" if c else "-" for c in counts]])
    return table(["table", *shown], lines)


def _dominant(rows):
    """Each table's costliest phase and its share of the fit."""
    parts = []
    for r in rows:
        if r["phases"]:
            name = max(r["phases"], key=r["phases"].get)
            parts.append(f"{r['table']}: {name} {r['phases'][name] / r['kelvane']:.0%}")
    return "; ".join(parts)


def markdown(records, rows, splits, before=None, labels=None):
    lines = [
        "## Where a default fit's time goes, against boosting's",
        "",
        f"Every table of `bench/tables.py` ({splits} split(s) of 75/25, one-hot preprocessing "
        "fitted on the training part), one core: `kelvane.MLPRegressor()` (threads=1), "
        "`HistGradientBoostingRegressor()` and `CatBoostRegressor(thread_count=1)` on the "
        "same preprocessed split in one process (`python bench/phases.py`). kelvane's "
        "seconds per phase (`phase_times_`; each second counted once, in the innermost "
        "phase: they sum to its fit's time), its total, the peers' seconds, kelvane's "
        "time as a multiple of each peer's, and the held-out R² of each. 'intervals' is "
        "the trainer's work after its last step (the covariance, mostly).",
        "",
        phase_table(rows),
        "",
        f"The costliest phase of each table: {_dominant(rows)}.",
        "",
        "The work behind the seconds: native runs / iterations in each phase (the "
        "penalty search's runs are its folds × candidates, at most 50 iterations each; "
        "a committee's members train concurrently, their records counted together).",
        "",
        work_table(records),
    ]
    if before is not None:
        lines += [
            "",
            f"### {labels[0]} against {labels[1]}",
            "",
            "Both builds measured in one run, table by table alternating; each "
            "build's time against the peers' in its own process.",
            "",
            compare_table(before, rows, labels),
        ]
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tables", default=None, help="comma-separated names (default: all)")
    parser.add_argument("--splits", type=int, default=1)
    parser.add_argument(
        "--before", default=None, help="PYTHONPATH of a build to compare, or 'installed'"
    )
    parser.add_argument("--label-before", default="before")
    parser.add_argument("--label-after", default="this tree")
    parser.add_argument("--out", default="phases", help="the result's name under results/")
    parser.add_argument("--inside", action="store_true")
    args = parser.parse_args()
    chosen = TABLES
    if args.tables:
        names = args.tables.split(",")
        chosen = [t for t in TABLES if t.name.split(" ")[0] in names or t.name in names]
    if args.inside:
        print(json.dumps([measure(t, s) for t in chosen for s in range(args.splits)]))
        return
    records, before = [], []
    for t in chosen:
        side = ["--tables", t.name.split(" ")[0], "--splits", str(args.splits)]
        if args.before is not None:
            where = None if args.before == "installed" else args.before
            before += run_side(__file__, where, side)
        records += [measure(t, s) for s in range(args.splits)]
        print(f"{t.name}: {records[-1]['kelvane']:.2f} s", flush=True)
    rows = summary(records)
    old = summary(before) if before else None
    labels = (args.label_before, args.label_after)
    write_result(
        args.out,
        markdown(records, rows, args.splits, old, labels),
        data={"fits": records, "before": before or None, "labels": labels},
    )


if __name__ == "__main__":
    main()
