"""Serving: prediction of a fitted network from one row to 10^6, side by side
in one run, against the machine's limit.

Contenders, each timed on the same inputs in turn (interleaved, so that the
machine's load falls on all alike):

- kelvane.predict (float64 and float32 weights, default threads);
- kelvane.MLPRegressor.predict (float64, with its input checks);
- ONNX Runtime on the model's own to_onnx export (default session options
  and threads), in the same precision;
- scikit-learn's MLPRegressor.predict of the same weights (float64, one row
  to 1,000 rows);
- a NumPy forward pass (x @ W + b, np.tanh in place).

Shapes: (8, 32, 32) with 1 to 10^6 rows; (10, 32, 32) with 3 outputs and
(64, 128, 128), 10^5 rows each. Time per call: the best of several
interleaved rounds, each the mean over enough calls to last a few
milliseconds. The roofline of a batch: its matrix products at the best
measured matrix-multiply rate of the machine (NumPy's BLAS on large square
matrices, all threads) plus its tanh values at the measured nanoseconds
per value (one thread) of the vector tanh the path runs, shared over the
threads.

BENCH_SERVING_QUICK=1 shortens the rounds (for trying the script).
Writes results/serving.json.
"""

import os
import time
import warnings

import kelvane
import numpy as np
import onnxruntime as ort
from kelvane import _core
from sklearn.neural_network import MLPRegressor as SklearnMLP

from common import table, write_result

QUICK = os.environ.get("BENCH_SERVING_QUICK") == "1"
ROUNDS = 3 if QUICK else 9
ROUND_SECONDS = 0.004 if QUICK else 0.02
SETTLE_SECONDS = 0.05

# (name, layers, outputs, rows)
CASES = [
    *[("(8, 32, 32)", [8, 32, 32], 1, rows) for rows in (1, 10, 100, 1000, 10**6)],
    ("(10, 32, 32) × 3 outputs", [10, 32, 32], 3, 10**5),
    ("(10, 32, 32) × 1 output", [10, 32, 32], 1, 10**5),
    ("(64, 128, 128)", [64, 128, 128], 1, 10**5),
]


def per_call(fns, rounds=ROUNDS, summary=min):
    """Best (or summary) seconds per call of each function, measured in
    interleaved rounds of enough calls to last ROUND_SECONDS."""
    counts = {}
    for name, fn in fns.items():
        fn()
        start = time.perf_counter()
        fn()
        once = max(time.perf_counter() - start, 1e-7)
        counts[name] = max(1, int(ROUND_SECONDS / once))
    samples = {name: [] for name in fns}
    for _ in range(rounds):
        for name, fn in fns.items():
            # Thread pools that spin after a call (ONNX Runtime's, OpenBLAS's)
            # would run into the next contender's round: let them settle.
            time.sleep(SETTLE_SECONDS)
            n = counts[name]
            start = time.perf_counter()
            for _ in range(n):
                fn()
            samples[name].append((time.perf_counter() - start) / n)
    return {name: float(summary(s)) for name, s in samples.items()}


def model(layers, outputs, rng):
    """A fitted estimator of these sizes whose weights are then set to a
    random network (what is served does not depend on how it was fitted)."""
    x = rng.uniform(-1, 1, (64, layers[0]))
    y = rng.normal(size=(64, outputs)) if outputs > 1 else rng.normal(size=64)
    estimator = kelvane.MLPRegressor(layers[1:], max_iter=1, n_init=1, alpha=0.0).fit(x, y)
    count = kelvane.num_parameters(layers, outputs)
    estimator.weights_ = rng.normal(0, 1 / np.sqrt(max(layers)), count)
    return estimator


