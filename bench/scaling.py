"""Scaling of ann_train with the sample count (layers (8, 32), 1 and 2
threads): time per solver iteration, where the time goes (from the solver's
own report) and peak memory; and ann_evaluate's time as the batch grows.
Each training case runs in a fresh process so that its peak RSS is its own."""

import json
import subprocess
import sys
import time

import numpy as np

from common import median_time, num_parameters, numpy_forward, table, write_result

SIZES = [1_000, 10_000, 100_000, 1_000_000]


def one_case(samples, threads):
    from _native_s_gpu_ import ann_train

    layers = [8, 32]
    rng = np.random.default_rng(0)
    x = rng.normal(size=(samples, 8))
    y = np.tanh(x @ rng.normal(size=8)) + 0.1 * np.sin(3 * x[:, 0])
    w0 = rng.normal(0.0, 0.3, num_parameters(layers))
    iterations = 3 if samples < 1_000_000 else 1
    start = time.perf_counter()
    _, report = ann_train(layers, w0, x, y, 0, 1.0, threads, iterations, lambda line: None)
    wall = time.perf_counter() - start

    timing = report.split("Time (in seconds):")[1]

    def seconds(label):
        line = next(l for l in timing.splitlines() if l.strip().startswith(label))
        return float(line.split()[-2] if "(" in line else line.split()[-1])

    with open("/proc/self/status") as f:
        peak = next(int(l.split()[1]) for l in f if l.startswith("VmHWM"))
    used = int(report.split("Minimizer iterations")[1].split()[0]) - 1
    return {
        "wall": wall,
        "iterations": max(used, 1),
        "residual": seconds("Residual only evaluation"),
        "jacobian": seconds("Jacobian & residual evaluation"),
        "linear": seconds("Linear solver"),
        "minimizer": seconds("Minimizer"),
        "peak_mib": peak / 1024,
        "data_mib": x.nbytes / 2**20,
    }


def main():
    if len(sys.argv) == 3:
        print(json.dumps(one_case(int(sys.argv[1]), int(sys.argv[2]))))
        return
    rows = []
    for samples in SIZES:
        for threads in (1, 2):
            out = subprocess.run(
                [sys.executable, __file__, str(samples), str(threads)],
                capture_output=True,
                text=True,
                check=True,
            )
            r = json.loads(out.stdout.strip().splitlines()[-1])
            total = r["residual"] + r["jacobian"] + r["linear"]
            rows.append(
                [
                    f"{samples:,}",
                    threads,
                    f"{r['minimizer'] / r['iterations']:.3f}",
                    f"{100 * r['jacobian'] / total:.0f}%",
                    f"{100 * r['residual'] / total:.0f}%",
                    f"{100 * r['linear'] / total:.0f}%",
                    f"{r['peak_mib']:.0f}",
                    f"{r['data_mib']:.0f}",
                ]
            )
            print(rows[-1], flush=True)

    from _native_s_gpu_ import ann_evaluate

    eval_rows = []
    layers = [8, 32, 32]
    w = np.random.default_rng(1).normal(0, 0.3, num_parameters(layers))
    for batch in (10, 100, 1_000, 10_000, 100_000, 1_000_000):
        x = np.random.default_rng(2).normal(size=(batch, 8))
        reps = 5 if batch >= 100_000 else 50
        row = [f"{batch:,}"]
        for dtype in (np.float64, np.float32):
            wd, xd = w.astype(dtype), x.astype(dtype)
            t = median_time(lambda: ann_evaluate(layers, wd, xd), reps)
            tn = median_time(lambda: numpy_forward(layers, wd, xd), reps)
            row += [f"{t * 1e6 / batch:.3f}", f"{tn / t:.2f}"]
        eval_rows.append(row)
    text = [
        "## Scaling",
        "",
        "### ann_train, layers (8, 32) (321 weights)",
        "",
        "Seconds per solver iteration (the solver's minimizer time over "
        "its iterations: 3, or 1 for 10^6 samples), the solver's own "
        "split of that time, and the process's peak resident memory "
        "against the size of the input array.",
        "",
        table(
            [
                "samples",
                "threads",
                "s / iteration",
                "Jacobian & residuals",
                "residuals only",
                "linear solver",
                "peak RSS (MiB)",
                "inputs (MiB)",
            ],
            rows,
        ),
        "",
        "### ann_evaluate against the batch size, layers (8, 32, 32)",
        "",
        "Microseconds per sample; *NumPy / ours* is NumPy's time over "
        "ours for the same forward pass (above 1: ours is faster).",
        "",
        table(
            ["batch", "float64 µs/sample", "NumPy / ours", "float32 µs/sample", "NumPy / ours"],
            eval_rows,
        ),
    ]
    write_result("scaling", "\n".join(text))


if __name__ == "__main__":
    main()
