"""The one training path behind ``kelvane.fit``, the estimator's ``fit``
and ``partial_fit``: data checked into a ``Problem``, the settings'
policies decided into a ``Plan``, then one native run."""

from __future__ import annotations

import time
from dataclasses import dataclass
from typing import Any

import numpy as np

from kelvane import _alpha, _committee, _core, _inputs, _moments
from kelvane._settings import (
    CROSS_VALIDATED,
    EVIDENCE,
    HELD_OUT,
    Plan,
    Settings,
    Shape,
)


@dataclass(frozen=True)
class Problem:
    """A fit's data as the trainer reads them: the layer list, inputs,
    targets, sample weights (as frequencies, see _moments.frequencies),
    held-out data (inputs, targets and their sample weights) and initial
    weights, each None when not given. Rows of weight 0 are dropped, as if
    never given."""

    layers: list[int]
    x: np.ndarray
    y: np.ndarray
    sample_weight: np.ndarray | None
    validation: tuple[np.ndarray, np.ndarray, np.ndarray | None] | None
    weights: np.ndarray | None

    @classmethod
    def of(
        cls,
        layers: Any,
        inputs: Any,
        targets: Any,
        sample_weight: Any = None,
        validation_data: Any = None,
        weights: Any = None,
    ) -> Problem:
        """Checked and converted; ValueError (MemoryError for sizes no
        machine holds) names what is wrong."""
        sizes = _inputs.layers(layers)
        x, y, sw = _without_weightless_rows(*_inputs.data(inputs, targets, sample_weight, sizes[0]))
        m = _inputs.n_outputs(y)
        count = _inputs.allocatable(sizes, m)
        w0 = _inputs.initial(weights, count)
        held = _inputs.validation(validation_data, sizes[0], m)
        return cls(sizes, x, y, _moments.frequencies(sw), held, w0)

    @property
    def num_outputs(self) -> int:
        return _inputs.n_outputs(self.y)

    def shape(self) -> Shape:
        total = len(self.y) if self.sample_weight is None else float(self.sample_weight.sum())
        return Shape(
            self.layers,
            self.num_outputs,
            len(self.y),
            total,
            warm=self.weights is not None,
            validating=self.validation is not None,
        )


def _without_weightless_rows(
    x: np.ndarray, y: np.ndarray, sw: np.ndarray | None
) -> tuple[np.ndarray, np.ndarray, np.ndarray | None]:
    """The rows of positive weight (all of them, unweighted): a row of
    weight 0 plays no part in any split, fold or sum."""
    if sw is None or (sw > 0).all():
        return x, y, sw
    kept = sw > 0
    if not kept.any():
        raise ValueError("sample weights are all zero")
    return (
        np.ascontiguousarray(x[kept]),
        np.ascontiguousarray(y[kept]),
        np.ascontiguousarray(sw[kept]),
    )


def plan(
    settings: Settings, problem: Problem, *, incremental: bool = False, committee: bool = False
) -> Plan:
    """The policies for this problem (see Settings.plan)."""
    return settings.plan(problem.shape(), incremental=incremental, committee=committee)


def run(
    plan: Plan, problem: Problem, seed: int, scaling: Any = None, stream: Any = None
) -> dict[str, Any]:
    """Trains as planned: the fields of a FitResult. scaling: the
    standardisation to train under (a stream's), or None: from the data.
    stream: a stream's batch, (alpha, prior): its penalty (None: the
    evidence on the batch, a stream's first under alpha="auto") and the
    prior the batches before it give (see kelvane._stream), or None."""
    settings = plan.settings
    x, y, sw, held = problem.x, problem.y, problem.sample_weight, problem.validation
    if plan.penalty == HELD_OUT:
        x, y, sw, held = _alpha.held_out(x, y, sw, seed, problem.layers[0])
        settings = settings.replace(alpha=_alpha.HELD_OUT_ALPHA)
    elif plan.penalty == CROSS_VALIDATED:
        # The folds step as the final fit will: the evidence differs
        # between dense and matrix-free steps (see _alpha.candidates).
        folds = plan.requested.replace(linear_solver=plan.linear_solver)
        candidates = cross_validated_candidates(plan, problem.shape())
        chosen = _cross_validated_alpha(folds, problem, seed, candidates)
        settings = settings.replace(alpha=chosen)

    def train(settings: Settings, **changes: Any) -> dict[str, Any]:
        options = settings.options(problem.layers, problem.num_outputs, seed)
        if stream is not None and stream[0] is not None:
            options.alpha, options.auto_alpha = stream[0], False
        for name, value in changes.items():
            setattr(options, name, value)
        return _core.train(
            options,
            x,
            y,
            validation=held,
            weights=problem.weights,
            callback=settings.callback,
            sample_weights=sw,
            scaling=scaling,
            prior=None if stream is None else stream[1],
        )

    began = time.monotonic()
    raw = train(settings)
    if _checks_outliers(plan, problem, scaling):
        raw = _without_outliers_followed(train, settings, raw, problem, began)
    del raw["starts"]
    raw["layers"] = problem.layers
    left = None if settings.time_limit is None else settings.time_limit - (time.monotonic() - began)
    members = 1
    if plan.members > 1 and (left is None or left > 0):
        members = _committee.members_worth(raw, y, sw, plan.members)
    if members > 1:
        raw.update(_averaged(train, settings, members, raw, problem.layers, x, y, sw, left))
    return raw


