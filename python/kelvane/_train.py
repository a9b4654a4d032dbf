"""The one training path behind ``kelvane.fit``, the estimator's ``fit``
and ``partial_fit``: data checked into a ``Problem``, the settings'
policies decided into a ``Plan``, then one native run."""

from __future__ import annotations

import time
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import numpy as np

from kelvane import (
    _alpha,
    _committee,
    _core,
    _covariance,
    _deadline,
    _inputs,
    _moments,
    _parallel,
    _phases,
)
from kelvane._deadline import Deadline
from kelvane._settings import (
    CROSS_VALIDATED,
    CURVATURE,
    EVIDENCE,
    HEARD_SHARE,
    HELD_OUT,
    REDESCENDING,
    TUKEY_C,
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
    plan: Plan,
    problem: Problem,
    seed: int,
    scaling: Any = None,
    stream: Any = None,
    deadline: Deadline | None = None,
) -> dict[str, Any]:
    """Trains as planned: the fields of a FitResult. scaling: the
    standardisation to train under (a stream's), or None: from the data.
    stream: a stream's batch, (alpha, prior): its penalty (None: the
    evidence on the batch, a stream's first under alpha="auto") and the
    prior the batches before it give (see kelvane._stream), or None.
    deadline: the fit's (one from the settings' time_limit where None),
    which every phase here shares; the fit settles it (see
    kelvane._deadline)."""
    settings = plan.settings
    if deadline is None:
        deadline = Deadline(settings.time_limit)
    x, y, sw, held = problem.x, problem.y, problem.sample_weight, problem.validation
    start = None  # the penalty path's fit at the chosen penalty
    if plan.penalty == HELD_OUT:
        x, y, sw, held = _alpha.held_out(x, y, sw, seed, problem.layers[0])
        settings = settings.replace(alpha=_alpha.HELD_OUT_ALPHA)
    elif plan.penalty == CROSS_VALIDATED:
        # The folds step as the final fit will: the evidence differs
        # between dense and matrix-free steps (see _alpha.candidates).
        folds = plan.requested.replace(linear_solver=plan.linear_solver)
        candidates = cross_validated_candidates(plan, problem.shape())
        search = deadline.phase(_deadline.PENALTY_SEARCH)
        most = _alpha.FOLDS * len(candidates) * _alpha.fold_iterations(settings)
        with _phases.phase(_deadline.PENALTY_SEARCH, most):
            chosen = _cross_validated_alpha(folds, problem, seed, candidates, search)
        settings = settings.replace(alpha=chosen)
    elif plan.penalty == CURVATURE:
        search = deadline.phase(_deadline.PENALTY_SEARCH)
        candidates = cross_validated_candidates(plan, problem.shape())
        most = len(candidates) * _alpha.fold_iterations(settings)
        with _phases.phase(_deadline.PENALTY_SEARCH, most):
            chosen, start = _alpha.path(*path_fits(plan, problem, seed), search, candidates)
        settings = settings.replace(alpha=chosen)

    def trained(
        settings: Settings, weights: Any = problem.weights, **changes: Any
    ) -> dict[str, Any]:
        options = settings.replace(time_limit=deadline.seconds()).options(
            problem.layers, problem.num_outputs, seed
        )
        if stream is not None and stream[0] is not None:
            options.alpha, options.auto_alpha = stream[0], False
        if stream is not None and stream[1] is not None:
            options.set_prior(*stream[1])
        for name, value in changes.items():
            setattr(options, name, value)
        _phases.run_callback()
        began = time.perf_counter()
        raw = _covariance.converted(
            _core.train(
                options,
                x,
                y,
                validation=held,
                weights=weights,
                callback=settings.callback,
                sample_weights=sw,
                scaling=scaling,
            )
        )
        if not options.keep_starts:
            # Kept starts may end after the winner's last record.
            _phases.after_steps(raw, time.perf_counter() - began)
        return raw

    def train(settings: Settings, **changes: Any) -> dict[str, Any]:
        if plan.graduated and not changes:
            return _from_monotone_start(trained, settings)
        return trained(settings, **changes)

    with _phases.phase(_phases.FINAL_FIT, settings.max_iter):
        raw = train(settings) if start is None else trained(settings, start["weights"])
    if _checks_outliers(plan, problem, scaling):
        most = settings.max_iter * len(_alpha.ROBUST_PENALTIES)
        with _phases.phase(_phases.ROBUST_REFITS, most):
            raw = _without_outliers_followed(train, settings, raw, problem, deadline)
    if settings.loss in REDESCENDING and raw["reason"] not in ("callback", "time_limit"):
        refuse_unheard(settings, problem.layers, raw["weights"], x, y, sw)
    del raw["starts"]
    raw["layers"] = problem.layers
    members = 1
    if plan.members > 1 and raw["reason"] != "callback":
        members = _committee.members_worth(raw, y, sw, plan.members)
    if members > 1:
        # The members train concurrently: the bar follows the furthest.
        with _phases.phase(_phases.COMMITTEE, settings.max_iter):
            raw.update(_averaged(train, settings, members, raw, problem.layers, x, y, sw, deadline))
    reason = deadline.settle(
        raw["reason"], raw["n_iter"], raw["mse"], _moments.weighted_variance(y, sw)
    )
    if reason != raw["reason"]:
        raw.update(reason=reason, message=f"time limit reached: it cut {deadline.summary()}")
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
    deadline: Deadline,
) -> dict[str, Any]:
    """More starts, averaged with the first one's fit ``raw`` into one
    network (see kelvane._committee), by the deadline: none where the time
    left would not train one as long as the first took, and those it cuts
    are left out (none: raw's fields)."""
    seconds = raw["history"][-1].seconds if raw["history"] else 0.0
    if not deadline.affords(seconds):
        deadline.cut(
            f"the committee before its {members - 1} more member(s) (the first "
            f"fit alone: it took {seconds:.2g} s)"
        )
        return {}
    more = _members(train, settings, members - 1, len(y), deadline)
    done = [s for s in more if s["reason"] not in ("time_limit", "callback")]
    # The callback's stop ends every member at once: none it cut is
    # averaged, and the fit says who stopped it.
    stopped = any(s["reason"] == "callback" for s in more)
    if len(done) < members - 1 and not stopped:
        deadline.cut(
            f"the committee's members ({1 + len(done)} of {members} trained "
            "to their end, and only those averaged)"
        )
    fields = (
        _committee.combined(layers, [raw, *done], x, y, sw, settings.thread_count()) if done else {}
    )
    if stopped:
        message = f"the callback stopped the committee: {1 + len(done)} of {members} averaged"
        fields = {**fields, "reason": "callback", "message": message}
    return fields


