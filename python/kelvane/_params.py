"""The trainer's parameters: one table of constraints, in scikit-learn's
vocabulary.

``MLPRegressor`` hands the table to scikit-learn as its
``_parameter_constraints``; ``kelvane.fit`` checks its arguments against the
same table and, when one is wrong, raises scikit-learn's own
``InvalidParameterError`` (a ``ValueError``) with scikit-learn's wording.
scikit-learn is imported only then, so that ``import kelvane`` and a
correct ``fit`` stay quick.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from numbers import Integral, Real
from typing import Any

import numpy as np

from kelvane import _core


@dataclass(frozen=True)
class Interval:
    """Numbers of a type between two bounds; closed: "left", "right",
    "both" or "neither" (scikit-learn's Interval)."""

    type: type
    low: float | None
    high: float | None
    closed: str

    def holds(self, value: Any) -> bool:
        if not isinstance(value, self.type):
            return False
        return self._within(value)

    def _within(self, value: Any) -> bool:
        if isinstance(value, Real) and math.isnan(value):
            return False
        if self.low is not None:
            if value < self.low or (value == self.low and self.closed in ("right", "neither")):
                return False
        if self.high is not None:
            if value > self.high or (value == self.high and self.closed in ("left", "neither")):
                return False
        return True


@dataclass(frozen=True)
class Options:
    """One of these strings."""

    values: frozenset[str]

    def holds(self, value: Any) -> bool:
        return isinstance(value, str) and value in self.values


def _holds(constraint: Any, value: Any) -> bool:
    if constraint is None:
        return value is None
    if constraint == "callable":
        return callable(value)
    if constraint == "boolean":
        return isinstance(value, (bool, np.bool_))
    return bool(constraint.holds(value))


LOSSES: tuple[str, ...] = tuple(_core.LOSSES)

# The most random starts a fit takes: the trainer keeps each start's
# outcome, so a count beyond any use (2**40) would only end in an
# allocation failure; hundreds already cost hundreds of fits.
MAX_STARTS = 10_000

# Constraints of the trainer's parameters, shared by kelvane.fit and the
# estimators (which may narrow a few, as scikit-learn's conventions ask).
TRAINER: dict[str, list[Any]] = {
    "max_iter": [Interval(Integral, 0, None, "left")],
    "batch_size": [Options(frozenset({"auto"})), Interval(Integral, 1, None, "left"), None],
    "n_init": [Options(frozenset({"auto"})), Interval(Integral, 1, MAX_STARTS, "both")],
    "threads": [Interval(Integral, 1, _core.max_threads, "both"), None],
    "loss": [Options(frozenset(LOSSES))],
    # The losses square the scale and divide by the square.
    "loss_scale": [Interval(Real, 1e-150, 1e150, "both")],
    "tol": [Interval(Real, 0, None, "left")],
    "n_iter_no_change": [Interval(Integral, 1, None, "left")],
    "relative_tol": ["boolean"],
    "alpha": [Options(frozenset({"auto"})), Interval(Real, 0, None, "left")],
    "time_limit": [Interval(Real, 0, None, "neither"), None],
    "callback": ["callable", None],
    "linear_solver": [Options(frozenset({"auto", "dense", "cg"}))],
    "input_scaling": [Options(frozenset({"auto", "gap", "standard"}))],
}


# The estimators' own parameters (scikit-learn's names) and the trainer's
# they narrow: scikit-learn's estimators take at least one iteration.
ESTIMATOR: dict[str, list[Any]] = {
    "hidden_layer_sizes": [
        Options(frozenset({"auto"})),
        "array-like",
        Interval(Integral, 1, None, "left"),
    ],
    "activation": [Options(frozenset({"tanh"}))],
    "solver": [Options(frozenset({"lm", "ceres"}))],
    "max_iter": [Interval(Integral, 1, None, "left")],
    "random_state": ["random_state"],
    "verbose": ["verbose"],
    "warm_start": ["boolean"],
    "early_stopping": ["boolean"],
    "validation_fraction": [Interval(Real, 0, 1, "left")],
}


def estimator_constraints() -> dict[str, list[Any]]:
    """MLPRegressor's ``_parameter_constraints``: the trainer's (but
    relative_tol: the estimators measure tol on standardised targets) and
    the estimator's own, as scikit-learn's objects."""
    table = {name: c for name, c in TRAINER.items() if name != "relative_tol"}
    table.update(ESTIMATOR)
    return {name: sklearn_constraints(c) for name, c in table.items()}


def check(values: dict[str, Any], caller: str, table: dict[str, list[Any]] | None = None) -> None:
    """Raises scikit-learn's InvalidParameterError for the first value that
    meets none of its constraints."""
    table = TRAINER if table is None else table
    for name, value in values.items():
        if not any(_holds(c, value) for c in table[name]):
            _raise(name, value, table[name], caller)


def _raise(name: str, value: Any, constraints: list[Any], caller: str) -> None:
    from sklearn.utils._param_validation import validate_parameter_constraints

    validate_parameter_constraints(
        {name: sklearn_constraints(constraints)}, {name: value}, caller_name=caller
    )
    # scikit-learn found nothing wrong where this table did.
    raise ValueError(f"The {name!r} parameter of {caller} got {value!r}")


def sklearn_constraints(constraints: list[Any]) -> list[Any]:
    """The same constraints as scikit-learn's objects."""
    from sklearn.utils._param_validation import Interval as SkInterval
    from sklearn.utils._param_validation import StrOptions

    out: list[Any] = []
    for c in constraints:
        if isinstance(c, Interval):
            out.append(SkInterval(c.type, c.low, c.high, closed=c.closed))
        elif isinstance(c, Options):
            out.append(StrOptions(set(c.values)))
        else:
            out.append(c if c != "callable" else callable)
    return out
