"""How a fit shares its threads: within one native fit, or among
independent fits run at once.

The native trainer splits a fit's rows into segments of at least
SEGMENT_ROWS rows (one thread sums a segment, in an order that keeps the
sums the same whatever the thread count). A fit of fewer rows than that
runs on one thread however many it is given, so the independent fits of a
search (a penalty's folds × candidates, a width's, a committee's
members) run side by side
instead, one thread each, where their rows are few; where they are many,
one after another with every thread. ``plan`` decides which, for every
caller; ``run`` runs the tasks, each with its share, and returns their
results in task order, so a search decides from the same numbers however
its fits were scheduled.

A fit's thread count is the one given (``threads``); none given, the
count joblib's ``parallel_config(n_jobs=...)`` or threadpoolctl's
``threadpool_limits`` set around the fit (the fewest), else every CPU.
A fit inside a task of ``run`` takes that task's share whatever it was
given, so nested work never takes more threads than its parent holds.
"""

from __future__ import annotations

import contextvars
import functools
import sys
import threading
from collections.abc import Callable
from typing import Any, TypeVar

from kelvane import _inputs

T = TypeVar("T")

# Rows a thread of the native trainer sums at least at a time (its
# SegmentRows for networks of up to 1,024 weights).
SEGMENT_ROWS = 1024
# A fit's rows are split among its threads only where each thread gets at
# least this many segments: fewer leave threads idle for part of every
# step (3 segments on 2 threads: one idle a third of the time), where
# independent fits side by side keep every thread busy.
SEGMENTS_PER_THREAD = 4

_task = threading.local()


def threads(given: int | None) -> int:
    """A fit's thread count: its task's share inside ``run``, else the
    count given, else the limit joblib or threadpoolctl set, else every
    CPU this process may use."""
    share = getattr(_task, "share", None)
    if share is not None:
        return int(share)
    if given is not None:
        return int(given)
    limits = [n for n in (_joblib_jobs(), _threadpool_limit()) if n is not None]
    cpus = _inputs.threads(None)
    return max(1, min([cpus, *limits]))


def _joblib_jobs() -> int | None:
    """n_jobs of a joblib ``parallel_config`` in force (negative counts
    from the CPUs as joblib's do), or None. Only where joblib is imported:
    whoever set one has."""
    joblib = sys.modules.get("joblib")
    if joblib is None:
        return None
    try:
        # joblib has no public getter of the active configuration.
        from joblib.parallel import _get_active_backend

        n_jobs = _get_active_backend()[1]["n_jobs"]
    except Exception:  # noqa: BLE001 - another joblib: no limit known
        return None
    if not isinstance(n_jobs, int) or n_jobs == 0:
        return None
    return n_jobs if n_jobs > 0 else max(1, _inputs.threads(None) + 1 + n_jobs)


def _threadpool_limit() -> int | None:
    """The fewest threads threadpoolctl reports for the BLAS and OpenMP
    libraries loaded (what ``threadpool_limits`` sets, and what joblib's
    workers are limited to), or None. Only where threadpoolctl is
    imported: whoever set a limit has."""
    if "threadpoolctl" not in sys.modules:
        return None
    counts = [int(lib["num_threads"]) for lib in _controller().info() if lib.get("num_threads")]
    return min(counts) if counts else None


@functools.cache
def _controller() -> Any:
    """threadpoolctl's view of the libraries loaded: finding them takes
    milliseconds, reading their limits microseconds."""
    import threadpoolctl

    return threadpoolctl.ThreadpoolController()


def plan(tasks: int, rows: int, total: int) -> tuple[int, int]:
    """(tasks run at once, threads each) for ``tasks`` independent fits of
    ``rows`` rows each on ``total`` threads: side by side, one thread each
    (all threads shared out), unless each fit's rows fill every thread
    with SEGMENTS_PER_THREAD segments."""
    if tasks < 2 or total < 2 or rows >= SEGMENTS_PER_THREAD * SEGMENT_ROWS * total:
        return 1, total
    runners = min(tasks, total)
    return runners, total // runners


def run(
    task: Callable[[int], T],
    count: int,
    schedule: tuple[int, int],
    begin: Callable[[int], bool] = lambda i: True,
) -> list[T | None]:
    """task(i) for i in range(count), ``schedule`` (see plan) at a time,
    each with its share of threads (see threads); the results in task
    order, None for tasks never begun.

    Tasks begin in order, on this thread and schedule[0] - 1 others;
    begin(i), asked as task i is due, says whether it begins: once it says
    no, or a task raised, no later task begins. The exception of the
    earliest task that raised is raised once the running tasks end (a
    KeyboardInterrupt here too), so a failure is the same whatever the
    schedule."""
    runners, each = schedule
    state = _Tasks(task, count, begin)
    # Each runner works in a copy of this thread's context, so that a fit's
    # phase clock and display (kelvane._phases) reach the fits it runs.
    others = [
        threading.Thread(
            target=contextvars.copy_context().run, args=(state.serve, each), daemon=True
        )
        for _ in range(runners - 1)
    ]
    for thread in others:
        thread.start()
    try:
        state.serve(each)
    finally:
        for thread in others:
            thread.join()
    return state.outcome()


class _Tasks:
    """The tasks of one ``run``: the next to begin, and what each gave."""

    def __init__(self, task: Callable[[int], Any], count: int, begin: Callable[[int], bool]):
        self.task, self.count, self.begin = task, count, begin
        self.lock = threading.Lock()
        self.next = 0
        self.stopped = False
        self.results: list[Any] = [None] * count
        self.errors: dict[int, BaseException] = {}

    def serve(self, share: int) -> None:
        """Runs the tasks due, one at a time, with ``share`` threads each."""
        before = getattr(_task, "share", None)
        _task.share = share
        try:
            while (i := self._due()) is not None:
                try:
                    self.results[i] = self.task(i)
                except BaseException as error:  # noqa: BLE001 - raised by outcome
                    with self.lock:
                        self.errors[i] = error
                        self.stopped = True
        finally:
            _task.share = before

    def _due(self) -> int | None:
        with self.lock:
            if self.stopped or self.next >= self.count or not self.begin(self.next):
                self.stopped = True
                return None
            self.next += 1
            return self.next - 1

    def outcome(self) -> list[Any]:
        if self.errors:
            raise self.errors[min(self.errors)]
        return self.results
