"""The fast trainer (kelvane.fit) and fast prediction (kelvane.predict) side
by side with the peers, in one run:

- sinc(10x), 20,000 points, layers (1, 20): time to training MSE 1e-6, each
  contender from its users' default start and, separately, all from one
  shared start;
- make_friedman1, (10, 16), 5,000 / 5,000: time to training R² 0.9999 and the
  held-out R² at the end;
- scaling, (8, 32): seconds per full-batch iteration and peak resident memory
  against N, 1 and 2 threads;
- prediction, (8, 32, 32) and (64, 128, 128), 10^6 samples, float64 and
  float32;
- the vectorised tanh's error against the C library's, in ulp.

Writes results/fast_trainer.md. BENCH_BUDGET: seconds per peer (default 20).
"""

import json
import math
import os
import subprocess
import sys
import time

import kelvane
import numpy as np
from trainers import Run, ann, scipy_ls, torch_lm

from common import median_time, num_parameters, table, write_result

BUDGET = float(os.environ.get("BENCH_BUDGET", 20))


def kelvane_run(name, layers, x, y, **kwargs):
    run = Run(name)
    start = time.perf_counter()
    result = kelvane.fit(
        layers,
        x,
        y,
        threads=os.cpu_count(),
        **kwargs,
        callback=lambda r: run.curve.append((r.seconds, r.mse)),
    )
    run.seconds = time.perf_counter() - start
    run.predict = lambda inputs: kelvane.predict(layers, result.weights, inputs)
    run.note = f"{result.reason}, {result.n_iter} iterations"
    return run


def torch_default_start(layers, seed=0):
    """PyTorch's default nn.Linear initialisation in the flat layout."""
    import torch

    torch.manual_seed(seed)
    sizes = list(layers) + [1]
    parts = []
    for i in range(len(sizes) - 1):
        linear = torch.nn.Linear(sizes[i], sizes[i + 1]).double()
        parts += [linear.bias.detach().numpy(), linear.weight.detach().numpy().T.ravel()]
    return np.concatenate(parts)


def shared_sinc_start():
    sys.path.insert(0, os.path.dirname(__file__))
    from train_sinc import initial_weights

    return initial_weights()


def sinc():
    layers = [1, 20]
    x = np.linspace(-1.0, 1.0, 20_000)
    y = np.sinc(10 * x)
    w_shared = shared_sinc_start()
    w_torch = torch_default_start(layers)
    rows = []
    runs = [
        (
            "own start",
            lambda: kelvane_run(
                "kelvane.fit (defaults, random_state=0)", layers, x, y, random_state=0
            ),
        ),
        (
            "own start",
            lambda: _renamed(
                torch_lm(layers, w_torch, x, y, BUDGET),
                "torch-levenberg-marquardt (PyTorch's init)",
            ),
        ),
        (
            "own start",
            lambda: _renamed(
                scipy_ls(layers, w_torch, x, y, BUDGET, "trf"), "SciPy trf (PyTorch's init)"
            ),
        ),
        ("shared", lambda: kelvane_run("kelvane.fit (defaults)", layers, x, y, weights=w_shared)),
        (
            "shared",
            lambda: kelvane_run(
                "kelvane.fit (batch_size=None)", layers, x, y, weights=w_shared, batch_size=None
            ),
        ),
        ("shared", lambda: torch_lm(layers, w_shared, x, y, BUDGET)),
        ("shared", lambda: scipy_ls(layers, w_shared, x, y, BUDGET, "trf")),
        ("shared", lambda: scipy_ls(layers, w_shared, x, y, BUDGET, "lm")),
        ("shared", lambda: ann(layers, w_shared, x, y, BUDGET, 2)),
    ]
    for start, make in runs:
        run = make()
        t = run.time_to(1e-6)
        final = float(np.mean((run.predict(x) - y) ** 2))
        rows.append(
            [
                start,
                run.name,
                "never" if t is None else f"{t:.3f}",
                f"{final:.3g}",
                f"{run.seconds:.2f}",
                run.note,
            ]
        )
        print(rows[-1], flush=True)
    return rows


