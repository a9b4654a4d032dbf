# Sourced by scripts/pythons.sh, wheel_headers.sh and wheel_roots.sh: the Debian suite
# whose python3 is CPython X.Y. Its archive carries that interpreter's source,
# and a clean root of it is where a user of that Python installs the wheel.
# (No suite of Debian's archive carries Python 3.12: trixie moved from 3.12
# to 3.13 before its release.)
suite_of() {  # X.Y
  case $1 in
  3.11) echo bookworm ;;
  3.13) echo trixie ;;
  3.14) echo forky ;;
  *)
    echo "no Debian suite has Python $1 as its python3" >&2
    return 1
    ;;
  esac
}

suite_apt() {  # deb|deb-src, suite, apt-get arguments...: apt with that suite's index only
  local type=$1 suite=$2 dir="$cache/apt-$2-$1"
  shift 2
  mkdir -p "$dir/lists/partial" "$dir/cache/archives/partial"
  echo "$type [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg]" \
    "http://deb.debian.org/debian $suite main" >"$dir/sources.list"
  # Its own lists and cache: the host's sources and packages stay as they
  # are. The lists are under root's home, which apt's _apt user cannot enter.
  apt-get -qq -o "Dir::Etc::SourceList=$dir/sources.list" \
    -o Dir::Etc::SourceParts=/nonexistent -o "Dir::State::Lists=$dir/lists" \
    -o "Dir::Cache=$dir/cache" -o APT::Sandbox::User=root "$@"
}
