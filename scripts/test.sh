#!/usr/bin/env bash
# Runs every test:
#  - formatting and lint checks (ruff, clang-format);
#  - the wheel and the source distribution (scripts/wheel.sh), built once,
#    with the C++ tests in the same CMake build; the C++ tests (GoogleTest
#    under CTest);
#  - the wheel installed into a fresh virtual environment in a temporary
#    folder and tested from there (tests/wheel): the libraries it loads, the
#    estimator, every instruction-set level this processor runs against
#    the baseline level, and the README's Python blocks run verbatim;
#  - the C++ tests built with AddressSanitizer and UndefinedBehaviorSanitizer
#    (the baseline level and this processor's);
#  - the Python tests (pytest) against the same wheel installed into the
#    project's environment, and the fixed surface's tests again on each lower
#    instruction-set level;
#  - the documentation build (scripts/docs.sh), which runs the gallery;
#  - the Python tests again against an ASan/UBSan build of the extension;
#  - a memcheck (valgrind) run of a script that takes every path (the avx2
#    level), on the modules of the wheel's build folder.
# KELVANE_SKIP_SANITIZERS=1 leaves out the sanitizer and memcheck runs. Ends
# with the wall and processor time of each stage.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
venv="${KELVANE_VENV:-$root/.venv}"
export PATH="$venv/bin:$PATH"
jobs="${KELVANE_JOBS:-$(nproc)}"

# Stage times: wall seconds, and the processor seconds of the commands run.
stages=()
stage_name=""
stage_wall=$SECONDS
stage_cpu=0
ticks=$(getconf CLK_TCK)
children_cpu() {  # processor seconds of this shell's finished children
  local fields
  read -r -a fields </proc/$$/stat
  echo $(((fields[15] + fields[16]) / ticks))
}
stage() {  # closes the current stage and, given a name, opens the next
  local cpu
  cpu=$(children_cpu)
  if [[ -n $stage_name ]]; then
    stages+=("$(printf '%6d s %6d s  %s' $((SECONDS - stage_wall)) \
      $((cpu - stage_cpu)) "$stage_name")")
  fi
  stage_name=${1:-}
  stage_wall=$SECONDS
  stage_cpu=$cpu
  [[ -z $stage_name ]] || echo "== $stage_name"
}
report_times() {
  stage
  echo "== Stage times (wall, processor)"
  printf '%s\n' "${stages[@]}"
}
trap report_times EXIT

stage "Format and lint checks"
bash "$root/scripts/lint.sh"

# The C++ tests' own sources compile at -O1 in both builds that run them:
# they run for seconds, and compile in a third less time than at -O2; the
# library under test keeps its build's flags.
test_flags=-DKELVANE_TEST_CXX_FLAGS=-O1

stage "Wheel, source distribution and C++ tests (one build)"
KELVANE_PYTHONS=3.11 bash "$root/scripts/wheel.sh" -C cmake.define.KELVANE_BUILD_TESTS=ON \
  -C "cmake.define.KELVANE_TEST_CXX_FLAGS=-O1" \
  -C cmake.define.KELVANE_BUILD_EXAMPLES=ON >/dev/null
wheel=("$root"/dist/kelvane-*-cp311-*.whl)
auditwheel show "${wheel[0]}" | grep -A1 "consistent with"
ctest --test-dir "$root/build/wheel" --output-on-failure -j "$jobs"

stage "The wheel in a fresh environment"
fresh="$(mktemp -d)"
python -m venv "$fresh/venv"
# The wheel's dependencies come from the package index.
"$fresh/venv/bin/python" -m pip install -q --disable-pip-version-check \
  "${wheel[0]}" pytest
cp "$root/tests/wheel/test_wheel.py" "$root/tests/wheel/test_readme.py" "$root/README.md" "$fresh/"
(cd "$fresh" && "$fresh/venv/bin/python" -m pytest -q -p no:cacheprovider test_wheel.py test_readme.py)
rm -rf "$fresh"
# The same wheel serves the project's environment for the Python tests.
python -m pip install -q --disable-pip-version-check --no-deps --force-reinstall \
  "${wheel[0]}"