def sklearn_twin(estimator, layers, outputs):
    twin = SklearnMLP(hidden_layer_sizes=tuple(layers[1:]), activation="tanh", max_iter=1)
    x = np.zeros((4, layers[0]))
    y = np.zeros((4, outputs)) if outputs > 1 else np.zeros(4)
    twin.fit(x, y)
    twin.coefs_ = [c.copy() for c in estimator.coefs_]
    twin.intercepts_ = [b.copy() for b in estimator.intercepts_]
    return twin


def numpy_forward(estimator, dtype):
    coefs = [c.astype(dtype) for c in estimator.coefs_]
    intercepts = [b.astype(dtype) for b in estimator.intercepts_]
    last = len(coefs) - 1

    def run(x):
        a = x
        for t, (c, b) in enumerate(zip(coefs, intercepts)):
            a = a @ c
            a += b
            if t < last:
                np.tanh(a, out=a)
        return a

    return run


def flops_per_sample(layers, outputs):
    sizes = [*layers, outputs]
    return sum(2 * (a + 1) * b for a, b in zip(sizes[:-1], sizes[1:]))


def machine_rates():
    """Best matrix-multiply rate (flop/s) per dtype, all threads; tanh ns per
    value per dtype, one thread (the best rounds: the machine's limit, not
    its load); and the BLAS that ran."""
    from threadpoolctl import threadpool_info, threadpool_limits

    blas = [i for i in threadpool_info() if "numpy" in i.get("filepath", "")]
    gemm, tanh = {}, {}
    for dtype in (np.float64, np.float32):
        a = np.random.default_rng(0).normal(size=(2048, 2048)).astype(dtype)
        seconds = per_call({"gemm": lambda: a @ a}, rounds=7, summary=min)["gemm"]
        gemm[np.dtype(dtype).name] = 2 * 2048**3 / seconds
        v = np.random.default_rng(1).uniform(-3, 3, 4096).astype(dtype)
        with threadpool_limits(1):
            seconds = per_call({"tanh": lambda: np.tanh(v, out=v)}, rounds=15, summary=min)["tanh"]
        tanh[f"NumPy {np.dtype(dtype).name}"] = seconds / v.size * 1e9
    v = np.random.default_rng(1).uniform(-3, 3, 4096)
    seconds = per_call({"tanh": lambda: _core.vector_tanh(v)}, rounds=15, summary=min)["tanh"]
    tanh["kelvane float64"] = seconds / v.size * 1e9
    kernel = ", ".join(
        f"{b.get('internal_api')} {b.get('version')} {b.get('architecture')}" for b in blas
    )
    return gemm, tanh, kernel


def roofline(layers, outputs, rows, dtype, gemm, tanh_ns, threads):
    flops = flops_per_sample(layers, outputs) * rows
    values = sum(layers[1:]) * rows
    return flops / gemm[np.dtype(dtype).name] + values * tanh_ns * 1e-9 / threads


def over_roofline(roof_rows):
    """A sentence on the rows above the aim of 1.5 times the roofline."""
    over = [f"{r[0]} {r[2]} ({r[7]}×)" for r in roof_rows if float(r[7]) > 1.5]
    if not over:
        return "Every large batch is within 1.5× of the roofline."
    return (
        "Above 1.5× the roofline: "
        + "; ".join(over)
        + ". The roofline counts the products at the rate of 2048² matrices on all "
        "threads; the products of a 512-sample block with weights of a few dozen rows run "
        "below it (the smaller the layer, the further: kelvane's panel product reads the "
        "weights in place and fuses the tanh, but short sums and one broadcast per input "
        "and tile remain), and the output layer, the "
        "input checks and conversion and the hand-off to the threads come on top. Where "
        "the products' share is small the tanh sets the limit: in float64 our own kernel "
        "within 1 ulp (about 1.7 times as fast as SLEEF's 1-ulp tanh; SLEEF's 3.5-ulp one "
        "moves 41 % of the outputs by more than 1 ulp), in float32 Eigen's."
    )


def fmt_time(seconds):
    if seconds < 1e-3:
        return f"{seconds * 1e6:.1f} µs"
    return f"{seconds * 1e3:.2f} ms"


