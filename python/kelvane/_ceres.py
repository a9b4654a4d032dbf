"""``solver="ceres"``: the estimator trained through Ceres Solver
(``_native_s_gpu_.ann_train``), one start after another from the fast
trainer's seeded initialisation, its progress lines turned into records."""

from __future__ import annotations

import time
from collections.abc import Callable
from types import SimpleNamespace
from typing import Any

import numpy as np

from kelvane import _core, _train
from kelvane._api import fit, predict
from kelvane._deadline import Deadline
from kelvane._settings import Settings


def loss_code(loss: str) -> int:
    """ann_train's code of a loss, from the table the native module
    binds; a loss without one is refused rather than trained as another."""
    try:
        return int(_core.ANN_TRAIN_LOSS_CODES[loss])
    except KeyError:
        raise ValueError(f"solver='ceres' does not support the loss {loss!r}") from None


def train(
    settings: Settings,
    layers: list[int],
    X: np.ndarray,
    y: np.ndarray,
    initial: np.ndarray | None,
    seed: int,
    report: Callable[[Any], bool],
    deadline: Deadline,
) -> tuple[np.ndarray, list[Any], str]:
    """Trains through ann_train, one start after another, by the
    deadline (which it settles: no start begins once it has passed, and a
    start stops at its first progress line past it); the best training
    MSE wins. The weights, the records after the start's, and why the
    winner stopped. A redescending loss starts from a monotone fit
    (Settings.monotone_start) and is refused where it hears too few rows
    (kelvane._train.refuse_unheard)."""
    start = settings.monotone_start() if initial is None else None
    first: list[Any] = []
    if start is not None:
        initial, first, reason, mse = _best_start(start, layers, X, y, None, seed, report, deadline)
        if reason in ("callback", "time_limit"):
            return initial, first, deadline.settle(reason, len(first), mse, float(np.var(y)))
        settings = settings.replace(max_iter=max(int(settings.max_iter) - len(first), 1))
    weights, rest, reason, mse = _best_start(
        settings, layers, X, y, initial, seed, report, deadline
    )
    history = [*first, *rest]
    if start is not None and reason != "callback":
        _train.refuse_unheard(settings, layers, weights, X, y, None)
    return weights, history, deadline.settle(reason, len(history), mse, float(np.var(y)))


def _best_start(
    settings: Settings,
    layers: list[int],
    X: np.ndarray,
    y: np.ndarray,
    initial: np.ndarray | None,
    seed: int,
    report: Callable[[Any], bool],
    deadline: Deadline,
) -> tuple[np.ndarray, list[Any], str, float]:
    """The starts of one loss: the best one's weights, its records after
    the start's, why it stopped and its training MSE."""
    threads = settings.thread_count()
    code = loss_code(settings.loss)
    begin = time.monotonic()
    best = None
    n_init = settings.n_init
    starts = 1 if initial is not None or n_init == "auto" else int(n_init)
    for start in range(starts):
        if start > 0 and deadline.passed():
            deadline.cut(f"the Ceres starts after {start} of {starts}")
            break
        # The start is the fast trainer's seeded initialisation, in raw
        # units.
        w0 = (
            initial
            if initial is not None
            else fit(layers, X, y, random_state=seed + start, max_iter=0, threads=threads).weights
        )
        run = _Start(settings, layers, start, begin, report, deadline)
        weights, history, reason = run.train(X, y, w0, code, threads)
        mse = float(np.mean((predict(layers, weights, X, threads=threads) - y) ** 2))
        if best is None or mse < best[0]:
            best = (mse, weights, history, reason)
        if reason == "time_limit" and start + 1 < starts:
            deadline.cut(f"the Ceres starts during start {start + 1} of {starts}")
        if reason in ("callback", "time_limit"):
            break
    assert best is not None
    # Ceres reports iteration 0 (the start) too.
    mse, weights, history, reason = best
    return weights, history[1:], reason, mse


def _cost(line: str) -> float:
    """The cost (field "f:") of one of ann_train's progress lines."""
    fields = line.split()
    try:
        return float(fields[fields.index("f:") + 1])
    except (ValueError, IndexError):
        return float("nan")


class _Start:
    """One ann_train run; its progress lines become records."""

    def __init__(
        self,
        settings: Settings,
        layers: list[int],
        start: int,
        begin: float,
        report: Callable[[Any], bool],
        deadline: Deadline,
    ) -> None:
        self.settings = settings
        self.deadline = deadline
        self.layers = layers
        self.start = start
        self.begin = begin
        self.report = report
        self.history: list[SimpleNamespace] = []
        self.stopped: list[str] = []
        self.samples = 0

    def progress(self, line: str) -> bool | None:
        cost = _cost(line)
        record = SimpleNamespace(
            iteration=len(self.history) + 1,
            start=self.start,
            loss=cost / self.samples,
            mse=2.0 * cost / self.samples,
            seconds=time.monotonic() - self.begin,
            validation_mse=float("nan"),
            line=line,
        )
        self.history.append(record)
        out_of_time = self.deadline.passed()
        if self.report(record) or out_of_time:
            self.stopped.append("time_limit" if out_of_time else "callback")
            return True
        return None

    def train(
        self, X: np.ndarray, y: np.ndarray, w0: np.ndarray, code: int, threads: int
    ) -> tuple[np.ndarray, list[SimpleNamespace], str]:
        from _native_s_gpu_ import ann_train

        self.samples = len(y)
        max_iter = int(self.settings.max_iter)
        weights, _ = ann_train(
            self.layers,
            np.ascontiguousarray(w0, dtype=np.float64),
            X,
            y,
            code,
            float(self.settings.loss_scale),
            threads,
            max_iter,
            self.progress,
        )
        if self.stopped:
            reason = self.stopped[0]
        else:
            reason = "max_iter" if len(self.history) > max_iter else "tol"
        return weights, self.history, reason
