"""time_limit: one deadline for a whole fit, shared by its phases.

A fit runs in phases: the width search (``hidden_layer_sizes="auto"``),
the penalty's cross-validation, the final fit's starts, a committee's
further members and a robust loss's refits. A search gets SHARES of the
time left when it begins, so that the fit it serves always keeps the rest:
the final fit, and what follows it, take all that is left. Where the
deadline cuts a phase, the phase records what it did and what it took
instead (``cut``); the fit's stop reason is then "time_limit" and one
ConvergenceWarning names every cut phase (``settle``).
"""

from __future__ import annotations

import time
import warnings

# The share of the time left that a search may take; the fit after it
# keeps the rest.
WIDTH_SEARCH = "width search"
PENALTY_SEARCH = "penalty search"
SHARES = {WIDTH_SEARCH: 0.3, PENALTY_SEARCH: 0.5}
# What the native trainer is given once no time is left: a limit it has
# passed at once (0 would be none), so that it stops at its first check.
SPENT = 1e-9


def now() -> float:
    """The clock every deadline reads (time.monotonic, the native
    trainer's steady clock)."""
    return time.monotonic()


class Deadline:
    """A fit's end in time (None: no limit), and the phases it cut."""

    def __init__(
        self, limit: float | None, cuts: list[str] | None = None, refuse_useless: bool = False
    ) -> None:
        self.refuse_useless = refuse_useless
        self.limit = None if limit is None else float(limit)
        self.end = None if limit is None else now() + float(limit)
        self.cuts: list[str] = [] if cuts is None else cuts

    def left(self) -> float | None:
        """Seconds left (negative once passed); None without a limit."""
        return None if self.end is None else self.end - now()

    def passed(self) -> bool:
        left = self.left()
        return left is not None and left <= 0

    def affords(self, seconds: float) -> bool:
        """Whether work of these seconds ends before the deadline (and
        some time is left)."""
        left = self.left()
        return left is None or (left > 0 and seconds < left)

    def seconds(self) -> float | None:
        """The native trainer's time_limit for a run that must end by the
        deadline: the time left, SPENT once none is; None without a limit."""
        left = self.left()
        return None if left is None else max(left, SPENT)

    def phase(self, name: str) -> Deadline:
        """The deadline of a search: its SHARES of the time left, its cuts
        recorded with this one's."""
        part = Deadline(None, self.cuts, self.refuse_useless)
        left = self.left()
        if left is not None:
            part.limit = self.limit
            part.end = now() + SHARES[name] * max(left, 0.0)
        return part

    def cut(self, what: str) -> None:
        """Records a phase the deadline cut: ``what`` says after how much
        of it and what the fit took instead."""
        self.cuts.append(what)

    def summary(self) -> str:
        """The cut phases, in the order they ran."""
        return "; ".join(self.cuts)

    def settle(self, reason: str, iterations: int, mse: float, variance: float) -> str:
        """The stop reason of a fit that ended with ``reason`` after
        ``iterations``: "time_limit" where any phase was cut (the final fit
        among them), each cut phase named in a ConvergenceWarning. A cut fit whose
        training error ``mse`` is no lower than the targets' ``variance``
        (or unknown) does no better than predicting their mean: a
        ValueError where this deadline refuses such a model (an
        estimator's, which would otherwise stand as fitted), else the
        warning says so first (kelvane.fit's result carries its reason, and
        its weights are what a fit continued from them needs)."""
        if reason == "time_limit" and not self.cuts:
            self.cut(f"the final fit after {iterations} iterations")
        if not self.cuts:
            return reason
        useless = not mse < variance
        limit = "" if self.limit is None else f"={self.limit:g} s"
        if useless and self.refuse_useless:
            raise ValueError(
                f"time_limit{limit} ended the fit before the model did better than "
                f"predicting the targets' mean (training R² <= 0; it cut "
                f"{self.summary()}): allow more time"
            )
        head = (
            "the model does no better than predicting the targets' mean "
            "(training R² <= 0): allow more time. "
            if useless
            else ""
        )
        # scikit-learn only once a limit cuts: `import kelvane` stays quick.
        from sklearn.exceptions import ConvergenceWarning

        warnings.warn(
            f"{head}time_limit{limit} cut {self.summary()}",
            ConvergenceWarning,
            stacklevel=2,
        )
        return "time_limit"
