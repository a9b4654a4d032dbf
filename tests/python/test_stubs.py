import os
import subprocess
import sys

import pytest

mypy = pytest.importorskip("mypy")

GOOD = """
import numpy as np
from _native_s_gpu_ import ann_evaluate, ann_train, get_cuda_count
out: np.ndarray = ann_evaluate([2, 3], np.zeros(13), np.zeros((4, 2)))
weights, report = ann_train([2, 3], np.zeros(13), np.zeros((4, 2)),
                            np.zeros(4), 0, 1.0, 1, 10, print)
text: str = report
count: int = get_cuda_count()
"""

BAD = """
from _native_s_gpu_ import ann_train, get_cuda_count
name: str = get_cuda_count()
ann_train([2, 3], [0.0] * 13, [0.0] * 8, [0.0] * 4, 0, 1.0, 1, 10)
"""


def type_check(tmp_path, good_source, bad_source):
    """mypy's reports on a program that must pass and one that must not."""
    (tmp_path / "good.py").write_text(good_source)
    (tmp_path / "bad.py").write_text(bad_source)

    def check(name):
        return subprocess.run(
            [sys.executable, "-m", "mypy", "--no-incremental", name],
            cwd=tmp_path,
            capture_output=True,
            text=True,
            env={**os.environ, "MYPYPATH": ""},
        )

    return check("good.py"), check("bad.py")


def test_installed_stubs_type_check_the_api(tmp_path):
    good, bad = type_check(tmp_path, GOOD, BAD)
    assert good.returncode == 0, good.stdout
    assert "bad.py:3: error: Incompatible types in assignment" in bad.stdout
    assert 'bad.py:4: error: Too few arguments for "ann_train"' in bad.stdout


KELVANE_GOOD = """
import numpy as np
import kelvane
result = kelvane.fit([2, 3], np.zeros((4, 2)), np.zeros(4), max_iter=3,
                     callback=lambda record: record.mse < 1e-3)
weights: np.ndarray = result.weights
out: np.ndarray = kelvane.predict(result.layers, weights, np.zeros((4, 2)))
seconds: float = result.history[0].seconds
"""

KELVANE_BAD = """
import kelvane
iterations: str = kelvane.fit([1], [0.0], [0.0]).n_iter
kelvane.fit([1], [0.0], [0.0], max_iters=3)
"""


def test_kelvane_ships_types(tmp_path):
    good, bad = type_check(tmp_path, KELVANE_GOOD, KELVANE_BAD)
    assert good.returncode == 0, good.stdout
    assert "bad.py:3: error: Incompatible types in assignment" in bad.stdout
    assert 'bad.py:4: error: Unexpected keyword argument "max_iters"' in bad.stdout
