"""Reads a memcheck log and fails on any error or definite leak that
involves the module's own code (frames of _native_s_gpu_ or kelvane)."""

import re
import sys

OURS = re.compile(r"_native_s_gpu_|kelvane|/src/(ann|common|python|sys_info)/")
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
