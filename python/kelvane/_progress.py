"""What a fit shows while and after it runs: the progress bar or lines
(``verbose``) and the loss curve's plot."""

from __future__ import annotations

from collections.abc import Callable
from typing import Any


def r2(mse: float, variance: float) -> float:
    """R² of predictions with this mean squared error on targets of this
    (population) variance, or equally from the sums of squared residuals and
    deviations; targets without spread score 1 only when hit."""
    if variance > 0:
        return 1.0 - mse / variance
    return float(mse == 0.0)


class Progress:
    """verbose=1: a tqdm bar; verbose=2: a line per iteration. ``report``
    is the trainer's per-record callback, which also calls the user's;
    entered, the display is open (and ``report`` is returned)."""

    def __init__(
        self,
        verbose: int,
        total: int,
        validation_variance: float | None,
        callback: Callable[[Any], Any] | None = None,
    ) -> None:
        self.verbose = int(verbose)
        self.total = total
        self.variance = validation_variance
        self.callback = callback
        self.bar: Any = None
        self.position = 0

    def __enter__(self) -> Callable[[Any], bool]:
        if self.verbose == 1:
            from tqdm.auto import tqdm

            self.bar = tqdm(total=self.total, desc="kelvane", unit="it", leave=True)
        return self.report

    def report(self, record: Any) -> bool:
        self.update(record)
        return bool(self.callback(record)) if self.callback else False

    def __exit__(self, *exc: object) -> None:
        if self.bar is not None:
            # Stopped before max_iter: the bar ends full at the last
            # iteration.
            self.bar.total = max(self.position, 1)
            self.bar.close()

    def update(self, record: Any) -> None:
        if self.verbose <= 0 or record.iteration == 0:
            return
        score = None
        if self.variance is not None:
            score = r2(record.validation_mse, self.variance)
        if self.bar is not None:
            # Concurrent starts advance together: the bar follows the
            # furthest one.
            if record.iteration > self.position:
                self.bar.update(record.iteration - self.position)
                self.position = record.iteration
            postfix = {"mse": f"{record.mse:.3g}"}
            if score is not None:
                postfix["val_r2"] = f"{score:.4f}"
            self.bar.set_postfix(postfix, refresh=False)
        else:
            line = (
                f"Iteration {record.iteration}, start {record.start}, "
                f"loss = {record.loss:.8g}, mse = {record.mse:.8g}"
            )
            if score is not None:
                line += f", validation score = {score:.6f}"
            print(line, flush=True)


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
    from kelvane._api import num_parameters

    kind = "dense Cholesky" if plan.linear_solver == "dense" else "matrix-free conjugate gradients"
    print(
        f"kelvane: {num_parameters(layers, outputs)} weights, "
        f"{num_samples:g} samples: "
        f"{kind} steps, about {plan.seconds:.2g} s each",
        flush=True,
    )
