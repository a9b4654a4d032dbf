#!/usr/bin/env bash
# Installs what building and testing need, and only what is missing:
# the Debian development packages and a project virtual environment (.venv)
# with the Python build and test requirements. Quiet when all is there.
#   --demo  only the Python packages that build kelvane and run its demo
#           (scripts/requirements-demo.txt; the full set includes them).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
venv="${KELVANE_VENV:-$root/.venv}"
set_name=requirements
[[ ${1:-} != --demo ]] || set_name=requirements-demo

# ccache: a compiler cache for the demo's build (scripts/demo.sh).
debs=(ccache libceres-dev libeigen3-dev libfmt-dev libgoogle-glog-dev libgtest-dev libsleef-dev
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

# Installing only when a requirements file changed keeps repeated runs fast
# and off the network. The full set's stamp covers the demo's set too.
stamp_of() {
  cat "$root/scripts/requirements-demo.txt"
  [[ $1 == requirements-demo ]] || cat "$root/scripts/requirements.txt"
}
show_packages() {  # pip's output: a line per package collected
  local line words name n=0 format="  %d: %s\n" newline=""
  if [[ -t 1 ]]; then
    format="\r\033[K  %d: %s"
    newline="\n"
  fi
  while IFS= read -r line; do
    read -ra words <<<"$line"
    # A requirement ("numpy>=2") or a wheel's path: the name alone.
    name="${words[1]:-}"
    case ${words[0]:-} in
      Processing) name="${name##*/}" && name="${name%%-*}" ;&
      Collecting) printf "$format" $((++n)) "${name%%[<>=!~;[]*}" ;;
      Installing) printf "%b  installing them\n" "$newline" ;;
    esac
  done
}
current() { [[ -f $venv/.$1.stamp ]] && cmp -s <(stamp_of "$1") "$venv/.$1.stamp"; }
if ! current requirements && ! current "$set_name"; then
  echo "setup: installing Python packages ($set_name.txt) into $venv"
  # One line per package as pip collects it (in place on a terminal); the
  # whole output only when pip fails.
  log="$(mktemp)"
  # No byte-compiling of every installed module: the runs compile the
  # fraction they import, once.
  if ! "$venv/bin/python" -m pip install --disable-pip-version-check --no-compile \
    -r "$root/scripts/$set_name.txt" 2>&1 | tee "$log" | show_packages; then
    cat "$log" >&2
    rm -f "$log"
    exit 1
  fi
  rm -f "$log"
  stamp_of "$set_name" >"$venv/.$set_name.stamp"
fi

# The project's distribution was once called native-s-gpu; its record would
# claim the files the kelvane distribution now installs.
if "$venv/bin/python" -m pip show -q native-s-gpu >/dev/null 2>&1; then
  "$venv/bin/python" -m pip uninstall -q -y native-s-gpu >/dev/null
fi