def _renamed(run, name):
    run.name = name
    return run


def friedman():
    from sklearn.datasets import make_friedman1

    x, y = make_friedman1(n_samples=10_000, n_features=10, noise=0.0, random_state=0)
    xt, xv, yt, yv = x[:5000], x[5000:], y[:5000], y[5000:]
    layers = [10, 16]
    target = 1e-4 * np.var(yt)
    w_shared = np.random.default_rng(0).normal(0.0, 0.5, num_parameters(layers))
    rows = []
    runs = [
        lambda: kelvane_run("kelvane.fit (defaults, own start)", layers, xt, yt, random_state=0),
        lambda: kelvane_run(
            "kelvane.fit (defaults, shared start)", layers, xt, yt, weights=w_shared
        ),
        lambda: torch_lm(layers, w_shared, xt, yt, BUDGET),
        lambda: scipy_ls(layers, w_shared, xt, yt, BUDGET, "trf"),
        lambda: scipy_ls(layers, w_shared, xt, yt, BUDGET, "lm"),
    ]
    for make in runs:
        run = make()
        t = run.time_to(target)
        r2 = 1 - np.mean((run.predict(xv) - yv) ** 2) / np.var(yv)
        rows.append(
            [
                run.name,
                "never" if t is None else f"{t:.3f}",
                f"{r2:.6f}",
                f"{run.seconds:.2f}",
                run.note,
            ]
        )
        print(rows[-1], flush=True)
    return rows


SCALING_CHILD = """
import json, resource, sys, time
import numpy as np, kelvane
n, threads = int(sys.argv[1]), int(sys.argv[2])
rng = np.random.default_rng(0)
x = rng.normal(size=(n, 8)); y = np.sin(x).sum(axis=1)
r = kelvane.fit([8, 32], x, y, batch_size=None, max_iter=2, tol=0,
                threads=threads, random_state=0)
h = r.history
per = (h[-1].seconds - h[0].seconds) / (len(h) - 1)
print(json.dumps({"per_iteration": per, "first": h[0].seconds,
                  "rss": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024,
                  "inputs": x.nbytes + y.nbytes}))
"""


def scaling(sizes):
    rows = []
    for n in sizes:
        got = {}
        for threads in (1, 2):
            out = subprocess.run(
                [sys.executable, "-c", SCALING_CHILD, str(n), str(threads)],
                capture_output=True,
                text=True,
                check=True,
            )
            got[threads] = json.loads(out.stdout)
        one, two = got[1], got[2]
        rows.append(
            [
                f"{n:,}",
                f"{one['per_iteration']:.4f}",
                f"{two['per_iteration']:.4f}",
                f"{one['per_iteration'] / two['per_iteration']:.2f}",
                f"{one['per_iteration'] / n * 1e6:.2f}",
                f"{two['rss'] / 2**20:.0f}",
                f"{one['inputs'] / 2**20:.0f}",
            ]
        )
        print(rows[-1], flush=True)
    return rows


def prediction():
    from _native_s_gpu_ import ann_evaluate
    from eval_throughput import contenders

    rows = []
    for layers in ([8, 32, 32], [64, 128, 128]):
        for dtype in (np.float64, np.float32):
            rng = np.random.default_rng(1)
            w = rng.normal(0, 1 / np.sqrt(max(layers)), num_parameters(layers)).astype(dtype)
            x = rng.normal(size=(1_000_000, layers[0])).astype(dtype)
            ours = median_time(lambda: kelvane.predict(layers, w, x), 5)
            timings = {
                "kelvane.predict": ours,
                "ann_evaluate": median_time(lambda: ann_evaluate(layers, w, x), 3),
            }
            for name, fn in contenders(layers, w, x, dtype):
                if "1 thread" in name:
                    continue
                timings[name] = median_time(fn, 5)
            for name, seconds in timings.items():
                rows.append(
                    [
                        str(tuple(layers)),
                        np.dtype(dtype).name,
                        name,
                        f"{1 / seconds:.2f}",
                        f"{seconds / ours:.2f}",
                    ]
                )
                print(rows[-1], flush=True)
    return rows


