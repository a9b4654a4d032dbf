#!/usr/bin/env bash
# Formatting and lint checks: ruff for Python, clang-format for C++.
# `bash scripts/lint.sh --fix` rewrites the files instead of checking them.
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
