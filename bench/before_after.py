"""Held-out R² of three faults' cases, side by side in one run: a build of
an earlier commit (default: the one before the faults were mended) against
the installed kelvane.

- Streams (partial_fit): a one-row first batch then two passes over 3,000
  rows of Friedman #1; fit then partial_fit on one row; a 0/1 flag that is
  0 throughout the first batch.
- Robust losses with the default penalty: 5 % or 10 % of Friedman #1's
  training targets shifted by 100 to 500, loss "huber" or "soft_l1", seeds
  0-9 (alpha=0 beside them); R² on clean held-out rows.
- Training longer: a real table (hourly temperatures of Seattle and San
  Francisco from vega_datasets: the city, 12 months and 24 hours one-hot,
  37 columns), 4,000 rows to train and the rest held out, max_iter 200
  against 1000, two seeds; and the output layer's weight norm.

Each side runs in a subprocess (the earlier build on PYTHONPATH), so both
are measured in the same run. Writes results/before_after.json through
common.write_result (the raw figures under "data").

    python bench/before_after.py [--before COMMIT] [--rows N] [--only CASE ...]

--only re-runs the cases named (streams, robust, longer) and keeps the
others' figures from the last results/before_after.json. The cases of
BETWEEN are also run on the build of a later commit, in a column of their
own.
"""

import argparse
import json
import subprocess
import sys
import warnings
from pathlib import Path

import numpy as np

from common import run_side, write_result

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
BEFORE = "0828fdb"
# Cases also measured on a later build, where a first mend stood: the robust
# losses' evidence at the robust noise level, without the interpolation check.
BETWEEN = {"robust": "1937a73"}


def build(commit: str) -> Path:
    """The commit's package built for PYTHONPATH (kept between runs)."""
    source, out = ROOT / "build" / f"before-{commit}-src", ROOT / "build" / f"before-{commit}"
    if not (out / "kelvane").is_dir():
        source.mkdir(parents=True, exist_ok=True)
        archive = subprocess.run(
            ["git", "-C", str(ROOT), "archive", commit], check=True, capture_output=True
        ).stdout
        subprocess.run(["tar", "-x", "-C", str(source)], input=archive, check=True)
        cmake_dir = subprocess.run(
            [sys.executable, "-m", "pybind11", "--cmakedir"],
            check=True,
            capture_output=True,
            text=True,
        ).stdout.strip()
        subprocess.run(
            ["cmake", "-S", str(source), "-B", str(out), "-G", "Ninja"]
            + ["-DCMAKE_BUILD_TYPE=Release", "-DKELVANE_BUILD_PYTHON=ON"]
            + [f"-Dpybind11_DIR={cmake_dir}", f"-DPython_EXECUTABLE={sys.executable}"],
            check=True,
            capture_output=True,
        )
        subprocess.run(["cmake", "--build", str(out)], check=True, capture_output=True)
    return out


# -- the cases, run inside each side's process ---------------------------------


def friedman(n, seed=0):
    from sklearn.datasets import make_friedman1

    return make_friedman1(n, noise=0.3, random_state=seed)


def streams():
    from kelvane import MLPRegressor

    X, y = friedman(3500)
    X, y, Xt, yt = X[:3000], y[:3000], X[3000:], y[3000:]
    out = {}
    model = MLPRegressor((10,), random_state=0)
    model.partial_fit(X[:1], y[:1])
    for _ in range(2):
        for start in range(1, 3000, 250):
            model.partial_fit(X[start : start + 250], y[start : start + 250])
    out["one-row first batch, two passes"] = model.score(Xt, yt)
    model = MLPRegressor((10,), random_state=0).fit(X, y)
    out["fit"] = model.score(Xt, yt)
    model.partial_fit(X[:1], y[:1])
    out["fit, then partial_fit on one row"] = model.score(Xt, yt)
    rng = np.random.default_rng(0)
    x = rng.uniform(-1, 1, 3500)
    flag = (rng.random(3500) < 0.5).astype(float)
    flag[:250] = 0.0
    Xf, yf = np.column_stack([x, flag]), np.sin(3 * x) + 2 * flag
    model = MLPRegressor((6,), random_state=0)
    for _ in range(2):
        for start in range(0, 3000, 250):
            model.partial_fit(Xf[start : start + 250], yf[start : start + 250])
    out["flag 0 in the first batch, two passes"] = model.score(Xf[3000:], yf[3000:])
    return out


def robust():
    from kelvane import MLPRegressor
    from sklearn.datasets import make_friedman1
    from sklearn.metrics import r2_score

    X, y = make_friedman1(1500, noise=1.0, random_state=1)
    out = {}
    for share in (0.1, 0.05):
        y_train = y[:500].copy()
        rng = np.random.default_rng(1)
        shifted = rng.random(500) < share
        y_train[shifted] += rng.uniform(100, 500, shifted.sum())
        for loss in ("huber", "soft_l1"):
            for alpha, seeds in (("auto", range(10)), (0.0, range(1))):
                for seed in seeds:
                    model = MLPRegressor((10,), loss=loss, alpha=alpha, random_state=seed)
                    model.fit(X[:500], y_train)
                    key = f"{share:.0%} shifted, {loss}, alpha={alpha}, seed {seed}"
                    out[key] = r2_score(y[500:], model.predict(X[500:]))
    return out


