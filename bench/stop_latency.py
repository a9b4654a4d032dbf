"""How soon a stop takes effect, and what small mini-batch steps cost.

- Ctrl-C (SIGINT sent 1 s into the fit) and ``time_limit=1``: seconds from
  the stop until ``kelvane.fit`` returns, on layers (4, 32) with full-batch
  steps over 2x10^6 samples and with ``batch_size=1`` over 8x10^4 samples
  (one iteration is about 5 s and one pass over 80 s here);
- seconds per mini-batch step (one start under a fixed penalty) for batch
  sizes 1 to 1024 on 1 and 2 threads.

Each case runs in a fresh interpreter. ``--compare DIR`` runs the stop cases
also against another build of the package (a build directory holding
``kelvane/``), side by side. Writes results/stop_latency.md.
"""

import argparse
import json
import os
import subprocess
import sys

from common import table, write_result

CASE = r"""
import json, os, signal, sys, threading, time
import numpy as np
import kelvane
case, n, batch = sys.argv[1], int(sys.argv[2]), sys.argv[3]
batch = None if batch == "none" else int(batch)
rng = np.random.default_rng(0)
x = rng.uniform(-1, 1, (n, 4))
y = np.sin(x @ np.arange(1.0, 5.0))
kwargs = dict(batch_size=batch, max_iter=10**6, tol=0, random_state=0, threads=2)
start = time.perf_counter()
if case == "sigint":
    # A shell may start background jobs with SIGINT ignored.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    threading.Timer(1.0, os.kill, (os.getpid(), signal.SIGINT)).start()
    try:
        kelvane.fit([4, 32], x, y, **kwargs)
        stopped = None
    except KeyboardInterrupt:
        stopped = time.perf_counter() - start
else:
    result = kelvane.fit([4, 32], x, y, time_limit=1.0, **kwargs)
    stopped = time.perf_counter() - start
print(json.dumps({"after_stop": None if stopped is None else stopped - 1.0}))
"""

STEP = r"""
import json, sys, time
import numpy as np
import kelvane
batch, threads = int(sys.argv[1]), int(sys.argv[2])
n = max(2000, 4 * batch)
rng = np.random.default_rng(0)
x = rng.uniform(-1, 1, (n, 4))
y = np.sin(x @ np.arange(1.0, 5.0))
kelvane.fit([4, 32], x[:100], y[:100], max_iter=1, threads=threads)  # warm up
start = time.perf_counter()
# One start under a fixed penalty: the defaults' choices (screened starts,
# the penalty's cross-validation on scarce data) are fixed costs, not steps.
kelvane.fit([4, 32], x, y, batch_size=batch, max_iter=1, tol=0, random_state=0,
            threads=threads, n_init=1, alpha=0.0)
seconds = time.perf_counter() - start
print(json.dumps({"per_step": seconds / -(-n // batch)}))
"""


def run(script, args, path=None):
    """The case's JSON answer; None when it ran past 300 s."""
    env = dict(os.environ)
    if path:
        env["PYTHONPATH"] = path
    try:
        out = subprocess.run(
            [sys.executable, "-c", script, *map(str, args)],
            capture_output=True,
            text=True,
            env=env,
            timeout=300,
            cwd="/",
        )
    except subprocess.TimeoutExpired:
        return None
    if out.returncode != 0:
        raise RuntimeError(out.stderr)
    return json.loads(out.stdout.strip().splitlines()[-1])


def stop_rows(builds, raw):
    rows = []
    for label, n, batch in (
        ("full batch, 2x10^6 samples", 2_000_000, "none"),
        ("batch_size=1, 8x10^4 samples", 80_000, 1),
    ):
        for case, name in (("sigint", "Ctrl-C"), ("time_limit", "time_limit=1")):
            cells = []
            for path in builds.values():
                answer = run(CASE, [case, n, batch], path)
                raw.append({"data": label, "stop": case, "build": path, "answer": answer})
                cells.append(
                    "not stopped after 300 s" if answer is None else f"{answer['after_stop']:.3f} s"
                )
            rows.append([label, name, *cells])
    return rows


def step_rows(raw):
    rows = []
    for batch in (1, 16, 128, 1024):
        cells = [run(STEP, [batch, threads])["per_step"] * 1e3 for threads in (1, 2)]
        raw.append({"batch_size": batch, "ms_per_step": dict(zip((1, 2), cells))})
        rows.append([batch, *(f"{c:.3f} ms" for c in cells), f"{cells[1] / cells[0]:.2f}"])
    return rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--compare", help="build directory of another version")
    args = parser.parse_args()
    builds = {"this build": None}
    stops, steps = [], []
    if args.compare:
        builds = {"before": args.compare, **builds}
    text = [
        "## Stop latency: from the stop to `kelvane.fit` returning",
        "",
        "Layers (4, 32), 2 threads; the stop comes 1 s into the fit.",
        "",
        table(["data", "stop", *builds], stop_rows(builds, stops)),
        "",
        "## Mini-batch steps: seconds per step, layers (4, 32)",
        "",
        table(["batch_size", "1 thread", "2 threads", "2 / 1"], step_rows(steps)),
    ]
    write_result("stop_latency", "\n".join(text), {"stops": stops, "steps": steps})


if __name__ == "__main__":
    main()
