"""Where a fit's time goes: the seconds of each phase of a fit, and the
display that follows them.

A fit runs in phases (PHASES, in the order they run). ``recording`` makes
a fit's clock current, in a context variable, so that each phase's own
code opens it by name (``phase``) without the clock handed down to it;
without one, ``phase`` costs a lookup. Phases nest, and each second counts
in the innermost phase open, so the seconds sum to the fit's time; OTHER
holds what no phase names (checks, plans, storing the model).

The native trainer's tail after its last step (the weights' covariance
for intervals, the result's assembly) is timed from its records
(``after_steps``) and counted as INTERVALS.
"""

from __future__ import annotations

import time
from collections.abc import Callable, Iterator
from contextlib import AbstractContextManager, contextmanager
from contextvars import ContextVar
from typing import Any, Protocol

from kelvane._deadline import PENALTY_SEARCH, WIDTH_SEARCH

INPUTS = "inputs"
FINAL_FIT = "final fit"
INTERVALS = "intervals"
COMMITTEE = "committee"
ROBUST_REFITS = "robust refits"
OTHER = "other"
PHASES = (
    INPUTS,
    WIDTH_SEARCH,
    PENALTY_SEARCH,
    FINAL_FIT,
    INTERVALS,
    COMMITTEE,
    ROBUST_REFITS,
    OTHER,
)


class Display(AbstractContextManager[Any], Protocol):
    """What follows a fit's phases (kelvane._progress.Progress): entered
    for the fit, told where each phase begins and ends, and asked for the
    callback of each native run."""

    def begin(self, name: str, total: int | None) -> None: ...

    def end(self) -> None: ...

    def new_run(self, budget: int | None) -> Callable[[Any], bool] | None: ...


class Clock:
    """The seconds of each phase of one fit so far, and the display
    (or None) told where each begins and ends."""

    def __init__(self, display: Display | None = None) -> None:
        self.display = display
        self.seconds: dict[str, float] = {}
        self.open = [OTHER]
        self.mark = time.perf_counter()

    def settle(self) -> None:
        """Charges the time since the last change to the innermost phase."""
        now = time.perf_counter()
        top = self.open[-1]
        self.seconds[top] = self.seconds.get(top, 0.0) + now - self.mark
        self.mark = now

    def enter(self, name: str, total: int | None) -> None:
        self.settle()
        self.open.append(name)
        if self.display is not None:
            self.display.begin(name, total)

    def leave(self) -> None:
        self.settle()
        self.open.pop()
        if self.display is not None:
            self.display.end()

    def shift(self, name: str, seconds: float) -> None:
        """Counts ``seconds`` of the innermost phase's time in ``name``
        instead (at most what it holds)."""
        self.settle()
        top = self.open[-1]
        moved = min(max(seconds, 0.0), self.seconds[top])
        self.seconds[top] -= moved
        self.seconds[name] = self.seconds.get(name, 0.0) + moved

    def times(self) -> dict[str, float]:
        """Seconds of each phase that ran, in PHASES' order."""
        self.settle()
        return {p: self.seconds[p] for p in PHASES if p in self.seconds}


_current: ContextVar[Clock | None] = ContextVar("kelvane_phase_clock", default=None)


@contextmanager
def recording(display: Display | None = None) -> Iterator[Clock]:
    """The clock of a fit, current inside; the display (entered for the
    fit's duration) follows its phases."""
    clock = Clock(display)
    token = _current.set(clock)
    try:
        if display is None:
            yield clock
        else:
            with display:
                yield clock
    finally:
        _current.reset(token)


@contextmanager
def phase(name: str, total: int | None = None) -> Iterator[None]:
    """Inside: the phase ``name`` of the current fit, which takes at most
    ``total`` iterations in all (None: none to show)."""
    clock = _current.get()
    if clock is None:
        yield
        return
    clock.enter(name, total)
    try:
        yield
    finally:
        clock.leave()


def run_callback(budget: int | None = None) -> Callable[[Any], bool] | None:
    """The callback of a native run that begins in the current phase
    (None where nothing follows it): a run of ``budget`` iterations at
    most (None: one that goes on from the runs before it in the phase)."""
    clock = _current.get()
    if clock is None or clock.display is None:
        return None
    return clock.display.new_run(budget)


def after_steps(raw: dict[str, Any], seconds: float) -> None:
    """A native run of ``seconds`` gave ``raw``: the time after its last
    record counts as INTERVALS."""
    clock = _current.get()
    if clock is not None and raw["history"]:
        clock.shift(INTERVALS, seconds - raw["history"][-1].seconds)
