#!/usr/bin/env bash
# The main job: set up what is missing, build and install kelvane into the
# project's virtual environment, and run the demo (examples/estimator_demo.py).
#   --native  then also run the demos of the fixed module _native_s_gpu_
#             (examples/evaluate_demo.py and examples/train_demo.py).
# The build shows its progress and keeps its full log in build/demo.log. It
# compiles the hot kernels for this processor's instruction-set level only
# (every level under KELVANE_SIMD, as the wheel carries) in its own build folder
# (build/demo, rebuilt incrementally on later runs) through ccache when
# present.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
native=0
for arg in "$@"; do
  case $arg in
    --native) native=1 ;;
    *)
      echo "usage: bash scripts/demo.sh [--native]" >&2
      exit 2
      ;;
  esac
done
start=$SECONDS
bash "$root/scripts/setup.sh" --demo
venv="${KELVANE_VENV:-$root/.venv}"
export PATH="$venv/bin:$PATH"
# The picture goes here wherever the command runs from.
export KELVANE_DEMO_DIR="${KELVANE_DEMO_DIR:-$root/build/demo}"

# The instruction-set level kelvane would choose here, found as it finds it
# (the compiler's CPU check); every level where that cannot be asked.
simd_level() {
  local probe
  probe="$(mktemp -d)"
  cat >"$probe/level.c" <<'EOF'
#include <stdio.h>
int main(void) {
  __builtin_cpu_init();
  puts(__builtin_cpu_supports("x86-64-v4")   ? "avx512"
       : __builtin_cpu_supports("x86-64-v3") ? "avx2"
                                             : "baseline");
  return 0;
}
EOF
  if [[ $(uname -m) == x86_64 ]] && cc -o "$probe/level" "$probe/level.c" 2>/dev/null; then
    "$probe/level"
  fi
  rm -rf "$probe"
}

options=(-C build-dir=build/demo)
# KELVANE_SIMD caps the level kelvane runs at: under a cap below this
# processor's level, kernels of this level alone would leave it none.
level=""
[[ -n ${KELVANE_SIMD:-} ]] || level="$(simd_level)"
if [[ -n $level ]]; then
  options+=(-C "cmake.define.KELVANE_SIMD_LEVELS=$level")
fi
if command -v ccache >/dev/null; then
  options+=(-C cmake.define.CMAKE_CXX_COMPILER_LAUNCHER=ccache)
  # Paths relative to the clone, so that another clone's build hits the cache.
  export CCACHE_BASEDIR="$root"
fi

log="$root/build/demo.log"
mkdir -p "$root/build"
echo "demo: building kelvane (kernels: ${level:-every level}) into $venv; full log: $log"
# scikit-build-core's steps and Ninja's "[done/total]" lines, as they come:
# in place on a terminal, one per line elsewhere.
progress() {
  local line live=0 open=0
  [[ ! -t 1 ]] || live=1
  while IFS= read -r line; do
    case $line in
      "*** "*)
        ((open)) && echo
        open=0
        echo "  ${line#\*\*\* }"
        ;;
      *"["[0-9]*/[0-9]*"] "*)
        line="${line#"${line%%[! ]*}"}"
        line="${line//CMakeFiles\/*.dir\//}"
        if ((live)); then
          printf "\r\033[K  %.76s" "$line"
          open=1
        else
          echo "  $line"
        fi
        ;;
    esac
  done
  ((open)) && echo
  return 0
}
if ! python -m pip install -v --disable-pip-version-check --no-build-isolation \
  "${options[@]}" "$root" 2>&1 | tee "$log" | progress; then
  tail -n 40 "$log"
  echo "demo: the build failed; the full log is $log" >&2
  exit 1
fi
echo "demo: kelvane installed ($((SECONDS - start)) s since the start)"
echo

python "$root/examples/estimator_demo.py"
if ((native)); then
  echo
  python "$root/examples/evaluate_demo.py"
  echo
  python "$root/examples/train_demo.py"
fi
