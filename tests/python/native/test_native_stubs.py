import pytest
from conftest import type_check

pytest.importorskip("mypy")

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


def test_installed_stubs_type_check_the_api(tmp_path):
    good, bad = type_check(tmp_path, GOOD, BAD)
    assert not good, good
    assert "bad.py:3: error: Incompatible types in assignment" in bad
    assert 'bad.py:4: error: Too few arguments for "ann_train"' in bad
