#!/usr/bin/env bash
# Builds the CPython interpreters that the wheels are made for, once each,
# into ${KELVANE_PYTHON_CACHE:-$HOME/.cache/kelvane/pythons}/X.Y, from the
# upstream source that Debian's archive carries (python3.13 in trixie,
# python3.14 in forky). apt fetches the source and checks it against the
# archive's signed index before anything of it is unpacked.
#
# They are built here, on Debian 12, on purpose: a module compiled against
# an interpreter links against the glibc of the system it is built on, and
# auditwheel tags the wheel with that floor. Built on Debian 12 (glibc 2.36,
# whose symbols the modules use only up to 2.35) the wheels stay
# manylinux_2_35; built inside trixie (glibc 2.41) they would not install
# on Debian 12 or Ubuntu 22.04.
#
# Usage: scripts/pythons.sh [X.Y...]   (default: 3.13 3.14)
set -euo pipefail

# shellcheck source=python_suites.sh
source "$(dirname "${BASH_SOURCE[0]}")/python_suites.sh"
cache="${KELVANE_PYTHON_CACHE:-$HOME/.cache/kelvane/pythons}"
versions=("$@")
[[ ${#versions[@]} -gt 0 ]] || versions=(3.13 3.14)
# A series no suite carries is refused before apt changes anything, and a
# prefix that CPython's makefiles would split at its spaces.
for version in "${versions[@]}"; do suite_of "$version" >/dev/null; done
[[ $cache != *[[:space:]]* ]] || {
  echo "pythons.sh: CPython does not build into a folder whose path has spaces" \
    "('$cache'): set KELVANE_PYTHON_CACHE to another" >&2
  exit 1
}

build_deps() {  # what the standard library's ssl, venv, pip, sqlite3... need
  [[ $(id -u) -eq 0 ]] || {
    echo "pythons.sh: installing a Python's build dependencies with apt" \
      "needs the superuser" >&2
    exit 1
  }
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    build-essential dpkg-dev libssl-dev zlib1g-dev libffi-dev libbz2-dev \
    liblzma-dev libsqlite3-dev libreadline-dev libncurses-dev libgdbm-dev \
    uuid-dev libexpat1-dev >/dev/null
}

source_of() {  # suite, X.Y: downloads that suite's source of the interpreter
  suite_apt deb-src "$1" update && suite_apt deb-src "$1" source --download-only "python$2"
}

build() {  # X.Y
  local version=$1 prefix="$cache/$1" work suite tarball
  suite=$(suite_of "$version")
  work="$cache/src-$version"
  rm -rf "$work"
  mkdir -p "$work"
  # apt checks each file's hash against the Sources index that the
  # archive's key signs; only the upstream tarball is used (Debian's
  # patches adapt the layout to Debian's own packaging).
  # A mirror may still list files of a suite in development that it has
  # dropped; unstable then has the same series a release or two ahead.
  # Each suite's source index is fetched into the cache (suite_apt): the
  # host's apt sources are left as they are.
  (cd "$work" && { source_of "$suite" "$version" || source_of sid "$version"; }) || {
    echo "pythons.sh: Debian's archive did not give the source of python$version" \
      "($suite, sid); wheel.sh builds against its headers instead" >&2
    return 1
  }
  tarball=("$work"/python"$version"_*.orig.tar.*)
  tar -xf "${tarball[0]}" -C "$work"
  local src
  src=$(find "$work" -maxdepth 1 -type d -name 'Python-*' | head -1)
  (cd "$src" && ./configure -q --prefix="$prefix" --with-ensurepip=install \
    LDFLAGS="-Wl,-rpath,$prefix/lib" &&
    make -s -j "${KELVANE_JOBS:-2}" && make -s altinstall) >"$work/build.log" 2>&1 ||
    {
      tail -40 "$work/build.log" >&2
      return 1
    }
  "$prefix/bin/python$version" -c "import ssl, sqlite3, venv, zlib, bz2, lzma, ctypes, readline"
  rm -rf "$src"
}

for version in "${versions[@]}"; do
  if [[ -x "$cache/$version/bin/python$version" ]]; then
    echo "Python $version: $cache/$version (cached)"
    continue
  fi
  build_deps
  start=$SECONDS
  build "$version"
  echo "Python $version: built in $((SECONDS - start)) s into $cache/$version"
done