def _members(
    train: Any, settings: Settings, count: int, rows: int, deadline: Deadline
) -> list[dict[str, Any]]:
    """The trained starts 1 to count, side by side where their rows are few
    (the native trainer runs them so, and hands their records to the
    callback on this thread), else one after another with every thread,
    none begun once the deadline has passed (see kelvane._parallel)."""
    schedule = _parallel.plan(count, rows, settings.thread_count())
    if schedule[0] > 1 or count == 1:
        return list(train(settings, num_starts=count, first_start=1, keep_starts=True)["starts"])
    starts = _parallel.run(
        lambda k: train(settings, num_starts=1, first_start=1 + k, keep_starts=True)["starts"][0],
        count,
        schedule,
        begin=lambda k: not deadline.passed(),
    )
    return [s for s in starts if s is not None]


def _from_monotone_start(
    trained: Callable[..., dict[str, Any]], settings: Settings
) -> dict[str, Any]:
    """A fit of a redescending loss from the weights of a monotone one
    (Settings.monotone_start), the two sharing max_iter and the fit's
    deadline; its history holds both, in order. A start the callback or
    the deadline stopped stands."""
    first = trained(settings.monotone_start())
    if first["reason"] in ("callback", "time_limit"):
        return first
    rest = int(settings.max_iter) - int(first["n_iter"])
    raw = trained(settings.replace(max_iter=max(rest, 1)), first["weights"])
    raw["history"] = [*first["history"], *raw["history"]]
    raw["n_iter"] = int(first["n_iter"]) + int(raw["n_iter"])
    return raw


def refuse_unheard(
    settings: Settings,
    layers: list[int],
    weights: np.ndarray,
    x: np.ndarray,
    y: np.ndarray,
    sw: np.ndarray | None,
) -> None:
    """ValueError where a redescending fit hears fewer than HEARD_SHARE of
    its rows (their residuals within Settings.reach): it then rests on a
    few of them, or none (a constant), and says nothing of the rest."""
    y = y.reshape(len(y), -1)
    values = _core.predict(layers, weights, x, settings.thread_count(), y.shape[1])
    residuals = np.abs(y - np.asarray(values).reshape(y.shape))
    frequency = np.ones(len(y)) if sw is None else np.asarray(sw, dtype=float)
    frequency = np.repeat(frequency, y.shape[1])
    flat = residuals.ravel()
    heard = float(frequency[flat < settings.reach()].sum() / frequency.sum())
    if heard >= HEARD_SHARE:
        return
    spread = 1.4826 * _weighted_median(flat, frequency)
    raise ValueError(
        f"the {settings.loss} fit at loss_scale={settings.loss_scale:.3g} hears only "
        f"{heard:.0%} of the rows (their residuals within its reach of "
        f"{settings.reach():.3g}); the rest, whose residuals' robust spread is "
        f"{spread:.3g}, pull on nothing, so the fit says nothing of them: set "
        f"loss_scale to about {settings.scale_reaching(TUKEY_C * spread):.3g} (reaching "
        f"{TUKEY_C} robust deviations) or use the huber or cauchy loss"
    )


