#!/usr/bin/env bash
# Tests each wheel where a user of its Python would install it: a clean root
# of the Debian whose python3 is that Python (bookworm 3.11, trixie 3.13,
# forky 3.14), made by debootstrap --variant=minbase with python3-venv from
# that suite's archive, and kept in ${KELVANE_ROOT_CACHE:-$HOME/.cache/kelvane/roots}.
#
#   scripts/wheel_roots.sh make X.Y...   makes the roots that are missing
#   scripts/wheel_roots.sh test X.Y...   installs dist/'s cpXY wheel into a
#                                        fresh venv of the root and runs
#                                        tests/wheel/root_check.py there
#
# pip inside a root does not reach the package index: the host downloads
# the wheel's dependencies for that Python (pip download --python-version)
# into a folder that pip in the root installs from (--no-index). The check
# also loads a model file that the project's environment (3.11) saves here.
# Needs root (debootstrap, chroot, mount).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=python_suites.sh
source "$root/scripts/python_suites.sh"
roots="${KELVANE_ROOT_CACHE:-$HOME/.cache/kelvane/roots}"
venv="${KELVANE_VENV:-$root/.venv}"
mirror=http://deb.debian.org/debian

make_root() {  # X.Y
  local suite dir script=()
  suite=$(suite_of "$1")
  dir="$roots/$suite"
  [[ -x $dir/usr/bin/python3 ]] && return 0
  # This host's debootstrap may predate the suite: the unstable one's
  # script serves any suite still in development.
  [[ -f /usr/share/debootstrap/scripts/$suite ]] || script=(/usr/share/debootstrap/scripts/sid)
  rm -rf "$dir.partial"
  mkdir -p "$roots"
  debootstrap --variant=minbase --include=python3,python3-venv \
    "$suite" "$dir.partial" "$mirror" "${script[@]}" >"$roots/$suite.log" 2>&1 ||
    {
      tail -20 "$roots/$suite.log" >&2
      return 1
    }
  mv "$dir.partial" "$dir"
}

missing=77 # what a test reads as "skip"

wheel_of() {  # X.Y -> the wheel in dist/ built for it
  local found=("$root"/dist/kelvane-*-cp"${1/./}"-cp"${1/./}"-manylinux_*.whl)
  [[ -f ${found[0]} ]] || {
    echo "no wheel for Python $1 in $root/dist (bash scripts/wheel.sh $1)" >&2
    exit $missing
  }
  echo "${found[0]}"
}

test_root() {  # X.Y
  local version=$1 suite dir wheel work
  suite=$(suite_of "$version")
  dir="$roots/$suite"
  [[ -x $dir/usr/bin/python3 ]] || {
    echo "no $suite root in $roots (bash scripts/wheel_roots.sh make $version)" >&2
    exit $missing
  }
  wheel=$(wheel_of "$version") || exit $missing
  work="$dir/tmp/kelvane-check"
  rm -rf "$work"
  mkdir -p "$work/wheels"
  "$venv/bin/python" -m pip download -q --disable-pip-version-check \
    --python-version "$version" --only-binary=:all: -d "$work/wheels" "$wheel"
  cp "$root/tests/wheel/root_check.py" "$work/"
  # A model saved under the project's Python, with its predictions there.
  "$venv/bin/python" "$root/tests/wheel/root_check.py" --save "$work"
  local status=0
  # The root's /proc is mounted for this check alone, and unmounted however
  # it ends; one mounted by someone else is left as it is.
  if ! mountpoint -q "$dir/proc"; then
    mount -t proc proc "$dir/proc"
    mounted=$dir/proc
  fi
  # The root sees none of this host's settings (pip's among them).
  env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    chroot "$dir" /bin/sh -euc '
    cd /tmp/kelvane-check
    python3 -m venv venv
    venv/bin/python -m pip install -q --disable-pip-version-check --no-index \
      --find-links wheels kelvane
    venv/bin/python root_check.py' || status=$?
  if [[ -n $mounted ]]; then
    umount "$mounted"
    mounted=""
  fi
  rm -rf "$work"
  return $status
}

mounted=""  # a /proc this run mounted and has not yet unmounted
trap '[[ -z $mounted ]] || umount "$mounted"' EXIT
command=${1:?usage: wheel_roots.sh make|test X.Y...}
shift
if [[ $(id -u) -ne 0 ]]; then
  echo "making or entering a root (debootstrap, chroot) needs the superuser" >&2
  exit $missing
fi
for version in "$@"; do
  case $command in
  make) make_root "$version" ;;
  test) test_root "$version" ;;
  *)
    echo "unknown command $command (make or test)" >&2
    exit 2
    ;;
  esac
done
