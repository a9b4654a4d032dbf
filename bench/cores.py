"""Both cores: a default fit on one thread against two, side by side.

For each table (bench/tables.py's preparation, its first 75/25 split), the
defaults (``MLPRegressor(random_state=0)``) fit with threads=1 and threads=2
in alternation, --repeats times each, in one process: the median wall
seconds of each, their ratio (one thread's over two's), the CPU seconds
per wall second (how much of the second core a fit used), the held-out R²,
and whether the repeats of each thread count gave the same weights, and the
two counts the same as each other. The machine may be shared: the load
averages are recorded with the run, and alternating keeps both sides under
the same load. Where other work takes the second core, no wall clock shows
what two cores give; so each fit's CPU seconds are counted too, and those
of every task that kelvane._parallel ran side by side, on the thread that
ran it: "projected" is one thread's CPU seconds over two threads' with the
side-by-side tasks counted as their schedule's longest runner (tasks taken
in order by whichever runner is free first), what an idle machine gives
for them. Threads the native trainer runs itself (a fit's rows split among
them, a committee's members side by side) count as if one after another:
where those carry the gain (the larger tables), "projected" is a floor.

    python bench/cores.py                       # mpg, Hitters, CPS1985, NMES1988, deliveries
    python bench/cores.py --tables mpg --repeats 5
    python bench/cores.py --out cores_before    # with another build on PYTHONPATH

Writes results/cores.json (or results/<--out>.json).
"""

from __future__ import annotations

import argparse
import resource
import statistics
import time
import warnings

import numpy as np
import tables as T

from common import table, write_result

DEFAULT_TABLES = "mpg,Hitters,CPS1985,NMES1988,deliveries"


def _cpu() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


# CPU seconds that tasks run side by side saved, per fit (see _counted).
_SAVED = [0.0]


def _makespan(seconds, runners):
    """The longest runner's total when tasks go in order to whichever
    runner is free first."""
    loads = [0.0] * runners
    for s in seconds:
        loads[loads.index(min(loads))] += s
    return max(loads)


def _counted():
    """kelvane._parallel.run, counting each task's CPU seconds on its own
    thread and adding what its schedule saves to _SAVED."""
    try:
        from kelvane import _parallel
    except ImportError:  # a build before it: nothing runs side by side
        return
    real = _parallel.run

    def run(task, count, schedule, begin=lambda i: True):
        seconds = [0.0] * count

        def timed(i):
            start = time.thread_time()
            try:
                return task(i)
            finally:
                seconds[i] = time.thread_time() - start

        out = real(timed, count, schedule, begin)
        if schedule[0] > 1:
            _SAVED[0] += sum(seconds) - _makespan(seconds, schedule[0])
        return out

    _parallel.run = run


def _fit(X, y, threads):
    import kelvane

    model = kelvane.MLPRegressor(random_state=0, threads=threads)
    _SAVED[0] = 0.0
    wall, cpu = time.perf_counter(), _cpu()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model.fit(X, y)
    wall, cpu = time.perf_counter() - wall, _cpu() - cpu
    return model, wall, cpu, cpu - _SAVED[0]


def measure(table_, repeats):
    from sklearn.model_selection import train_test_split

    X, y = table_.load()
    Xtr, Xte, ytr, yte = train_test_split(X, y, test_size=0.25, random_state=0)
    prep = T._preprocess(X, False).fit(Xtr)
    Xtr, Xte = prep.transform(Xtr), prep.transform(Xte)
    runs = {1: [], 2: []}
    for _ in range(repeats):
        for threads in (1, 2):
            model, wall, cpu, critical = _fit(Xtr, ytr, threads)
            runs[threads].append(
                {
                    "seconds": wall,
                    "cpu_seconds": cpu,
                    "critical_cpu_seconds": critical,
                    "cpu_per_wall": cpu / wall,
                    "r2": T.r2(yte, model.predict(Xte)),
                    "weights": np.asarray(model.weights_),
                }
            )
    first = runs[1][0]["weights"]
    same = {
        t: all(np.array_equal(r["weights"], runs[t][0]["weights"]) for r in runs[t]) for t in runs
    }
    across = runs[2][0]["weights"].shape == first.shape and np.array_equal(
        runs[2][0]["weights"], first
    )
    for t in runs:
        for r in runs[t]:
            del r["weights"]
    median = {t: statistics.median(r["seconds"] for r in runs[t]) for t in runs}
    cpu1 = statistics.median(r["cpu_seconds"] for r in runs[1])
    critical2 = statistics.median(r["critical_cpu_seconds"] for r in runs[2])
    return {
        "table": table_.name,
        "rows": int(Xtr.shape[0]),
        "columns": int(Xtr.shape[1]),
        "runs": {str(t): v for t, v in runs.items()},
        "median_seconds": {str(t): m for t, m in median.items()},
        "ratio": median[1] / median[2],
        "projected_ratio": cpu1 / critical2,
        "repeats_identical": {str(t): v for t, v in same.items()},
        "threads_identical": bool(across),
    }


def markdown(results, repeats):
    rows = [
        [
            r["table"],
            f"{r['rows']:,} × {r['columns']}",
            f"{r['median_seconds']['1']:.2f}",
            f"{r['median_seconds']['2']:.2f}",
            f"{r['ratio']:.2f}",
            f"{r['projected_ratio']:.2f}",
            f"{statistics.median(x['cpu_per_wall'] for x in r['runs']['1']):.2f}",
            f"{statistics.median(x['cpu_per_wall'] for x in r['runs']['2']):.2f}",
            f"{r['runs']['1'][0]['r2']:.3f}",
            f"{r['runs']['2'][0]['r2']:.3f}",
            "yes" if all(r["repeats_identical"].values()) else "no",
            "yes" if r["threads_identical"] else "no",
        ]
        for r in results
    ]
    header = [
        "table",
        "training rows × columns",
        "1 thread s",
        "2 threads s",
        "ratio",
        "projected",
        "CPU/wall 1",
        "CPU/wall 2",
        "R² 1",
        "R² 2",
        "repeats identical",
        "1 = 2 threads",
    ]
    return (
        "## Both cores: defaults on one thread against two\n\n"
        f"Median of {repeats} fits each, alternating, first 75/25 split; ratio = one "
        "thread's seconds over two's; projected = one thread's CPU seconds over two "
        "threads' with the tasks run side by side counted as their longest runner "
        "(an idle machine's ratio, where other work takes the second core).\n\n"
        + table(header, rows)
    )


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tables", default=DEFAULT_TABLES)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--out", default="cores")
    args = parser.parse_args()
    wanted = args.tables.split(",")
    chosen = [t for t in T.TABLES if t.name.split()[0] in wanted]
    _counted()
    results = []
    for t in chosen:
        results.append(measure(t, args.repeats))
        print(results[-1]["table"], results[-1]["median_seconds"], flush=True)
    write_result(args.out, markdown(results, args.repeats), results)


if __name__ == "__main__":
    main()