def measure_case(layers, outputs, rows, rng):
    estimator = model(layers, outputs, rng)
    x64 = rng.uniform(-1, 1, (rows, layers[0]))
    twin = sklearn_twin(estimator, layers, outputs) if rows <= 1000 else None
    found = {}
    for dtype in (np.float64, np.float32):
        x = x64.astype(dtype)
        w = estimator.weights_.astype(dtype)
        session = ort.InferenceSession(
            estimator.to_onnx(dtype=dtype).SerializeToString(),
            providers=["CPUExecutionProvider"],
        )
        forward = numpy_forward(estimator, dtype)
        fns = {
            "kelvane.predict": lambda: kelvane.predict(layers, w, x, n_outputs=outputs),
            "ONNX Runtime": lambda: session.run(None, {"X": x}),
            "NumPy": lambda: forward(x),
        }
        if dtype == np.float64:
            fns["MLPRegressor.predict"] = lambda: estimator.predict(x)
            if twin is not None:
                fns["scikit-learn MLPRegressor"] = lambda: twin.predict(x)
        ours = kelvane.predict(layers, w, x, n_outputs=outputs)
        reference = numpy_forward(estimator, np.float64)(x64.astype(dtype).astype(np.float64))
        error = np.abs(ours.reshape(reference.shape) - reference).max() / np.abs(reference).max()
        found[np.dtype(dtype).name] = {"seconds": per_call(fns), "error": float(error)}
        print(layers, outputs, rows, np.dtype(dtype).name, found[np.dtype(dtype).name], flush=True)
    return found


