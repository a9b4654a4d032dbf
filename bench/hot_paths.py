"""The trainer's and the predictor's hot paths, timed on this build and,
with ``--compare DIR``, side by side on another build (a directory holding
an installed ``kelvane``, e.g. ``pip install --target DIR`` of an older
commit), alternating in fresh interpreters. Shows whether a change to the
core moved them.

Paths: full-batch and mini-batch iterations on sinc(10x) (20,000 points,
(1, 20), 200 iterations from train_sinc.py's start), Friedman #1
(5,000 × 10, (10, 16), 50 iterations), predict of 10^6 samples of
(8, 32, 32) in float64 and float32, and three matrix-free iterations of
(10, 1000) (10,001 weights) on 2,000 samples; 2 threads, the best of a few
repeats in each of three interpreters per build. ``--simd LEVEL`` (repeated)
adds this build capped at an instruction-set level (``KELVANE_SIMD``), as a
processor without the higher ones runs it; comparing a wheel with a build
for this machine alone is ``--compare`` of the latter.

    python bench/hot_paths.py [--compare DIR] [--simd avx2 --simd baseline]

Writes results/hot_paths.json.
"""

import argparse
import json
import os
import subprocess
import sys

from common import table, write_result

CASES = r"""
import json, sys, time
import numpy as np
sys.path.insert(0, sys.argv[1])
import kelvane
from sklearn.datasets import make_friedman1
from train_sinc import initial_weights

def best(f, n=5):
    times = []
    for _ in range(n):
        start = time.perf_counter(); f(); times.append(time.perf_counter() - start)
    return min(times)

out = {}
x = np.linspace(-1, 1, 20000); y = np.sinc(10 * x); w0 = initial_weights()
out["sinc, 200 full-batch iterations"] = best(lambda: kelvane.fit(
    [1, 20], x, y, weights=w0, max_iter=200, tol=0, batch_size=None, threads=2))
out["sinc, 200 mini-batch passes"] = best(lambda: kelvane.fit(
    [1, 20], x, y, weights=w0, max_iter=200, tol=0, threads=2))
X, Y = make_friedman1(5000, random_state=0)
out["Friedman #1 (10, 16), 50 iterations"] = best(lambda: kelvane.fit(
    [10, 16], X, Y, random_state=0, max_iter=50, tol=0, n_init=1, alpha=0.0, threads=2), 3)
big = np.random.default_rng(0).uniform(-1, 1, (10**6, 8))
w = np.random.default_rng(1).normal(size=kelvane.num_parameters([8, 32, 32])) * 0.3
out["predict 10^6, (8, 32, 32), float64"] = best(
    lambda: kelvane.predict([8, 32, 32], w, big, threads=2)
)
w32, big32 = w.astype(np.float32), big.astype(np.float32)
out["predict 10^6, (8, 32, 32), float32"] = best(
    lambda: kelvane.predict([8, 32, 32], w32, big32, threads=2)
)
X2 = np.random.default_rng(2).uniform(-1, 1, (2000, 10)); Y2 = np.sin(3 * X2[:, 0]) * X2[:, 1]
out["matrix-free (10, 1000), 3 iterations"] = best(lambda: kelvane.fit(
    [10, 1000], X2, Y2, max_iter=3, n_init=1, alpha=1.0, batch_size=None,
    linear_solver="cg", random_state=0, threads=2), 3)
print(json.dumps(out))
"""


def times(build, simd=None):
    """Each case's best seconds over three fresh interpreters of a build
    (None: the installed one), capped at the level ``simd`` if given."""
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=build or "")
    if simd:
        env["KELVANE_SIMD"] = simd
    runs = []
    for _ in range(3):
        out = subprocess.run(
            [sys.executable, "-c", CASES, here],
            env=env,
            capture_output=True,
            text=True,
            check=True,
            cwd=here,
        )
        runs.append(json.loads(out.stdout.strip().splitlines()[-1]))
    return {case: min(r[case] for r in runs) for case in runs[0]}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--compare", help="directory of another build's kelvane")
    parser.add_argument(
        "--simd", action="append", default=[], help="also this build at this level (KELVANE_SIMD)"
    )
    args = parser.parse_args()
    now = times(None)
    header = ["path", "this build (s)"]
    columns = [[f"{now[case]:.4f}"] for case in now]
    data = {"seconds": {"this build": now}}
    others = ([("before", args.compare, None)] if args.compare else []) + [
        (f"at {level}", None, level) for level in args.simd
    ]
    for label, build, level in others:
        seconds = times(build, level)
        data["seconds"][label] = seconds
        header += [f"{label} (s)", f"this / {label}"]
        for cells, case in zip(columns, now):
            cells += [f"{seconds[case]:.4f}", f"{now[case] / seconds[case]:.2f}"]
    rows = [[case] + cells for case, cells in zip(now, columns)]
    text = [
        "## Hot paths of the core",
        "",
        "2 threads, the best of a few repeats in each of three fresh interpreters"
        + (", every column measured in the same run." if others else "."),
        "",
        table(header, rows),
    ]
    write_result("hot_paths", "\n".join(text), data)


if __name__ == "__main__":
    main()
