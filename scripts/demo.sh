#!/usr/bin/env bash
# The main job: set up what is missing, build and install the extension into
# the project's virtual environment, and run the demo.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
venv="${KELVANE_VENV:-$root/.venv}"
export PATH="$venv/bin:$PATH"
python -m pip install -q --disable-pip-version-check --no-build-isolation "$root"
python "$root/examples/estimator_demo.py"
echo
python "$root/examples/evaluate_demo.py"
echo
exec python "$root/examples/train_demo.py"
