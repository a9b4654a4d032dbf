# Sourced by scripts/wheel.sh (which sets root and cache): builds the wheel
# of a CPython that has no interpreter here, from that Python's headers
# alone. It is the fallback for a Python whose source Debian's mirror does
# not serve (3.14 today) while its binary packages are there: the headers
# come from the suite's libpythonX.Y-dev, the compiler is this host's, as
# for every other wheel, so the wheel's glibc floor is the same.

# shellcheck source=python_suites.sh
source "$root/scripts/python_suites.sh"

python_headers() {  # X.Y -> prints a folder of that Python's headers
  local version=$1 suite dir="$cache/headers-$1" multiarch
  suite=$(suite_of "$version")
  multiarch=$(gcc -print-multiarch)
  if [[ ! -f $dir/python$version/patchlevel.h ]]; then
    rm -rf "$dir"
    mkdir -p "$dir/deb"
    suite_apt deb "$suite" update
    # apt checks the package against the suite's signed index; dpkg-deb
    # only unpacks it (no maintainer script runs).
    (cd "$dir/deb" && suite_apt deb "$suite" download "libpython$version-dev")
    dpkg-deb -x "$dir"/deb/*.deb "$dir/deb"
    mv "$dir/deb/usr/include/python$version" "$dir/"
    # Debian's pyconfig.h only includes the multiarch one that the
    # interpreter was built with: that one takes its place.
    cp "$dir/deb/usr/include/$multiarch/python$version/pyconfig.h" "$dir/python$version/"
    rm -rf "$dir/deb"
  fi
  grep -Eq "define PY_VERSION[[:space:]]+\"$version\." "$dir/python$version/patchlevel.h" || {
    echo "wheel.sh: $dir holds no headers of Python $version" >&2
    return 1
  }
  # The cpXY tag promises the default build: with the GIL, without debug.
  if grep -Eq '^#define (Py_GIL_DISABLED|Py_DEBUG)\b' "$dir/python$version/pyconfig.h"; then
    echo "wheel.sh: $dir holds headers of a free-threaded or debug Python" >&2
    return 1
  fi
  echo "$dir/python$version"
}

cmake_defines() {  # pip's build settings -> CMake's -D options, on one line
  local arg
  for arg; do
    arg=${arg#-C}
    case $arg in
    "") ;;
    cmake.define.*) printf -- '-D%s ' "${arg#cmake.define.}" ;;
    *)
      echo "wheel.sh: the build against headers takes no setting $arg" >&2
      return 1
      ;;
    esac
  done
}

pack_wheel() {  # folder, tag, out folder: zips folder as a wheel with RECORD
  python - "$@" <<'PY'
import base64, hashlib, pathlib, sys, zipfile

tree, tag, out = pathlib.Path(sys.argv[1]), sys.argv[2], pathlib.Path(sys.argv[3])
info = next(tree.glob("*.dist-info"))
wheel = (info / "WHEEL").read_text()
(info / "WHEEL").write_text(wheel.split("Tag:")[0] + f"Tag: {tag}\n")
files = sorted(p for p in tree.rglob("*") if p.is_file() and p.name != "RECORD")
rows = []
for path in files:
    digest = base64.urlsafe_b64encode(hashlib.sha256(path.read_bytes()).digest())
    name = path.relative_to(tree).as_posix()
    rows.append(f"{name},sha256={digest.rstrip(b'=').decode()},{path.stat().st_size}")
(info / "RECORD").write_text("\n".join([*rows, f"{info.name}/RECORD,,"]) + "\n")
with zipfile.ZipFile(out / f"{info.name[: -len('.dist-info')]}-{tag}.whl", "w",
                     zipfile.ZIP_DEFLATED) as z:
    for path in [*files, info / "RECORD"]:
        z.write(path, path.relative_to(tree).as_posix())
PY
}

headers_wheel() {  # X.Y, raw wheel folder, pip's build settings...
  local version=$1 raw=$2 build="$root/build/wheel-$1-headers" include settings defines tree
  shift 2
  include=$(python_headers "$version")
  settings=$(cmake_defines "$@")
  read -r -a defines <<<"$settings"
  command -v ccache >/dev/null && defines+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  local cp="cp${version/./}"
  # A set CMAKE_SYSTEM_NAME marks the build as one for another system: CMake
  # and pybind11 then run no interpreter and take the headers and
  # Python_SOABI as given. pybind11 is the project environment's. SKBUILD
  # as scikit-build-core sets it for a wheel.
  cmake -S "$root" -B "$build" -G Ninja -Wno-deprecated --no-warn-unused-cli \
    -DCMAKE_BUILD_TYPE=Release \
    -DSKBUILD=2 -DSKBUILD_STATE=wheel \
    -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR="$(uname -m)" \
    -DPYBIND11_USE_CROSSCOMPILING=ON -Dpybind11_DIR="$(python -m pybind11 --cmakedir)" \
    -DPython_INCLUDE_DIR="$include" \
    -DPython_SOABI="cpython-${version/./}-$(gcc -print-multiarch)" \
    "${defines[@]}" >"$build.log" || {
    tail -20 "$build.log" >&2
    return 1
  }
  cmake --build "$build" -j "${KELVANE_JOBS:-2}" >>"$build.log" || {
    tail -20 "$build.log" >&2
    return 1
  }
  # The wheel holds what scikit-build-core would put in it: CMake's install,
  # the package's files that git does not ignore, and the backend's metadata.
  tree="$build/wheel"
  rm -rf "$tree" "$raw"
  mkdir -p "$tree" "$raw"
  cmake --install "$build" --prefix "$tree" --strip >/dev/null
  (cd "$root/python" && git ls-files -co --exclude-standard kelvane |
    xargs cp --parents -t "$tree")
  (cd "$root" && python -c 'import sys
from scikit_build_core.build import prepare_metadata_for_build_wheel as metadata
metadata(sys.argv[1])' "$tree") >/dev/null
  pack_wheel "$tree" "$cp-$cp-linux_$(uname -m)" "$raw"
}
