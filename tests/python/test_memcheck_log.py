"""The memcheck log reader counts records of the module's own code, whatever
folder the clone lives in."""

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "memcheck"))
import check_log  # noqa: E402

# Frames as valgrind prints them, for a clone in a folder named kelvane.
ROOT = "/home/user/kelvane"
SO = "cpython-311-x86_64-linux-gnu.so"
NUMPY = f"(in {ROOT}/.venv/lib/python3.11/site-packages/numpy/_core/_multiarray_umath.{SO})"
LEAK = (
    "8 bytes in 1 blocks are definitely lost in loss record 1 of 2\n"
    "   at 0x4848899: malloc (vg_replace_malloc.c:381)\n"
    "   by 0x1: {frame}"
)


@pytest.mark.parametrize(
    "frame, ours",
    [
        (f"PyArray_NewFromDescr {NUMPY}", False),
        (f"_PyObject_Malloc (in {ROOT}/.venv/bin/python3.11)", False),
        ("kelvane::lm::StandardScaling(double const*) (scaling.cc:57)", True),
        (f"??? (in {ROOT}/build/memcheck/kelvane/_core.{SO})", True),
        (f"??? (in {ROOT}/build/memcheck/_native_s_gpu_.{SO})", True),
        ("pybind11_init__native_s_gpu_(pybind11::module_&) (module.cc:20)", True),
    ],
)
def test_records_are_ours_by_function_or_object_file(tmp_path, frame, ours):
    log = tmp_path / "valgrind.log"
    log.write_text("\n".join(f"==7== {line}" for line in LEAK.format(frame=frame).split("\n")))
    assert check_log.main(str(log)) == int(ours)
