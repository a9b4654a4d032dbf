#!/usr/bin/env bash
# Runs every test:
#  - formatting and lint checks (ruff, clang-format);
#  - the C++ tests (GoogleTest under CTest, plain CMake build), and the same
#    tests built with AddressSanitizer and UndefinedBehaviorSanitizer;
#  - the Python tests (pytest) against the extension installed with pip;
#  - the documentation build (scripts/docs.sh), which runs the gallery;
#  - the Python tests again against an ASan/UBSan build of the extension;
#  - a memcheck (valgrind) run of a script that takes every path.
# KELVANE_SKIP_SANITIZERS=1 leaves out the sanitizer and memcheck runs.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
venv="${KELVANE_VENV:-$root/.venv}"
export PATH="$venv/bin:$PATH"
jobs="${KELVANE_JOBS:-$(nproc)}"

echo "== Format and lint checks"
bash "$root/scripts/lint.sh"

echo "== C++ tests"
cmake -S "$root" -B "$root/build/cpp" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DKELVANE_BUILD_TESTS=ON -DKELVANE_BUILD_EXAMPLES=ON \
  -DKELVANE_BUILD_PYTHON=OFF >/dev/null
cmake --build "$root/build/cpp" -j "$jobs"
ctest --test-dir "$root/build/cpp" --output-on-failure -j "$jobs"

python_build() {  # directory, extra CMake arguments...
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" -G Ninja -DKELVANE_NATIVE=OFF \
    -DKELVANE_BUILD_PYTHON=ON -Dpybind11_DIR="$(python -m pybind11 --cmakedir)" \
    -DPython_EXECUTABLE="$(command -v python)" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

if [[ ${KELVANE_SKIP_SANITIZERS:-0} != 1 ]]; then
  echo "== C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer"
  # One sanitized build serves the C++ tests and, later, the Python tests.
  python_build "$root/build/sanitize" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKELVANE_SANITIZE=address,undefined -DKELVANE_BUILD_TESTS=ON
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$root/build/sanitize" --output-on-failure -j "$jobs"
fi

echo "== Python extension"
python -m pip install -q --disable-pip-version-check --no-build-isolation "$root"

echo "== Stubs against the installed modules (mypy's stubtest)"
(cd "$root/tests" && python -m mypy.stubtest _native_s_gpu_ &&
  python -m mypy.stubtest kelvane._core --allowlist "$root/scripts/stubtest-allowlist.txt")

echo "== Python tests"
cd "$root/tests/python"
python -m pytest -q -p no:cacheprovider .

echo "== Documentation (warnings as errors; the gallery's examples run)"
bash "$root/scripts/docs.sh" --installed

[[ ${KELVANE_SKIP_SANITIZERS:-0} == 1 ]] && exit 0

echo "== Python tests against the extension built with ASan and UBSan"
# The interpreter is not instrumented: the runtime is preloaded (with the C++
# runtime, so that it can intercept exceptions), leak checks (which would list
# the interpreter's own allocations) are left to memcheck, and huge requests
# must fail as in production rather than abort.
LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)" \
  ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  PYTHONPATH="$root/build/sanitize" \
  python -m pytest -q -p no:cacheprovider -k "not stubs" .

echo "== memcheck of every path (portable build: valgrind knows no AVX-512)"
python_build "$root/build/memcheck" -DCMAKE_BUILD_TYPE=RelWithDebInfo
log="$root/build/memcheck/valgrind.log"
PYTHONMALLOC=malloc PYTHONPATH="$root/build/memcheck" \
  valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite \
  --num-callers=40 --log-file="$log" \
  python "$root/tests/memcheck/exercise.py"
python "$root/tests/memcheck/check_log.py" "$log"
