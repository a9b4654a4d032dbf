"""The C++ benchmarks' tables as results: runs build/bench's
solver_variants (the sinc problem through TrainCeres under other solver
settings) and tanh_throughput, and writes results/solver_variants.json and
results/tanh_throughput.json.

Usage: python bench/native_tables.py BUILD_DIR [BUDGET]
BUILD_DIR is a CMake build with -DKELVANE_BUILD_BENCH=ON; BUDGET is the
seconds per solver setting (default 30).
"""

import os
import subprocess
import sys
import tempfile

import numpy as np
from train_sinc import initial_weights

from common import write_result


def run(program, *args):
    return subprocess.run([program, *args], capture_output=True, text=True, check=True).stdout


def main():
    build, budget = sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else "30"
    programs = os.path.join(build, "bench")
    with tempfile.NamedTemporaryFile("w", suffix=".txt") as start:
        np.savetxt(start.name, initial_weights())
        variants = run(os.path.join(programs, "solver_variants"), budget, start.name)
    write_result(
        "solver_variants",
        "\n".join(
            [
                "## Where training time goes, and what other solver settings would give",
                "",
                "The sinc problem of train_sinc.py through the C++ library (`TrainCeres`, "
                f"1 thread, same start, at most {budget} s per row): ann_train's fixed "
                "settings against the other linear solvers and trust-region settings that "
                "`TrainCeresOptions` accepts.",
                "",
                variants.strip(),
            ]
        ),
    )
    tanh = run(os.path.join(programs, "tanh_throughput"))
    write_result(
        "tanh_throughput",
        "\n".join(
            [
                "## Where double-precision evaluation time goes",
                "",
                "The double network of `ann_evaluate` calls the C library's tanh once per "
                "hidden value; the float network uses Eigen's vectorised tanh.",
                "",
                tanh.strip(),
            ]
        ),
    )


if __name__ == "__main__":
    main()
