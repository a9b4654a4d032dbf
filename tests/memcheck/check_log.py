"""Reads a memcheck log and fails on any error or definite leak that
involves the module's own code: frames of its functions (the kelvane
namespace, the modules' init functions) or of its object files (the
extension modules). Words of a path do not count: a clone in a folder named
kelvane puts that word in every frame of its virtual environment."""

import re
import sys

OURS = re.compile(
    r"\bkelvane::"
    r"|\b(?:PyInit_|pybind11_init_)(?:_core|_native_s_gpu_)\b"
    r"|\(in [^()]*/(?:kelvane/_core|_native_s_gpu_)\.cpython-[^/()]*\.so\)"
)
ERROR = re.compile(
    r"Invalid (read|write|free)|uninitialised|Mismatched free|"
    r"overlap|definitely lost"
)


def records(text):
    """Groups the log's lines into records separated by blank lines."""
    current = []
    for line in text.splitlines():
        body = re.sub(r"^==\d+== ?", "", line)
        if body.strip():
            current.append(body)
        elif current:
            yield "\n".join(current)
            current = []
    if current:
        yield "\n".join(current)


def main(path):
    with open(path) as f:
        text = f.read()
    bad = [r for r in records(text) if ERROR.search(r) and OURS.search(r)]
    for record in bad:
        print(record, end="\n\n")
    summary = [l for l in text.splitlines() if "ERROR SUMMARY" in l or "definitely lost:" in l]
    print("\n".join(summary))
    print(f"memcheck: {len(bad)} record(s) in the module's own code")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
