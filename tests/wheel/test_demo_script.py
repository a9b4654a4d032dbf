"""scripts/demo.sh's build settings, with stand-ins for the environment's
python (which records its arguments) and for apt-get and sudo (which fail):
nothing is built or installed."""

import os
import subprocess

import pytest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


@pytest.mark.parametrize("cap", [None, "baseline", "AVX2"])
def test_the_kernels_built_leave_kelvane_one_for_its_level(tmp_path, cap):
    venv_bin = tmp_path / "venv" / "bin"
    venv_bin.mkdir(parents=True)
    calls = tmp_path / "calls"
    python = venv_bin / "python"
    python.write_text(f'#!/bin/sh\necho "$*" >>"{calls}"\n')
    for name in ("apt-get", "sudo"):
        (venv_bin / name).write_text("#!/bin/sh\nexit 1\n")
    for tool in venv_bin.iterdir():
        tool.chmod(0o755)
    env = {k: v for k, v in os.environ.items() if k != "KELVANE_SIMD"}
    env.update(KELVANE_VENV=str(tmp_path / "venv"), KELVANE_DEMO_DIR=str(tmp_path))
    if cap is not None:
        env["KELVANE_SIMD"] = cap
    out = subprocess.run(
        ["bash", os.path.join(ROOT, "scripts", "demo.sh")],
        env=env,
        capture_output=True,
        text=True,
        check=False,
    )
    assert out.returncode == 0, out.stdout + out.stderr
    (build,) = [line for line in calls.read_text().splitlines() if "build-dir=" in line]
    # Under a cap, every level: the processor's alone may lie above it.
    # (Without one, the level is the probe's, where the compiler can ask.)
    assert cap is None or "KELVANE_SIMD_LEVELS" not in build, build
