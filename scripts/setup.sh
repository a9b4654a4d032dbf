#!/usr/bin/env bash
# Installs what building and testing need, and only what is missing:
# the Debian development packages and a project virtual environment (.venv)
# with the Python build and test requirements. Quiet when all is there.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
venv="${KELVANE_VENV:-$root/.venv}"

debs=(libceres-dev libeigen3-dev libfmt-dev libgoogle-glog-dev libgtest-dev libsleef-dev
      valgrind)
missing=()
for pkg in "${debs[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ $status == "install ok installed" ]] || missing+=("$pkg")
done
if ((${#missing[@]})); then
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  echo "setup: installing Debian packages: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi

if [[ ! -x $venv/bin/python ]]; then
  echo "setup: creating $venv"
  python3 -m venv "$venv"
fi

# Installing only when the requirements file changed keeps repeated runs fast
# and off the network.
req="$root/scripts/requirements.txt"
stamp="$venv/.requirements.stamp"
if [[ ! -f $stamp ]] || ! cmp -s "$req" "$stamp"; then
  echo "setup: installing Python packages into $venv"
  # No byte-compiling of every installed module: the runs compile the
  # fraction they import, once.
  "$venv/bin/python" -m pip install -q --disable-pip-version-check --no-compile -r "$req"
  cp "$req" "$stamp"
fi

# The project's distribution was once called native-s-gpu; its record would
# claim the files the kelvane distribution now installs.
if "$venv/bin/python" -m pip show -q native-s-gpu >/dev/null 2>&1; then
  "$venv/bin/python" -m pip uninstall -q -y native-s-gpu >/dev/null
fi
