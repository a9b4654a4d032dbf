"""Training to an equally good fit: y = sinc(10 x) on 20,000 evenly spaced
points of [-1, 1], layers (1, 20), the same initial weights for every
contender. Reports the wall time until the training MSE first reaches 1e-6
and the MSE reached within 60 seconds, and plots MSE against time.

    python train_sinc.py [--solver-variants BUILD_DIR]

With --solver-variants, also the same problem through the C++ library under
other solver settings: BUILD_DIR is a CMake build with
-DKELVANE_BUILD_BENCH=ON, whose bench/solver_variants runs each setting for
at most BENCH_BUDGET seconds (default 30); writes results/solver_variants.json.
"""

import argparse
import os
import subprocess
import sys
import tempfile

import numpy as np
from trainers import all_contenders

from common import RESULTS, table, write_result

BUDGET = float(os.environ.get("BENCH_BUDGET", 60))
TARGET = 1e-6


def initial_weights():
    # Hidden units with their kinks spread evenly over [-1, 1] (as in the
    # demo); small output weights.
    rng = np.random.default_rng(3)
    centres = np.linspace(-1.0, 1.0, 20)
    slopes = 20.0 * rng.choice([-1.0, 1.0], 20)
    return np.concatenate([-slopes * centres, slopes, [0.0], rng.uniform(-0.1, 0.1, 20)])


def solver_variants(build, budget):
    program = os.path.join(build, "bench", "solver_variants")
    with tempfile.NamedTemporaryFile("w", suffix=".txt") as start:
        np.savetxt(start.name, initial_weights())
        variants = subprocess.run(
            [program, budget, start.name], capture_output=True, text=True, check=True
        ).stdout
    text = [
        "## Where training time goes, and what other solver settings would give",
        "",
        "The sinc problem of train_sinc.py through the C++ library (`TrainCeres`, "
        f"1 thread, same start, at most {budget} s per row): ann_train's fixed "
        "settings against the other linear solvers and trust-region settings that "
        "`TrainCeresOptions` accepts.",
        "",
        variants.strip(),
    ]
    write_result("solver_variants", "\n".join(text))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--solver-variants", metavar="BUILD_DIR")
    args = parser.parse_args()
    if args.solver_variants:
        solver_variants(args.solver_variants, os.environ.get("BENCH_BUDGET", "30"))
    layers = [1, 20]
    x = np.linspace(-1.0, 1.0, 20_000)
    y = np.sinc(10 * x)
    w0 = initial_weights()
    runs = []
    for make in all_contenders(layers, w0, x, y, BUDGET):
        run = make()
        run.final_mse = float(np.mean((run.predict(x) - y) ** 2))
        runs.append(run)
        print(
            f"{run.name}: to 1e-6 {run.time_to(TARGET)}, "
            f"final {run.final_mse:.3g} in {run.seconds:.1f} s "
            f"({run.note})",
            flush=True,
        )

    ours = min((r.time_to(TARGET) for r in runs[:2] if r.time_to(TARGET) is not None), default=None)
    rows = []
    for run in runs:
        t = run.time_to(TARGET)
        ratio = "" if t is None or ours is None else f"{t / ours:.3g}"
        rows.append(
            [
                run.name,
                "not reached" if t is None else f"{t:.2f}",
                ratio or "–",
                f"{run.final_mse:.3g}",
                f"{run.seconds:.1f}",
                run.note,
            ]
        )
    text = [
        "## Training: sinc(10 x), layers (1, 20)",
        "",
        f"20,000 points, 61 weights, same start for all. *Time to MSE "
        f"1e-6* is wall time (training only) until the training MSE first "
        f"reaches 1e-6; *vs ours* divides it by the faster ann_train "
        f"run's. *Final MSE* is that of the final weights after at most "
        f"{BUDGET:.0f} s. The torch contenders run in float32 as their "
        "users' defaults do; the others in float64.",
        "",
        table(
            [
                "contender",
                "time to MSE 1e-6 (s)",
                "vs ours",
                "final MSE",
                "time used (s)",
                "stopped by",
            ],
            rows,
        ),
        "",
        "![MSE against time](sinc_curves.png)",
    ]
    write_result("train_sinc", "\n".join(text))
    plot(runs)


def plot(runs):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(9, 5.5))
    for run in runs:
        t = np.array([p[0] for p in run.curve])
        mse = np.minimum.accumulate([p[1] for p in run.curve])
        ax.loglog(
            np.maximum(t, 1e-3),
            mse,
            label=run.name,
            lw=2.5 if run.name.startswith("ann_train") else 1.2,
        )
    ax.axhline(TARGET, color="0.5", ls=":", lw=1)
    ax.set_xlabel("wall time (s)")
    ax.set_ylabel("best training MSE so far")
    ax.set_title("sinc(10 x), layers (1, 20), 20,000 samples")
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(os.path.join(os.path.dirname(RESULTS), "sinc_curves.png"), dpi=100)


if __name__ == "__main__":
    sys.exit(main())
