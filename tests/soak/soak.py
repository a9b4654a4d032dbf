"""Soak: calls each function many times with valid and invalid input and
reports the resident memory at the start and the end, which should stay flat
within a few MiB. Not part of the test command (it takes minutes).

Usage: python tests/soak/soak.py [calls per case, default 100000]
"""

import sys
import time

import numpy as np
from _native_s_gpu_ import ann_evaluate, ann_train, get_cuda_count


def rss_mib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS"):
                return int(line.split()[1]) / 1024
    return float("nan")


def swallow(fn, *args):
    try:
        fn(*args)
    except (TypeError, ValueError, RuntimeError, IndexError, MemoryError):
        pass


def main():
    calls = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    rng = np.random.default_rng(0)
    w = rng.normal(size=13)
    x = rng.normal(size=(100, 2))
    xs = np.linspace(-1, 1, 32)
    ys = np.sin(2 * xs)
    w0 = rng.normal(size=10)

    def raising(line):
        raise ValueError("stop")

    cases = {
        "ann_evaluate float64": lambda: ann_evaluate([2, 3], w, x),
        "ann_evaluate float32 view": lambda: ann_evaluate([2, 3], w.astype(np.float32), x.T),
        "ann_evaluate invalid": lambda: (
            swallow(ann_evaluate, [2, 3], w[:12], x),
            swallow(ann_evaluate, [2, 3], w, x.astype(np.int64)),
            swallow(ann_evaluate, [2**62], w, x),
            swallow(ann_evaluate, [], w, x),
        ),
        "ann_train": lambda: ann_train([1, 3], w0, xs, ys, 1, 0.5, 1, 2, lambda line: None),
        "ann_train invalid": lambda: (
            swallow(ann_train, [1, 3], w0[:9], xs, ys, 3, 0.5, 1, 2, print),
            swallow(ann_train, [1, 3], w0, xs, ys, 2, 0.5, 1, 2, raising),
            swallow(ann_train, [1, 3], np.zeros(0), xs, ys, 0, 1, 1, 2, print),
        ),
        "get_cuda_count": get_cuda_count,
    }
    # Warm up allocator pools and NumPy caches before the first reading.
    for case in cases.values():
        for _ in range(200):
            case()
    print(f"{calls:,} calls per case")
    start_rss = rss_mib()
    print(f"resident memory at start: {start_rss:.1f} MiB")
    for name, case in cases.items():
        before = rss_mib()
        start = time.perf_counter()
        for _ in range(calls):
            case()
        print(
            f"  {name:28s} {time.perf_counter() - start:7.1f} s, "
            f"RSS {before:.1f} -> {rss_mib():.1f} MiB",
            flush=True,
        )
    end_rss = rss_mib()
    print(f"resident memory at end: {end_rss:.1f} MiB (change {end_rss - start_rss:+.1f} MiB)")


if __name__ == "__main__":
    main()
