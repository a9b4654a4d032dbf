"""Shared helpers of the benchmarks: timing, machine facts, result files."""

import os
import platform
import statistics
import subprocess
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
RESULTS = os.path.join(HERE, "results")


def median_time(fn, repeats=5, warmup=1):
    """Median wall time of fn() over `repeats` runs, after `warmup` runs."""
    for _ in range(warmup):
        fn()
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def cpu_model():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return platform.processor()


def versions():
    found = {"python": platform.python_version(), "numpy": np.__version__}
    for name in ("torch", "scipy", "sklearn", "onnxruntime", "torch_levenberg_marquardt"):
        try:
            module = __import__(name)
            found[name] = module.__version__
        except Exception:
            pass
    return found


def ceres_version():
    import numpy as np
    from _native_s_gpu_ import ann_train

    _, report = ann_train(
        [1], np.zeros(2), np.zeros(1), np.zeros(1), 0, 1.0, 1, 0, lambda line: None
    )
    line = next(l for l in report.splitlines() if "Solver Summary" in l)
    return line.split("(v ", 1)[1].rstrip()[:-1]


def git_commit():
    try:
        return subprocess.run(
            ["git", "rev-parse", "--short", "HEAD"],
            cwd=HERE,
            capture_output=True,
            text=True,
            check=True,
        ).stdout.strip()
    except Exception:
        return "unknown"


def machine_header():
    lines = [
        f"- CPU: {cpu_model()}, {os.cpu_count()} cores",
        f"- module commit: {git_commit()}, Ceres {ceres_version()}",
        "- " + ", ".join(f"{k} {v}" for k, v in versions().items()),
    ]
    return "\n".join(lines)


def write_result(name, markdown):
    os.makedirs(RESULTS, exist_ok=True)
    with open(os.path.join(RESULTS, name + ".md"), "w") as f:
        f.write(markdown.rstrip() + "\n")
    print(markdown)


def table(header, rows):
    out = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    out += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return "\n".join(out)


def num_parameters(layers):
    sizes = list(layers) + [1]
    return sum((a + 1) * b for a, b in zip(sizes, sizes[1:]))


def unpack(layers, weights):
    """The flat vector as (weight matrix, bias) pairs, matrices shaped
    (next, previous) as in the network."""
    sizes = list(layers) + [1]
    out, offset = [], 0
    for a, b in zip(sizes, sizes[1:]):
        bias = weights[offset : offset + b]
        offset += b
        matrix = weights[offset : offset + a * b].reshape(a, b).T
        offset += a * b
        out.append((matrix, bias))
    return out


def numpy_forward(layers, weights, x):
    a = np.asarray(x).reshape(-1, layers[0])
    pairs = unpack(layers, weights)
    for i, (matrix, bias) in enumerate(pairs):
        a = a @ matrix.T + bias
        if i + 1 < len(pairs):
            a = np.tanh(a)
    return a[:, 0]
