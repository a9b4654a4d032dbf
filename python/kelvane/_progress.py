"""What a fit shows while and after it runs: the progress bar or lines
(``verbose``) and the loss curve's plot."""

from __future__ import annotations

import threading
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

from kelvane import _layout
from kelvane._deadline import PENALTY_SEARCH, WIDTH_SEARCH
from kelvane._phases import FINAL_FIT

# Phases whose quick fits only choose (a width, a penalty): shown, but not
# passed to the user's callback, which hears the fits whose weights make the
# model (a cap on its records' iterations caps the final fit, as max_iter
# does, and a stop there leaves no search half done).
SEARCHES = frozenset({PENALTY_SEARCH, WIDTH_SEARCH})


def r2(mse: float, variance: float) -> float:
    """R² of predictions with this mean squared error on targets of this
    (population) variance, or equally from the sums of squared residuals and
    deviations; targets without spread score 1 only when hit."""
    if variance > 0:
        return 1.0 - mse / variance
    return float(mse == 0.0)


class PhaseRecord:
    """An iteration's record as the user's callback receives it: every
    attribute of the trainer's record (a kelvane.IterationRecord), and
    ``phase``, the phase of the fit it belongs to (kelvane._phases)."""

    __slots__ = ("record", "phase")

    def __init__(self, record: Any, phase: str) -> None:
        self.record = record
        self.phase = phase

    def __getattr__(self, name: str) -> Any:
        if name in PhaseRecord.__slots__:
            raise AttributeError(name)
        return getattr(self.record, name)

    def __repr__(self) -> str:
        return f"{self.record!r}"[:-1] + f", phase={self.phase!r})"


@dataclass
class _Frame:
    """A phase on the display: its bar (opened at its first record), the
    iterations it takes at most (None: unknown), those of the runs before
    the current one, and the current run's furthest and most."""

    name: str
    total: int | None
    bar: Any = None
    done: int = 0
    furthest: int = 0
    budget: int | None = None

    def position(self) -> int:
        ran = self.furthest if self.budget is None else min(self.furthest, self.budget)
        return self.done + ran


class Progress:
    """verbose=1: a tqdm bar per phase of the fit, named after it;
    verbose=2: a line per iteration, naming its phase. ``report`` is the
    trainer's per-record callback, which also calls the user's with the
    record and its phase (a PhaseRecord) outside the SEARCHES; once that
    returned True, every later run stops at once. Entered, the display is open (and ``report``
    is returned); ``begin`` and ``end`` bracket a phase (kelvane._phases),
    ``new_run`` each native run in it."""

    def __init__(
        self,
        verbose: int,
        total: int,
        validation_variance: float | None,
        callback: Callable[[Any], Any] | None = None,
    ) -> None:
        self.verbose = int(verbose)
        self.variance = validation_variance
        self.callback = callback
        self.stopped = False
        # Fits run side by side (kelvane._parallel) report from their own
        # threads: one record at a time reaches the display and the callback.
        self.lock = threading.Lock()
        # Records outside any phase: a stream's batch, a fit's own.
        self.frames = [_Frame(FINAL_FIT, total)]

    @property
    def active(self) -> bool:
        """Whether records are shown or passed on at all."""
        return self.verbose > 0 or self.callback is not None

    def __enter__(self) -> Callable[[Any], bool]:
        return self.report

    def __exit__(self, *exc: object) -> None:
        while len(self.frames) > 1:
            self.end()
        self._close(self.frames[0])

    def begin(self, name: str, total: int | None) -> None:
        self.frames.append(_Frame(name, total))

    def end(self) -> None:
        self._close(self.frames.pop())

    def new_run(self, budget: int | None) -> Callable[[Any], bool] | None:
        """The callback of a native run that begins in the current phase,
        of ``budget`` iterations at most (None: it goes on from the runs
        before it); None where nothing is shown or passed on."""
        with self.lock:
            frame = self.frames[-1]
            frame.done = frame.position() if frame.budget is None else frame.done + frame.budget
            frame.furthest, frame.budget = 0, budget
        return self.report if self.active else None

    def report(self, record: Any) -> bool:
        with self.lock:
            if self.stopped:
                return True
            self.update(record)
            name = self.frames[-1].name
            if self.callback is not None and name not in SEARCHES:
                self.stopped = bool(self.callback(PhaseRecord(record, name)))
            return self.stopped

    def _close(self, frame: _Frame) -> None:
        if frame.bar is not None:
            # Ended before its most: the bar ends full where it stopped.
            frame.bar.total = max(frame.position(), 1)
            frame.bar.update(frame.bar.total - frame.bar.n)
            frame.bar.close()
            frame.bar = None

    def update(self, record: Any) -> None:
        if self.verbose <= 0 or record.iteration == 0:
            return
        score = None
        if self.variance is not None:
            score = r2(record.validation_mse, self.variance)
        frame = self.frames[-1]
        if self.verbose == 1:
            self._advance(frame, record, score)
        else:
            line = (
                f"{frame.name}: Iteration {record.iteration}, start {record.start}, "
                f"loss = {record.loss:.8g}, mse = {record.mse:.8g}"
            )
            if score is not None:
                line += f", validation score = {score:.6f}"
            print(line, flush=True)

    def _advance(self, frame: _Frame, record: Any, score: float | None) -> None:
        if frame.bar is None:
            from tqdm.auto import tqdm

            frame.bar = tqdm(total=frame.total, desc=frame.name, unit="it", leave=True)
        # Concurrent starts advance together: the bar follows the furthest
        # one.
        frame.furthest = max(frame.furthest, record.iteration)
        frame.bar.update(frame.position() - frame.bar.n)
        postfix = {"mse": f"{record.mse:.3g}"}
        if score is not None:
            postfix["val_r2"] = f"{score:.4f}"
        frame.bar.set_postfix(postfix, refresh=False)


def plot_loss_curve(
    loss_curve: list[float], validation_scores: list[float] | None, title: str, ax: Any = None
) -> Any:
    """The training loss (log scale) and, if given, the validation R² on a
    second axis, with a legend of both; on ``ax`` or a new figure."""
    import matplotlib.pyplot as plt
    import numpy as np

    if ax is None:
        _, ax = plt.subplots()
    iterations = np.arange(1, len(loss_curve) + 1)
    ax.semilogy(iterations, loss_curve, label="training loss")
    ax.set_xlabel("iteration")
    ax.set_ylabel("loss")
    if validation_scores:
        twin = ax.twinx()
        twin.plot(iterations, validation_scores, color="C1", label="validation R²")
        twin.set_ylabel("validation R²")
        lines = ax.get_lines() + twin.get_lines()
        ax.legend(lines, [line.get_label() for line in lines], loc="center right")
    else:
        ax.legend(loc="upper right")
    ax.set_title(title)
    return ax


def announce(verbose: int, plan: Any, layers: list[int], num_samples: float, outputs: int) -> None:
    """With verbose, which linear solver the steps take and their
    predicted cost."""
    if not verbose:
        return
    kind = "dense Cholesky" if plan.linear_solver == "dense" else "matrix-free conjugate gradients"
    print(
        f"kelvane: {_layout.count(layers, outputs)} weights, "
        f"{num_samples:g} samples: "
        f"{kind} steps, about {plan.seconds:.2g} s each",
        flush=True,
    )
