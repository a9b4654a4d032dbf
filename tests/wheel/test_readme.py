"""The README's Python blocks, run verbatim by the installed package: each
```python block of README.md as its own script in an empty directory, so
that a reader who pastes one into a fresh environment gets what it shows.
scripts/test.sh copies this file and README.md into a fresh environment
built from the wheel; from the source tree it reads ../../README.md.
"""

import re
import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
README = next(p for p in (HERE / "README.md", HERE.parents[1] / "README.md") if p.exists())
BLOCKS = re.findall(r"^```python\n(.*?)^```$", README.read_text(), flags=re.M | re.S)


def test_the_readme_has_its_blocks():
    # An edit that breaks the fences would otherwise leave nothing to run.
    assert len(BLOCKS) >= 2


@pytest.mark.parametrize("block", BLOCKS, ids=[f"block{i}" for i in range(len(BLOCKS))])
def test_block_runs_verbatim(block, tmp_path):
    out = subprocess.run(
        [sys.executable, "-c", block], cwd=tmp_path, capture_output=True, text=True, timeout=None
    )
    assert out.returncode == 0, out.stderr
    # A held-out score the README prints must be that of a useful model.
    for score in re.findall(r"held-out R²: (\S+)", out.stdout):
        assert float(score) > 0.9, out.stdout