def tanh_ulp():
    rng = np.random.default_rng(2)
    x = np.concatenate(
        [
            rng.uniform(-20, 20, 500_000),
            rng.choice([-1, 1], 500_000) * 10.0 ** rng.uniform(-30, 1.5, 500_000),
        ]
    )
    ours = kelvane.predict([1, 1], np.array([0.0, 1.0, 0.0, 1.0]), x)
    libm = np.array([math.tanh(v) for v in x])

    def ordered(a):
        bits = a.view(np.int64)
        return np.where(bits < 0, np.iinfo(np.int64).min - bits, bits)

    ulps = np.abs(ordered(ours) - ordered(libm))
    return [
        [
            f"{x.size:,}",
            f"{(ulps == 0).mean():.4%}",
            f"{(ulps == 1).mean():.4%}",
            f"{(ulps == 2).mean():.4%}",
            str(int(ulps.max())),
        ]
    ]


def main():
    sizes = [10_000, 100_000, 1_000_000]
    if os.environ.get("BENCH_HUGE"):
        sizes.append(10_000_000)
    sections = [
        (
            "## Fast trainer: sinc(10x), 20,000 points, layers (1, 20)",
            f"Time until the training MSE first reaches 1e-6 (peers at most "
            f"{BUDGET:.0f} s). 'own start': each from the start its users get "
            "by default (kelvane: its seeded Nguyen–Widrow start; PyTorch's "
            "nn.Linear initialisation for the peers); 'shared': all from the "
            "evenly spread start of train_sinc.py.",
            ["start", "contender", "to MSE 1e-6 (s)", "final MSE", "time (s)", "stopped by"],
            sinc,
        ),
        (
            "## Fast trainer: make_friedman1, layers (10, 16)",
            "Time until the training MSE reaches 1e-4 of the targets' variance "
            "(training R² 0.9999), and held-out R² at the end.",
            ["contender", "to training R² 0.9999 (s)", "held-out R²", "time (s)", "stopped by"],
            friedman,
        ),
        (
            "## Fast trainer: scaling, layers (8, 32), 321 weights",
            "Full-batch iterations (normal equations, trial point, solve). Peak "
            "RSS of the whole Python process with 2 threads, next to the size "
            "of the input arrays.",
            [
                "samples",
                "s/iteration, 1 thread",
                "s/iteration, 2 threads",
                "speed-up",
                "µs per sample, 1 thread",
                "peak RSS (MiB)",
                "inputs (MiB)",
            ],
            lambda: scaling(sizes),
        ),
        (
            "## Fast prediction, 10^6 samples",
            "Millions of samples per second at default thread counts; ratio = "
            "contender's time / kelvane.predict's time (above 1: kelvane ahead).",
            ["layers", "dtype", "contender", "M samples/s", "time ratio"],
            prediction,
        ),
        (
            "## Vectorised tanh against the C library's",
            "kelvane's double tanh (SLEEF, 1-ulp kernel, widest vector of the "
            "build) against math.tanh (glibc) on uniform [-20, 20] and "
            "log-uniform magnitudes 1e-30 … 30.",
            ["values", "equal", "1 ulp apart", "2 ulp apart", "largest (ulp)"],
            tanh_ulp,
        ),
    ]
    text = []
    for title, intro, header, fn in sections:
        print(title, flush=True)
        text += [title, "", intro, "", table(header, fn()), ""]
    write_result("fast_trainer", "\n".join(text))


if __name__ == "__main__":
    main()
