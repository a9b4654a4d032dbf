#!/usr/bin/env bash
# Builds the documentation into build/docs/html: the API reference from the
# docstrings, the user guide, and the gallery, whose examples run during the
# build. Warnings are errors, and the Markdown files' links are checked too.
# Installs what is missing and the package first; `--installed` uses the
# package already installed in the environment.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
venv="${KELVANE_VENV:-$root/.venv}"
if [[ ${1:-} != --installed ]]; then
  bash "$root/scripts/setup.sh"
  "$venv/bin/python" -m pip install -q --disable-pip-version-check --no-build-isolation "$root"
fi
export PATH="$venv/bin:$PATH"

# A clean build each time, so that every example runs against this build of
# the package and no page survives from an earlier one.
rm -rf "$root/build/docs" "$root/docs/auto_examples" "$root/docs/sg_execution_times.rst"
cd "$root"
MPLBACKEND=Agg python -m sphinx -W --keep-going -q -b html \
  -d build/docs/doctrees docs build/docs/html
# The Markdown files' relative links (Sphinx has checked the pages' own).
python scripts/check_links.py
echo "docs: build/docs/html/index.html"
