#!/usr/bin/env bash
# Formatting and lint checks: ruff for Python, clang-format for C++; then
# mypy on the package, and the size limits: no function over 60 lines of
# code or cyclomatic complexity 15 (lizard), no C++ function over 8
# parameters (ann_train's fixed signature aside), no Python file of the
# package over 600 lines.
# `bash scripts/lint.sh --fix` rewrites the formatting instead of checking
# it. The stubs are checked against the built modules by the test command
# (mypy's stubtest), which needs them installed.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
venv="${KELVANE_VENV:-$root/.venv}"
export PATH="$venv/bin:$PATH"
cd "$root"

python_paths=(python tests bench examples scripts docs)
mapfile -t cpp_files < <(git ls-files '*.cc' '*.h')

if [[ ${1:-} == --fix ]]; then
  ruff format "${python_paths[@]}"
  ruff check --fix "${python_paths[@]}"
  clang-format -i "${cpp_files[@]}"
  exit 0
fi
ruff format --check --quiet "${python_paths[@]}"
ruff check --quiet "${python_paths[@]}"
clang-format --dry-run -Werror "${cpp_files[@]}"
mypy --no-error-summary
lizard --CCN 15 -T nloc=60 --arguments 8 --warnings_only src
lizard --CCN 15 -T nloc=60 --warnings_only python/kelvane
for file in python/kelvane/*.py; do
  lines=$(wc -l <"$file")
  if ((lines > 600)); then
    echo "$file has $lines lines, more than 600: split it by concern" >&2
    exit 1
  fi
done
