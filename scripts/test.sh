#!/usr/bin/env bash
# Runs every test: the C++ tests (GoogleTest under CTest, plain CMake build),
# the same C++ tests built with AddressSanitizer and UndefinedBehaviorSanitizer,
# and the Python tests (pytest) against the extension installed with pip.
# KELVANE_SKIP_SANITIZERS=1 leaves out the sanitizer build for quick runs.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
venv="${KELVANE_VENV:-$root/.venv}"
export PATH="$venv/bin:$PATH"
jobs="${KELVANE_JOBS:-$(nproc)}"

echo "== C++ tests"
cmake -S "$root" -B "$root/build/cpp" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DKELVANE_BUILD_TESTS=ON -DKELVANE_BUILD_EXAMPLES=ON \
  -DKELVANE_BUILD_PYTHON=OFF >/dev/null
cmake --build "$root/build/cpp" -j "$jobs"
ctest --test-dir "$root/build/cpp" --output-on-failure -j "$jobs"

if [[ ${KELVANE_SKIP_SANITIZERS:-0} != 1 ]]; then
  echo "== C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer"
  cmake -S "$root" -B "$root/build/sanitize" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVANE_SANITIZE=address,undefined \
    -DKELVANE_NATIVE=OFF \
    -DKELVANE_BUILD_TESTS=ON -DKELVANE_BUILD_PYTHON=OFF >/dev/null
  cmake --build "$root/build/sanitize" -j "$jobs"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$root/build/sanitize" --output-on-failure -j "$jobs"
fi

echo "== Python extension"
python -m pip install -q --disable-pip-version-check --no-build-isolation "$root"

echo "== Python tests"
cd "$root/tests/python"
python -m pytest -q -p no:cacheprovider .
