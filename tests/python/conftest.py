import os
import subprocess
import sys

import numpy as np
import pytest


def forward(layers, weights, samples, outputs=1):
    """Independent forward pass in float64: tanh hidden layers, linear
    outputs ((n,) for one, (n, outputs) for several).

    weights follow the flat layout: per transition the bias, then the weight
    matrix in column-major order.
    """
    sizes = list(layers) + [outputs]
    w = np.asarray(weights, dtype=np.float64).ravel()
    a = np.asarray(samples, dtype=np.float64).reshape(-1, sizes[0]).T
    offset = 0
    for i in range(len(sizes) - 1):
        rows, cols = sizes[i + 1], sizes[i]
        bias = w[offset : offset + rows]
        offset += rows
        matrix = w[offset : offset + rows * cols].reshape(cols, rows).T
        offset += rows * cols
        a = matrix @ a + bias[:, None]
        if i < len(sizes) - 2:
            a = np.tanh(a)
    assert offset == w.size
    return a[0] if outputs == 1 else a.T


def num_parameters(layers):
    sizes = list(layers) + [1]
    return sum((sizes[i] + 1) * sizes[i + 1] for i in range(len(sizes) - 1))


def recorder(pick, stop=lambda record: False):
    """A fit's callback that keeps pick(record) of every record it hears and
    stops the fit where stop(record) holds, and the list it keeps."""
    kept = []

    def callback(record):
        kept.append(pick(record))
        return stop(record)

    return kept, callback


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "many_fits: many full fits measured for an outcome (accuracy, memory"
        " growth); the sanitizer pass leaves them out, as the other tests"
        " take the same paths at a fraction of the work",
    )


@pytest.fixture
def rng():
    return np.random.default_rng(20261216)


def type_check(tmp_path, good_source, bad_source):
    """mypy's errors in a program that must pass, and its report on one that
    must not: both files in one run (mypy reports every file's errors)."""
    (tmp_path / "good.py").write_text(good_source)
    (tmp_path / "bad.py").write_text(bad_source)
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--no-incremental", "good.py", "bad.py"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        env={**os.environ, "MYPYPATH": ""},
    )
    # 1: errors found (bad.py must have some); anything else is mypy failing.
    assert done.returncode == 1, done.stdout + done.stderr
    lines = done.stdout.splitlines()
    good = [line for line in lines if line.startswith("good.py:") and ": error:" in line]
    bad = "\n".join(line for line in lines if line.startswith("bad.py:"))
    return "\n".join(good), bad
