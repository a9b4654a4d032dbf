#!/usr/bin/env bash
# Builds the distributions into dist/: the source distribution
# kelvane-<version>.tar.gz and a self-contained binary wheel
# kelvane-<version>-cp311-cp311-manylinux_<glibc>_x86_64.whl. auditwheel
# copies every shared library the modules need that the manylinux policy
# does not promise (SLEEF for kelvane; Ceres and its dependencies for
# _native_s_gpu_) into the wheel, so that it installs with no compiler and no
# system package. Installs what is missing first (scripts/setup.sh).
#
# The CMake build folder, build/wheel, is kept between runs, so a rebuild
# compiles only what changed. Arguments are passed on to pip as build
# settings (the test command adds -C cmake.define.KELVANE_BUILD_TESTS=ON to
# build the C++ tests in the same folder).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
venv="${KELVANE_VENV:-$root/.venv}"
export PATH="$venv/bin:$PATH"
dist="$root/dist"
raw="$root/build/wheel-raw"
rm -rf "$raw" "$dist"/kelvane-*
mkdir -p "$dist"

python -m build --sdist --no-isolation --outdir "$dist" "$root" >/dev/null
python -m pip wheel -q --disable-pip-version-check --no-build-isolation \
  --no-deps -w "$raw" -C build-dir="$root/build/wheel" "$@" "$root"
# The most widely installable manylinux tag that the modules' symbol
# versions allow.
auditwheel repair --plat auto -w "$dist" "$raw"/kelvane-*.whl
rm -rf "$raw"
auditwheel show "$dist"/kelvane-*.whl
ls -l "$dist"