# The sanitizer build compiles only the levels it runs: the baseline and
# this processor's. memcheck runs the wheel's own build on avx2 (valgrind
# knows no AVX-512), or the baseline on a processor without it. Every level
# so meets a memory checker, and the Release build's tests compare them all.
top=$(cd /tmp && python -c "import kelvane._core as c; print(c.build_config()['simd_supported'])")
sanitize_levels="baseline"
[[ $top == baseline ]] || sanitize_levels="baseline;$top"
memcheck_level="avx2"
[[ $top != baseline ]] || memcheck_level="baseline"

python_build() {  # directory, extra CMake arguments...
  local dir=$1
  shift
  # Line tables (-g1) are all that the sanitizers' reports read, at a third
  # less compile time than full debug information.
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
    -DKELVANE_BUILD_PYTHON=ON -Dpybind11_DIR="$(python -m pybind11 --cmakedir)" \
    -DPython_EXECUTABLE="$(command -v python)" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

if [[ ${KELVANE_SKIP_SANITIZERS:-0} != 1 ]]; then
  stage "C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer"
  # One sanitized build serves the C++ tests and, later, the Python tests.
  python_build "$root/build/sanitize" -DKELVANE_SANITIZE=address,undefined \
    -DKELVANE_BUILD_TESTS=ON "-DKELVANE_SIMD_LEVELS=$sanitize_levels" "$test_flags"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$root/build/sanitize" --output-on-failure -j "$jobs"
fi

stage "Stubs against the installed modules (mypy's stubtest)"
(cd "$root/tests" && python -m mypy.stubtest _native_s_gpu_ &&
  python -m mypy.stubtest kelvane._core --allowlist "$root/scripts/stubtest-allowlist.txt")

# Work stealing: each worker starts on its own half of the tests, in file
# order, so that a module's shared fixtures are mostly fitted once, and the
# first to finish takes over the other's remaining tests. The slowest tests
# are listed, to show where the time goes.
pytest_opts=(-q -p no:cacheprovider -n "$jobs" --dist worksteal --durations=15)

stage "Python tests (the wheel, installed into $venv)"
cd "$root/tests/python"
python -m pytest "${pytest_opts[@]}" .

stage "The fixed surface's tests on each lower instruction-set level"
mapfile -t levels < <(python -c "
import kelvane._core as c
config = c.build_config()
order = ['baseline', 'avx2', 'avx512']
for level in order[:order.index(config['simd_level'])]:
    if level in config['simd_compiled']:
        print(level)")
for level in "${levels[@]}"; do
  echo "KELVANE_SIMD=$level"
  # The stubs' check is mypy's reading of files, the same on every level.
  KELVANE_SIMD=$level python -m pytest -q -p no:cacheprovider -k "not stubs" native
done

stage "Documentation (warnings as errors; the gallery's examples run)"
bash "$root/scripts/docs.sh" --installed

[[ ${KELVANE_SKIP_SANITIZERS:-0} == 1 ]] && exit 0

stage "Python tests against the extension built with ASan and UBSan"
# The interpreter is not instrumented: the runtime is preloaded (with the C++
# runtime, so that it can intercept exceptions), leak checks (which would list
# the interpreter's own allocations) are left to memcheck, and huge requests
# must fail as in production rather than abort. Tests that measure an outcome
# over many full fits are left out: their paths are the other tests' (and
# memory figures mean nothing under the sanitizer's shadow memory).
LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)" \
  ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  PYTHONPATH="$root/build/sanitize" \
  python -m pytest "${pytest_opts[@]}" -k "not stubs" -m "not many_fits" .

stage "memcheck of every path"
# The wheel's build folder holds the modules before they were stripped: the
# shipped code, with the function names that valgrind's reports need.
log="$root/build/memcheck-valgrind.log"
PYTHONMALLOC=malloc PYTHONPATH="$root/build/wheel" KELVANE_SIMD=$memcheck_level \
  valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite \
  --num-callers=40 --log-file="$log" \
  python "$root/tests/memcheck/exercise.py"
python "$root/tests/memcheck/check_log.py" "$log"
