"""The wheel scripts refuse a Python series they cannot build before they
install anything or touch the host's apt: apt-get, python3 and sudo are
stand-ins here that record each call and fail."""

import os
import subprocess

import pytest

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts")


@pytest.fixture
def recorded(tmp_path):
    """An environment whose apt-get, python3 and sudo only write to calls."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    calls = tmp_path / "calls"
    for name in ("apt-get", "python3", "sudo"):
        tool = bin_dir / name
        tool.write_text(f'#!/bin/sh\necho "{name} $*" >>"{calls}"\nexit 1\n')
        tool.chmod(0o755)
    env = dict(
        os.environ,
        PATH=f"{bin_dir}:{os.environ['PATH']}",
        KELVANE_PYTHON_CACHE=str(tmp_path / "pythons"),
        KELVANE_VENV=str(tmp_path / "venv"),
    )
    return env, calls


@pytest.mark.parametrize(
    "command, value, message",
    [
        ("pythons.sh", "3.13 in a cache with a space", "whose path has spaces"),
        ("pythons.sh", "3.9", "no Debian suite has Python 3.9"),
        ("pythons.sh", "../..", "no Debian suite has Python ../.."),
        ("pythons.sh", "3.12", "no Debian suite has Python 3.12"),
        ("wheel.sh", "3.11; rm -rf /tmp/x", "'3.11;' is not a Python series"),
        ("wheel.sh", "../..", "'../..' is not a Python series"),
        ("wheel.sh", "3.11 cp313", "'cp313' is not a Python series"),
        ("wheel.sh", " ", "names no Python"),
    ],
)
def test_an_unknown_series_is_refused_before_anything_runs(recorded, command, value, message):
    env, calls = recorded
    args = ["bash", os.path.join(SCRIPTS, command)]
    if command == "pythons.sh":
        series, _, cache = value.partition(" in ")
        args.append(series)
        if cache:
            env["KELVANE_PYTHON_CACHE"] += f"/{cache}"
    else:
        env["KELVANE_PYTHONS"] = value
    out = subprocess.run(args, env=env, capture_output=True, text=True, check=False)
    assert out.returncode != 0 and message in out.stderr, out.stderr
    assert not calls.exists(), calls.read_text()
