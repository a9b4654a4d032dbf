"""Puts the sections written by the benchmark scripts into RESULTS.md, under
the machine facts and a summary of the headline ratios."""

import os
import time

from common import RESULTS, machine_header

HERE = os.path.dirname(os.path.abspath(__file__))


def read(name):
    path = os.path.join(RESULTS, name)
    if not os.path.exists(path):
        return f"({name} was not produced in this run)"
    with open(path) as f:
        return f.read().strip()


def summary():
    """The hand-written reading of the figures, kept beside this script."""
    path = os.path.join(HERE, "summary.md")
    if not os.path.exists(path):
        return ""
    with open(path) as f:
        return f.read().strip() + "\n"


def main():
    sections = [
        "# Benchmark results",
        "",
        f"Run {time.strftime('%Y-%m-%d')} with `bash bench/run.sh`; every "
        "comparison ran its contenders one after another in one process.",
        "",
        machine_header(),
        "",
        summary(),
        read("fast_trainer.md"),
        "",
        read("hot_paths.md"),
        "",
        read("stop_latency.md"),
        "",
        read("estimator.md"),
        "",
        read("accuracy.md"),
        "",
        read("tables.md"),
        "",
        read("large_networks.md"),
        "",
        read("multi_output.md"),
        "",
        read("dask_cluster.md"),
        "",
        read("eval_throughput.md"),
        "",
        read("train_sinc.md"),
        "",
        read("train_friedman.md"),
        "",
        read("scaling.md"),
        "",
        "## Where training time goes, and what other solver settings would give",
        "",
        "The sinc problem above through the C++ library (`TrainCeres`, 1 "
        "thread, same start, at most the given budget per row): ann_train's "
        "fixed settings against the other linear solvers and trust-region "
        "settings that `TrainCeresOptions` accepts.",
        "",
        read("solver_variants.table"),
        "",
        "## Where double-precision evaluation time goes",
        "",
        "The double network calls the C library's tanh once per hidden "
        "value; the float network uses Eigen's vectorised tanh.",
        "",
        read("tanh.table"),
    ]
    with open(os.path.join(HERE, "RESULTS.md"), "w") as f:
        f.write("\n".join(sections).rstrip() + "\n")


if __name__ == "__main__":
    main()
