"""Each wheel in dist/ installed and used in a clean root of the Debian whose
python3 is the wheel's Python (scripts/wheel_roots.sh, which runs
root_check.py there). Skips, saying why, a Python whose root or wheel is
not there: ``bash scripts/wheel.sh`` writes the wheels,
``bash scripts/wheel_roots.sh make 3.11 3.13 3.14`` the roots.

    python -m pytest -q -p no:cacheprovider tests/wheel/test_roots.py
"""

import os
import subprocess

import pytest

SCRIPT = os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "wheel_roots.sh"
)
MISSING = 77  # the script's exit status when the root or the wheel is missing


@pytest.mark.parametrize("version", ["3.11", "3.13", "3.14"])
def test_wheel_works_in_a_clean_root(version):
    out = subprocess.run(
        ["bash", SCRIPT, "test", version], capture_output=True, text=True, check=False
    )
    if out.returncode == MISSING:
        pytest.skip(out.stderr.strip())
    assert out.returncode == 0, out.stdout + out.stderr
    assert f"Python {version}." in out.stdout, out.stdout
    assert "root check: all passed" in out.stdout, out.stdout