def _weighted_median(values: np.ndarray, weights: np.ndarray) -> float:
    order = np.argsort(values)
    cumulative = np.cumsum(weights[order])
    return float(values[order][np.searchsorted(cumulative, 0.5 * cumulative[-1])])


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
    deadline: Deadline,
) -> dict[str, Any]:
    """raw, or where it follows a few outliers, a fit under fixed
    penalties from the robust noise level (kelvane._alpha.ROBUST_PENALTIES)
    that does not; a ValueError where none is found. A fit the callback or
    the deadline stopped stands as it is (a cut one named as such); every
    refit ends by the fit's deadline."""
    x, y = problem.x, problem.y.reshape(len(problem.y), -1)
    threads = settings.thread_count()

    def fitted(raw: dict[str, Any]) -> np.ndarray:
        values = _core.predict(problem.layers, raw["weights"], x, threads, y.shape[1])
        return np.asarray(values).reshape(y.shape)

    values = fitted(raw)
    for multiple in (*_alpha.ROBUST_PENALTIES, None):
        if raw["reason"] in ("callback", "time_limit") or not _alpha.follows_outliers(values, x, y):
            return raw
        if multiple is None:
            break
        curvature = _mean_curvature_weight(problem, settings, raw["weights"])
        alpha = _alpha.robust_penalty(multiple, y - values, y, problem.sample_weight, curvature)
        raw = train(settings.replace(alpha=alpha))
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
    settings: Settings,
    problem: Problem,
    seed: int,
    options: tuple[Any, ...],
    deadline: Deadline,
) -> Any:
    """The penalty for scarce data: K-fold cross-validation among the
    evidence and fixed values (see kelvane._alpha) by the deadline; the
    folds' fits are silent and take one start each."""
    train, score = fold_fits(settings, problem.layers, problem.num_outputs, seed)
    x, y, sw = problem.x, problem.y, problem.sample_weight
    return _alpha.choose(
        train, score, x, y, sw, seed, deadline, options, threads=settings.thread_count()
    )


def fold_fits(settings: Settings, layers: list[int], outputs: int, seed: int) -> tuple[Any, Any]:
    """train(x, y, sample_weight, alpha, time_limit), a silent quick fit
    (kelvane._alpha.quick) of these settings under one penalty candidate,
    and score(result, x, y, sample_weight), its error on other rows: what
    kelvane._alpha.choose takes; each on the threads of the task it runs
    in (see kelvane._parallel)."""

    def train(xf: np.ndarray, yf: np.ndarray, swf: Any, alpha: Any, left: Any) -> Any:
        options = _alpha.quick(settings, alpha=alpha, time_limit=left).options(
            layers, outputs, seed
        )
        # Scored by its weights alone: no intervals to compute.
        options.uncertainty = False
        report = _phases.run_callback(options.max_iterations)
        return _core.train(options, xf, yf, sample_weights=swf, callback=report)

    def score(raw: Any, xf: np.ndarray, yf: np.ndarray, swf: Any) -> float:
        threads = settings.thread_count()
        return _alpha.held_out_error(layers, raw["weights"], xf, yf, swf, threads)

    return train, score


def path_fits(plan: Plan, problem: Problem, seed: int) -> tuple[Any, Any]:
    """train(alpha, weights, time_limit), a silent quick fit
    (kelvane._alpha.quick) under one penalty candidate from these weights
    (None: the seed's first start) on all rows but a seeded PATH_HELD_OUT
    share of them, and score(result): its error on those held-out rows and
    the parameters the data determine: what kelvane._alpha.path takes. The
    final fit goes on from the chosen one's weights over all rows."""
    settings = plan.requested.replace(linear_solver=plan.linear_solver)
    layers, outputs = problem.layers, problem.num_outputs
    x, y, sw, (hx, hy, hsw) = _alpha.held_out(
        problem.x, problem.y, problem.sample_weight, seed, layers[0], _alpha.PATH_HELD_OUT
    )

    def train(alpha: Any, weights: Any, left: Any) -> Any:
        options = _alpha.quick(settings, alpha=alpha, time_limit=left).options(
            layers, outputs, seed
        )
        # Scored by its weights and the count of parameters determined
        # (for a tie): no intervals to compute.
        options.uncertainty = False
        options.count_parameters = True
        report = _phases.run_callback(options.max_iterations)
        return _core.train(options, x, y, weights=weights, sample_weights=sw, callback=report)

    def score(raw: Any) -> tuple[float, float]:
        threads = settings.thread_count()
        error = _alpha.held_out_error(layers, raw["weights"], hx, hy, hsw, threads)
        return error, float(raw["effective_parameters"])

    return train, score