def temperatures(rows):
    """The real table: city, month and hour one-hot; temperature."""
    from vega_datasets import data

    frames = [data.seattle_temps(), data.sf_temps()]
    parts = []
    for city, frame in enumerate(frames):
        when = frame["date"].dt
        parts.append(
            np.column_stack(
                [
                    np.full(len(frame), float(city)),
                    np.eye(12)[when.month - 1],
                    np.eye(24)[when.hour],
                    frame["temp"].to_numpy(),
                ]
            )
        )
    table = np.concatenate(parts)
    table = table[np.random.default_rng(0).permutation(len(table))]
    return table[:rows, :-1], table[:rows, -1], table[rows:, :-1], table[rows:, -1]


def longer(rows):
    from kelvane import MLPRegressor

    X, y, Xt, yt = temperatures(rows)
    out = {}
    for seed in (0, 1):
        for iterations in (200, 1000):
            model = MLPRegressor((10,), max_iter=iterations, random_state=seed).fit(X, y)
            key = f"seed {seed}, max_iter {iterations}"
            out[key] = model.score(Xt, yt)
            out[key + ": output weights' norm"] = float(np.linalg.norm(model.coefs_[-1]))
            out[key + ": iterations"] = int(model.n_iter_)
    return out


CASES = {"streams": streams, "robust": robust, "longer": longer}


def side(pythonpath, rows, only):
    return run_side(__file__, pythonpath, ["--rows", str(rows), "--only", *only])


def markdown(before, after, commit, rows, kept=None, between=None):
    between = between or {}
    lines = [
        "## Faults mended: held-out R² before and after",
        "",
        f"Same run, same machine: the build of `{commit}` against this tree "
        f"(`python bench/before_after.py`; {rows} training rows for the real table).",
        "",
    ]
    if kept:
        lines[-1:] = [
            f"Only {', '.join(kept['only'])} re-run here; the other cases are those of the "
            f"run of {kept['date']} (commit `{kept['commit']}`), both sides again in one run.",
            "",
        ]
    for case, title in (
        ("streams", "partial_fit (Friedman #1, noise 0.3)"),
        ("robust", "robust losses, 5 % or 10 % of targets shifted by 100-500 (Friedman #1)"),
        ("longer", "training longer (temperatures of two cities, 37 mostly one-hot columns)"),
    ):
        middle = between.get(case)
        header = ["case", "before", *([f"`{BETWEEN[case]}`"] if middle else []), "after"]
        lines += [f"**{title}**", "", "| " + " | ".join(header) + " |", "|---" * len(header) + "|"]
        for key in after[case]:
            cell = "{:.4g}".format if "norm" in key or "iterations" in key else "{:.3f}".format
            values = [
                before[case].get(key),
                *([middle.get(key)] if middle else []),
                after[case][key],
            ]
            cells = [cell(v) if v is not None else "-" for v in values]
            lines.append(f"| {key} | " + " | ".join(cells) + " |")
        lines.append("")
    lines += [
        "Before, every robust fit under the default penalty was the constant. At `1937a73` "
        "(the evidence at the robust noise level) a robust fit far below zero has "
        "followed a few outliers with a unit reaching for them: a linear-tailed loss "
        "bounds an outlier's pull but does not end it, and the evidence lowers the "
        "penalty as the unit's weights grow. Such a fit is now found by its values at "
        "those rows standing apart from its values at their neighbours, and trained "
        "again under a fixed penalty from the robust noise level (alpha=0 has no such "
        "check); bench/robust_outliers.py measures 20 seeds of each case. The output "
        "weights' norm shows the drift of layers whose penalties were re-estimated apart.",
    ]
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--before", default=BEFORE)
    parser.add_argument("--rows", type=int, default=4000)
    parser.add_argument("--inside", action="store_true", help="run the cases here")
    parser.add_argument("--only", nargs="*", choices=list(CASES), default=list(CASES))
    args = parser.parse_args()
    warnings.simplefilter("ignore")
    if args.inside:
        print(
            json.dumps(
                {
                    name: run(args.rows) if name == "longer" else run()
                    for name, run in CASES.items()
                    if name in args.only
                }
            )
        )
        return
    before = side(build(args.before), args.rows, args.only)
    after = side(None, args.rows, args.only)
    between = {
        case: side(build(commit), args.rows, [case])[case]
        for case, commit in BETWEEN.items()
        if case in args.only
    }
    kept = None
    if set(args.only) != set(CASES):
        last = json.loads((HERE / "results" / "before_after.json").read_text())
        data = last["data"]
        before, after = {**data["before"], **before}, {**data["after"], **after}
        between = {**data.get("between", {}), **between}
        kept = {"only": args.only, "date": last["run"]["date"], "commit": last["run"]["commit"]}
    write_result(
        "before_after",
        markdown(before, after, args.before, args.rows, kept, between),
        data={
            "before": before,
            "after": after,
            "between": between,
            "before_commit": args.before,
            "between_commits": BETWEEN,
            "rows": args.rows,
        },
    )


if __name__ == "__main__":
    main()