def main():
    warnings.filterwarnings("ignore")
    rng = np.random.default_rng(0)
    threads = len(os.sched_getaffinity(0))
    gemm, tanh, kernel = machine_rates()
    print("gemm", gemm, "tanh", tanh, kernel, flush=True)
    results = []
    for name, layers, outputs, rows in CASES:
        results.append((name, layers, outputs, rows, measure_case(layers, outputs, rows, rng)))

    main_rows, other_rows, roof_rows = [], [], []
    for name, layers, outputs, rows, found in results:
        for dtype, entry in found.items():
            s = entry["seconds"]
            ours = s["kelvane.predict"]
            main_rows.append(
                [
                    name,
                    f"{rows:,}",
                    dtype,
                    fmt_time(ours),
                    fmt_time(s["ONNX Runtime"]),
                    f"{s['ONNX Runtime'] / ours:.2f}",
                    fmt_time(s["NumPy"]),
                    f"{s['NumPy'] / ours:.2f}",
                    f"{entry['error']:.1e}",
                ]
            )
            if dtype == "float64" and rows <= 1000:
                sk = s.get("scikit-learn MLPRegressor")
                other_rows.append(
                    [
                        name,
                        f"{rows:,}",
                        fmt_time(s["MLPRegressor.predict"]),
                        fmt_time(sk) if sk else "",
                        f"{sk / s['MLPRegressor.predict']:.1f}" if sk else "",
                    ]
                )
            if rows >= 10**5:
                # The tanh the path runs: kelvane's double kernel (within 1 ulp), and
                # for float32 Eigen's (NumPy's float32 tanh stands for it).
                used = tanh["kelvane float64" if dtype == "float64" else "NumPy float32"]
                roof = roofline(layers, outputs, rows, dtype, gemm, used, threads)
                fastest = roofline(
                    layers, outputs, rows, dtype, gemm, tanh[f"NumPy {dtype}"], threads
                )
                flops = flops_per_sample(layers, outputs) * rows
                products = flops / gemm[dtype]
                roof_rows.append(
                    [
                        name,
                        f"{rows:,}",
                        dtype,
                        fmt_time(ours),
                        f"{flops / ours / 1e9:.1f}",
                        fmt_time(roof),
                        f"{products / roof:.0%}",
                        f"{ours / roof:.2f}",
                        f"{ours / fastest:.2f}",
                    ]
                )

    by_name = {(r[0], r[3]): r[4] for r in results}
    column_rows = []
    for dtype in ("float64", "float32"):
        three = by_name[("(10, 32, 32) × 3 outputs", 10**5)][dtype]["seconds"]["kelvane.predict"]
        one = by_name[("(10, 32, 32) × 1 output", 10**5)][dtype]["seconds"]["kelvane.predict"]
        extra = flops_per_sample([10, 32, 32], 3) / flops_per_sample([10, 32, 32], 1)
        column_rows.append(
            [dtype, fmt_time(one), fmt_time(three), f"{three / one:.2f}", f"{extra:.2f}"]
        )

    text = [
        "## Serving: prediction from one row to a million",
        "",
        "A fitted network served side by side in one run: kelvane.predict (default threads), "
        "ONNX Runtime on the model's own `to_onnx` export in the same precision (default "
        "session options and threads), and a NumPy forward pass (`x @ W + b`, `np.tanh` in "
        f"place), on {threads} threads. Time per call: the best of interleaved rounds (the "
        "machine is shared; the best round is the least disturbed). "
        "Error: kelvane's largest deviation from a float64 NumPy forward pass of the same "
        "(rounded) weights and inputs, relative to the largest output. Ratios above 1: "
        "kelvane is faster.",
        "",
        table(
            [
                "network",
                "rows",
                "dtype",
                "kelvane.predict",
                "ONNX Runtime",
                "ORT / kelvane",
                "NumPy",
                "NumPy / kelvane",
                "error",
            ],
            main_rows,
        ),
        "",
        "### The estimators, float64, with their input checks",
        "",
        "kelvane's `MLPRegressor.predict` against scikit-learn's `MLPRegressor.predict` "
        "holding the same weights.",
        "",
        table(["network", "rows", "kelvane MLPRegressor", "scikit-learn", "ratio"], other_rows),
        "",
        "### Large batches against the machine's limit",
        "",
        f"Roofline: the matrix products at the best measured matrix-multiply rate "
        f"(NumPy's BLAS, {kernel}, 2048² matrices, {threads} threads: "
        f"{gemm['float64'] / 1e9:.0f} GFLOP/s in float64, {gemm['float32'] / 1e9:.0f} in "
        "float32) plus the tanh values at the measured nanoseconds per value of the vector "
        "tanh the path runs, shared over the threads: in float64 kelvane's kernel, "
        f"within 1 ulp ({tanh['kelvane float64']:.2f} ns per value, one thread), in float32 "
        f"NumPy's ({tanh['NumPy float32']:.2f} ns; Eigen's, which runs, is no slower). "
        "× roofline: kelvane's time over the roofline's; × with NumPy's tanh: over the "
        f"roofline with NumPy's less exact float64 tanh ({tanh['NumPy float64']:.2f} ns).",
        "",
        table(
            [
                "network",
                "rows",
                "dtype",
                "kelvane.predict",
                "GFLOP/s",
                "roofline",
                "products' share",
                "× roofline",
                "× with NumPy's tanh",
            ],
            roof_rows,
        ),
        "",
        over_roofline(roof_rows),
        "",
        "### Several outputs",
        "",
        "(10, 32, 32), 10^5 rows: three outputs against one, against the ratio of their "
        "floating-point operations.",
        "",
        table(["dtype", "1 output", "3 outputs", "time ratio", "flop ratio"], column_rows),
    ]
    data = {
        "gemm_flops": gemm,
        "tanh_ns": tanh,
        "blas": kernel,
        "threads": threads,
        "cases": [
            {"name": n, "layers": l, "outputs": o, "rows": r, "found": f}
            for n, l, o, r, f in results
        ],
    }
    write_result("serving", "\n".join(text), data=data)


if __name__ == "__main__":
    main()
