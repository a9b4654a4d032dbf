"""Evaluate a small network and show the numbers next to a hand computation.

The network has layers (2, 3): two inputs, three tanh hidden units, one linear
output, 13 weights in the flat order (hidden biases, hidden weights column by
column, output bias, output weights).
"""

import math
import time

import _native_s_gpu_ as ann
import numpy as np

LAYERS = [2, 3]
WEIGHTS = np.array(
    [
        0.1,
        -0.2,
        0.3,  # b0: biases of hidden units 0, 1, 2
        1.0,
        0.5,
        -1.0,  # W0 column 0: from input 0 to hidden units 0, 1, 2
        -0.5,
        2.0,
        0.25,  # W0 column 1: from input 1 to hidden units 0, 1, 2
        0.05,  # b1: output bias
        1.5,
        -0.75,
        0.5,  # W1: from hidden units 0, 1, 2 to the output
    ]
)


def by_hand(x0, x1):
    h = [math.tanh(WEIGHTS[r] + WEIGHTS[3 + r] * x0 + WEIGHTS[6 + r] * x1) for r in range(3)]
    return WEIGHTS[9] + sum(WEIGHTS[10 + r] * h[r] for r in range(3))


def main():
    samples = np.array([[0.0, 0.0], [1.0, 0.0], [0.0, 1.0], [0.5, -2.0]])
    out64 = ann.ann_evaluate(LAYERS, WEIGHTS, samples)
    out32 = ann.ann_evaluate(LAYERS, WEIGHTS.astype(np.float32), samples)
    print(f"compute devices: {ann.get_cuda_count()} (all work runs on the CPU)")
    print(f"network layers {LAYERS} + linear output, {WEIGHTS.size} weights\n")
    print(f"{'x0':>6} {'x1':>6} {'float64':>20} {'float32':>12} {'by hand':>20}")
    for (x0, x1), y64, y32 in zip(samples, out64, out32):
        print(f"{x0:6.2f} {x1:6.2f} {y64:20.15f} {y32:12.7f} {by_hand(x0, x1):20.15f}")

    layers = [8, 32, 32]
    size = sum((a + 1) * b for a, b in zip(layers, layers[1:] + [1]))
    rng = np.random.default_rng(0)
    weights = rng.normal(0.0, 0.3, size)
    data = rng.normal(size=(1_000_000, 8))
    print(f"\nthroughput, layers {layers}, {len(data):,} samples:")
    for dtype in (np.float64, np.float32):
        w = weights.astype(dtype)
        x = data.astype(dtype)
        start = time.perf_counter()
        ann.ann_evaluate(layers, w, x)
        seconds = time.perf_counter() - start
        print(f"  {np.dtype(dtype).name}: {len(x) / seconds / 1e6:6.2f} million samples/s")


if __name__ == "__main__":
    main()
