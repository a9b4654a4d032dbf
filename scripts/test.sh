#!/usr/bin/env bash
# Runs every test: the C++ tests (GoogleTest under CTest, plain CMake build)
# and the Python tests (pytest) against the extension installed with pip.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
venv="${KELVANE_VENV:-$root/.venv}"
export PATH="$venv/bin:$PATH"
jobs="${KELVANE_JOBS:-$(nproc)}"

echo "== C++ tests"
cmake -S "$root" -B "$root/build/cpp" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DKELVANE_BUILD_TESTS=ON -DKELVANE_BUILD_PYTHON=OFF >/dev/null
cmake --build "$root/build/cpp" -j "$jobs"
ctest --test-dir "$root/build/cpp" --output-on-failure -j "$jobs"

echo "== Python extension"
python -m pip install -q --disable-pip-version-check --no-build-isolation "$root"

echo "== Python tests"
cd "$root/tests/python"
python -m pytest -q -p no:cacheprovider .
