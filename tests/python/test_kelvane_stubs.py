import pytest
from conftest import type_check

pytest.importorskip("mypy")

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
    assert not good, good
    assert "bad.py:3: error: Incompatible types in assignment" in bad
    assert 'bad.py:4: error: Unexpected keyword argument "max_iters"' in bad
