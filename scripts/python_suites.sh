# Sourced by scripts/pythons.sh and scripts/wheel_roots.sh: the Debian suite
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