def _averaged(
    train: Any,
    settings: Settings,
    members: int,
    raw: dict[str, Any],
    layers: list[int],
    x: np.ndarray,
    y: np.ndarray,
    sw: np.ndarray | None,
    left: float | None,
) -> dict[str, Any]:
    """More starts, averaged with the first one's fit ``raw`` into one
    network (see kelvane._committee), within the time ``left``."""
    more = train(
        settings,
        num_starts=members - 1,
        first_start=1,
        keep_starts=True,
        time_limit=0.0 if left is None else left,
    )
    starts = [raw, *more["starts"]]
    return _committee.combined(layers, starts, x, y, sw, settings.thread_count())


def _checks_outliers(plan: Plan, problem: Problem, scaling: Any) -> bool:
    """A robust loss under the evidence's penalty on a whole fit: checked
    for outliers followed (see kelvane._alpha.follows_outliers)."""
    return (
        plan.settings.loss != "squared_error"
        and plan.penalty == EVIDENCE
        and plan.requested.alpha == "auto"
        and scaling is None
        and problem.weights is None
        and problem.validation is None
    )


def _without_outliers_followed(
    train: Any,
    settings: Settings,
    raw: dict[str, Any],
    problem: Problem,
    started: float,
) -> dict[str, Any]:
    """raw, or where it follows a few outliers, a fit under fixed
    penalties from the robust noise level (kelvane._alpha.ROBUST_PENALTIES)
    that does not; a ValueError where none is found. A fit the callback
    stopped stands as it is; a time limit (from ``started``, a
    time.monotonic()) covers every fit."""
    x, y = problem.x, problem.y.reshape(len(problem.y), -1)
    limit = settings.time_limit
    deadline = None if limit is None else started + float(limit)
    threads = settings.thread_count()

    def fitted(raw: dict[str, Any]) -> np.ndarray:
        values = _core.predict(problem.layers, raw["weights"], x, threads, y.shape[1])
        return np.asarray(values).reshape(y.shape)

    values = fitted(raw)
    for multiple in (*_alpha.ROBUST_PENALTIES, None):
        if raw["reason"] == "callback" or not _alpha.follows_outliers(values, x, y):
            return raw
        if multiple is None:
            break
        curvature = _mean_curvature_weight(problem, settings, raw["weights"])
        alpha = _alpha.robust_penalty(multiple, y - values, y, problem.sample_weight, curvature)
        left = None if deadline is None else max(deadline - time.monotonic(), 1e-3)
        raw = train(settings.replace(alpha=alpha, time_limit=left))
        values = fitted(raw)
    raise ValueError(
        f"the {settings.loss} fit follows a few outlying targets, predicting far off "
        "around them, even under a strong penalty; use fewer hidden units, a larger "
        "alpha, or a loss that ignores far outliers (cauchy, arctan, tukey)"
    )


def _mean_curvature_weight(problem: Problem, settings: Settings, weights: np.ndarray) -> float:
    """The loss's mean curvature weight ρ' over the rows (weighted) and
    outputs at the fit of these weights, as the trainer weighs them (1 for
    squares)."""
    inputs, outputs = problem.layers[0], problem.num_outputs
    identity = _core.standard_scaling(
        [0.0] * inputs, [1.0] * inputs, [0.0] * outputs, [1.0] * outputs
    )
    rows = _core.Partition(
        problem.layers,
        problem.x,
        problem.y,
        identity,
        settings.loss,
        settings.loss_scale,
        settings.thread_count(),
        problem.sample_weight,
    )
    slope = rows.cost(weights)[-1]
    total = problem.shape().total_weight * outputs
    return float(slope / total) if total > 0 else 1.0


def cross_validated_candidates(plan: Plan, shape: Shape) -> tuple[Any, ...]:
    """The penalties a cross-validated fit of this plan and shape weighs
    (see _alpha.candidates)."""
    return _alpha.candidates(plan.linear_solver == "cg", shape.overparametrised)


def _cross_validated_alpha(
    settings: Settings, problem: Problem, seed: int, options: tuple[Any, ...]
) -> Any:
    """The penalty for scarce data: K-fold cross-validation among the
    evidence and fixed values (see kelvane._alpha); the folds' fits are
    silent and take one start each."""
    train, score = fold_fits(settings, problem.layers, problem.num_outputs, seed)
    limit = settings.time_limit
    deadline = None if limit is None else time.monotonic() + float(limit)
    return _alpha.choose(
        train, score, problem.x, problem.y, problem.sample_weight, seed, deadline, options
    )


def fold_fits(settings: Settings, layers: list[int], outputs: int, seed: int) -> tuple[Any, Any]:
    """train(x, y, sample_weight, alpha, time_limit), a silent quick fit
    (kelvane._alpha.quick) of these settings under one penalty candidate,
    and score(result, x, y, sample_weight), its error on other rows: what
    kelvane._alpha.choose takes."""
    threads = settings.thread_count()

    def train(xf: np.ndarray, yf: np.ndarray, swf: Any, alpha: Any, left: Any) -> Any:
        fold = _alpha.quick(settings, alpha=alpha, time_limit=left)
        return _core.train(fold.options(layers, outputs, seed), xf, yf, sample_weights=swf)

    def score(raw: Any, xf: np.ndarray, yf: np.ndarray, swf: Any) -> float:
        return _alpha.held_out_error(layers, raw["weights"], xf, yf, swf, threads)

    return train, score
