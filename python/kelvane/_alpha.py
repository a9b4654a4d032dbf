"""alpha="auto": the penalty chosen from the data.

The evidence framework (the native trainer's ``auto_alpha``: MacKay's
re-estimation of one penalty per input and per layer, Foresee and Hagan's
pairing with Levenberg-Marquardt) costs almost nothing beyond the steps and
is as good as a tuned penalty where data are plentiful for the network. On
scarce data (fewer than ``SCARCE`` samples per weight) it still lets a
network fit noise, so there the penalty is chosen among the evidence and
a few fixed values, as RidgeCV chooses its own, whatever the width (so that
a wider network is held back as a narrower one is): on CURVATURE_ROWS rows
or more by the error on PATH_HELD_OUT of the rows of each candidate's fit
on the others, the candidates run as a warm-started path from whose
chosen fit the final one goes on over all rows (see path); on fewer by
K-fold cross-validation. The fits of the path and of the folds are silent, take
one start each and at most FOLD_ITERATIONS iterations. The evidence is no
candidate for networks of more weights than samples (see candidates). Where data are not scarce,
networks large enough for matrix-free steps (where the evidence can only
approximate the effective number of parameters) hold out HELD_OUT share of
the samples instead and train with a moderate penalty, keeping the weights
of the best validation error (early stopping).

With a robust loss (whose outliers would dominate the folds' squared
errors), with held-out validation data or a warm start, and on a Dask
cluster, the evidence alone chooses.

A robust loss with linear tails ("huber", "soft_l1") bounds each outlier's
pull but still rewards reaching it, and the evidence follows the weights it
takes: a network may end up following a few outliers with a unit that
reaches for them, predicting far off around them. Such a fit is found by
its value at those rows standing apart from its values at their
neighbours (``follows_outliers``), and trained again under fixed penalties
of ROBUST_PENALTIES times the noise level the median absolute residual
gives, weighed by the loss's curvature (``robust_penalty``); one that still
follows them is refused.
See bench/RESULTS.md for the measurements behind both choices.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

import numpy as np

from kelvane import _committee, _core, _deadline, _parallel
from kelvane._deadline import Deadline

# Samples per weight below which the evidence alone overfits.
SCARCE = 15
CANDIDATES: tuple[Any, ...] = ("evidence", 100.0, 10.0, 1.0)
FOLDS = 5
# A fixed penalty is chosen over the evidence (the first candidate) only
# where its folds' error is lower by more than this share: on a few hundred
# rows the folds' errors of close candidates differ by chance, and the
# evidence, which adapts each input's penalty, is the better bet in a tie.
MARGIN = 0.03
# Iterations of a fold's fit at most, whatever max_iter: enough for a fixed
# penalty to converge, and the same choice for a longer final fit.
FOLD_ITERATIONS = 50
# Training rows (their total weight) from which the candidates are scored
# along one warm-started path (see path) rather than by K-fold refits.
# Below it, on the tables of bench/tables.py, one split's held-out rows are
# too few to tell close candidates apart, and the folds are cheap.
CURVATURE_ROWS = 1000
# The share of the rows the path holds out to score its candidates on. The
# curvature's own estimate of the error on new rows (generalised cross-
# validation, from the trace of the hat matrix) is no substitute: it counts
# the parameters the curvature sees, not those spent choosing where the
# units bend, and on 1,000 rows of pure noise over 20 inputs it scored a
# penalty of 1 (held-out R² -0.17) far better than 100 (0.00).
PATH_HELD_OUT = 0.2
# Held-out errors of close candidates differ by chance: among candidates
# within this share of the lowest error, the one of fewest determined
# parameters (the trace of the hat matrix from the curvature) is chosen.
# Small, as the held-out error is unbiased: at 0.02, on NMES1988 (R² 0.18,
# where 0.02 of the error is a tenth of what the fit explains) the largest
# penalty won every split and lost 0.006 of held-out R².
PATH_MARGIN = 0.005


# The inner validation split of matrix-free fits.
HELD_OUT = 0.1
HELD_OUT_ALPHA = 1.0


def can_hold_out(num_samples: int) -> bool:
    return num_samples * HELD_OUT >= 10


def held_out(
    x: np.ndarray,
    y: np.ndarray,
    sample_weight: np.ndarray | None,
    seed: int,
    num_inputs: int,
    share: float = HELD_OUT,
) -> tuple[
    np.ndarray, np.ndarray, np.ndarray | None, tuple[np.ndarray, np.ndarray, np.ndarray | None]
]:
    """The training rows, their weights and validation data (the arguments
    the trainer takes) of a seeded split that holds out ``share`` of the
    rows."""
    held, kept = _held_rows(x, y, seed, share)
    weights = part(sample_weight, kept)
    validation = (
        np.ascontiguousarray(x[held]),
        np.ascontiguousarray(y[held]),
        part(sample_weight, held),
    )
    return np.ascontiguousarray(x[kept]), np.ascontiguousarray(y[kept]), weights, validation


def _held_rows(
    x: np.ndarray, y: np.ndarray, seed: int, share: float
) -> tuple[np.ndarray, np.ndarray]:
    """(held-out rows, kept rows), sorted: about ``share`` of the rows in
    an order drawn from the seed, identical rows (inputs and targets) on
    one side together, so that a copy of a held-out row never trains the
    fit it scores. Groups are numbered by first appearance, so that
    without repeated rows the split is the seed's permutation's."""
    rows = np.column_stack([x.reshape(len(y), -1), y.reshape(len(y), -1)])
    _, first, group = np.unique(rows, axis=0, return_index=True, return_inverse=True)
    rank = np.empty(len(first), dtype=np.int64)
    rank[np.argsort(first)] = np.arange(len(first))
    group = rank[group.ravel()]
    order = np.random.default_rng([seed, 1]).permutation(len(y))
    cut = int(round(len(y) * share))
    # The groups in the order their first row appears in the permutation.
    seen = np.full(len(first), len(y))
    np.minimum.at(seen, group, np.argsort(order))
    held_groups = np.argsort(seen, kind="stable")
    sizes = np.bincount(group, minlength=len(first))[held_groups]
    taken = held_groups[: int(np.searchsorted(np.cumsum(sizes), cut, side="right"))]
    held = np.isin(group, taken)
    return np.flatnonzero(held), np.flatnonzero(~held)


# A robust fit follows an outlier where its value at a training row stands
# APART times the targets' robust spread (1.4826 times their median absolute
# deviation), or the range of its neighbours' values if that is larger,
# beyond the values it takes at the NEIGHBOURS rows nearest to it (inputs
# scaled by their spread). A smooth fit stays within its neighbours' range;
# at a true step the neighbours across it have the values it moves to; a
# unit that reaches for an outlier stands out at that row, to a value no
# row near it has. The CHECKED rows whose values lie farthest from the
# median are compared with their neighbours, in blocks of BLOCK.
APART = 7.5
NEIGHBOURS = 10
CHECKED = 512
BLOCK = 64
# Penalties of the fits that replace one following outliers, in multiples
# of the noise variance (training units): the second where the first is
# not enough.
ROBUST_PENALTIES = (100.0, 1000.0)


def robust_spread(values: np.ndarray) -> np.ndarray:
    """Per column: 1.4826 times the median absolute deviation (the
    standard deviation of normal data, unmoved by a minority of outliers),
    or the standard deviation where more than half the values are equal."""
    values = values.reshape(len(values), -1)
    mad = 1.4826 * np.median(np.abs(values - np.median(values, axis=0)), axis=0)
    spread: np.ndarray = np.where(mad > 0, mad, values.std(axis=0))
    return spread


def follows_outliers(fitted: np.ndarray, x: np.ndarray, y: np.ndarray) -> bool:
    """Whether a fit, of values ``fitted`` at the training rows ``x`` of
    targets ``y``, stands apart from its neighbours at some row: its value
    there beyond the range of its values at the NEIGHBOURS nearest other
    rows, widened by that range or APART robust spreads of the targets,
    whichever is larger."""
    spread = robust_spread(y)
    if not (spread > 0).all() or len(x) < 2:
        return False
    scale = x.std(axis=0)
    rows = x / np.where(scale > 0, scale, 1.0)
    fitted = fitted.reshape(len(x), -1)
    far = (np.abs(fitted - np.median(fitted, axis=0)) / spread).max(axis=1)
    checked = np.argsort(-far)[:CHECKED]
    squares = (rows**2).sum(axis=1)
    k = min(NEIGHBOURS, len(x) - 1)
    for block in np.array_split(checked, -(-len(checked) // BLOCK)):
        distances = squares[block, None] + squares[None, :] - 2.0 * rows[block] @ rows.T
        distances[np.arange(len(block)), block] = np.inf
        around = fitted[np.argpartition(distances, k - 1, axis=1)[:, :k]]  # rows x k x outputs
        low, high = around.min(axis=1), around.max(axis=1)
        margin = np.maximum(high - low, APART * spread)
        if ((fitted[block] < low - margin) | (fitted[block] > high + margin)).any():
            return True
    return False


def robust_penalty(
    multiple: float, residuals: np.ndarray, y: np.ndarray, weights: Any, curvature: float
) -> float:
    """``multiple`` times the noise variance in training units (targets
    standardised as the trainer does), the noise from the median absolute
    residual of each output, times the loss's mean curvature weight ρ' at
    the residuals (1 for squares): where a robust loss runs linear it
    weighs a squared residual less, and a penalty weighs the more against
    it (at a loss_scale far below the noise, 100 noise variances unweighted
    leave the constant)."""
    y = y.reshape(len(y), -1)
    sd = np.sqrt(
        np.average((y - np.average(y, axis=0, weights=weights)) ** 2, axis=0, weights=weights)
    )
    noise = robust_spread(residuals) / np.where(sd > 0, sd, 1.0)
    return float(multiple * curvature * np.mean(noise**2))


def scarce(num_samples: float, num_weights: int) -> bool:
    """Whether the data are scarce for the network (and enough to split)."""
    return 3 * FOLDS <= num_samples < SCARCE * num_weights


def candidates(matrix_free: bool, more_weights_than_samples: bool = False) -> tuple[Any, ...]:
    """The candidates of a fit: without the evidence where its steps are
    matrix-free (no formed curvature: γ approximated, one penalty for all
    weights; on scarce data it can let the network fit noise), or where
    the network has more weights than there are samples: the curvature
    then has fewer directions than weights, its count of determined
    parameters is least reliable, and on real tables a wide network the
    folds' short fits found as good under the evidence went on to fit
    noise in the final one (Salaries at (40,): held-out R² 0.577 against
    0.647 under the penalty 1)."""
    drop = matrix_free or more_weights_than_samples
    return tuple(c for c in CANDIDATES if not (drop and isinstance(c, str)))


def by_curvature(num_samples: float, num_weights: int) -> bool:
    """Whether scarce data's penalty is scored by the curvature (see path):
    on CURVATURE_ROWS rows or more, where the fit's curvature is inverted
    at its end (its count of determined parameters known: at most as many
    weights as a covariance is kept for); else by K-fold cross-validation."""
    return num_samples >= CURVATURE_ROWS and num_weights <= _committee.MAX_COVARIANCE


def path_order(options: tuple[Any, ...]) -> tuple[Any, ...]:
    """The order in which path fits the candidates: the evidence (the
    preferred one), then the fixed penalties from the smallest up, each
    from the weights before it. Upward, a stronger penalty only shrinks a
    fit; downward, a fit must grow into what the weaker penalty allows,
    which took more iterations ((100,) on Friedman #1: 82 against 63)."""
    fixed = sorted(c for c in options if not isinstance(c, str))
    return (*(c for c in options if isinstance(c, str)), *fixed)


def path(
    train: Callable[..., Any],
    score: Callable[[Any], tuple[float, float]],
    deadline: Deadline | None = None,
    options: tuple[Any, ...] = CANDIDATES,
) -> tuple[Any, Any]:
    """The candidate chosen among fits on all rows (see simplest), and
    that fit (None where there is none): the candidates fitted in
    path_order, each from the weights of the one before, so that only the
    first starts cold. The path ends early once a fixed penalty scores
    worse than the one below it by more than PATH_MARGIN: the error on new
    rows only grows as the penalty grows on past its best.

    train(alpha, weights, time_limit) fits the path's training rows from
    `weights` (None: a random start); score(result) is its error on the
    rows held out of them and the parameters the data determine. Where the deadline cuts the
    path, the candidates it completed compete, and the evidence chooses
    where there is none; the cut is recorded."""
    deadline = Deadline(None) if deadline is None else deadline
    order = path_order(options)
    scores: dict[Any, tuple[float, float]] = {}
    fits: dict[Any, Any] = {}
    weights, began, cut = None, _deadline.now(), False
    for alpha in order:
        each = (_deadline.now() - began) / len(scores) if scores else 0.0
        result = train(alpha, weights, deadline.seconds()) if deadline.affords(each) else None
        if result is None or deadline.passed() or result["reason"] == "time_limit":
            cut = True
            break
        fits[alpha], weights = result, result["weights"]
        scores[alpha] = score(result)
        if past_best(order, scores, alpha):
            break
    chosen = simplest(scores)
    if cut:
        instead = "the best on those" if scores else "none compared: the evidence"
        deadline.cut(
            f"the penalty search after {len(scores)} of {len(order)} candidates "
            f"(alpha {chosen!r}, {instead})"
        )
    return chosen, fits.get(chosen)


def past_best(order: tuple[Any, ...], scores: dict[Any, tuple[float, float]], alpha: Any) -> bool:
    """Whether fixed penalty `alpha` scores worse than the fixed one before
    it on the path by more than PATH_MARGIN."""
    before = order[order.index(alpha) - 1] if order.index(alpha) > 0 else None
    if isinstance(alpha, str) or before is None or isinstance(before, str):
        return False
    return bool(scores[alpha][0] > (1.0 + PATH_MARGIN) * scores[before][0])


def simplest(scores: dict[Any, tuple[float, float]]) -> Any:
    """Among candidates scored (estimated error, determined parameters),
    the fixed penalty of fewest determined parameters whose error is
    within PATH_MARGIN of the lowest; the evidence only where it is lowest
    and no fixed one comes that close (its penalties go on moving in the
    final fit, whose parameters can grow far beyond those scored: on noise
    the evidence scored 47 of them and ended with 739), or where none has
    a finite score."""
    finite = {c: s for c, s in scores.items() if np.isfinite(s[0])}
    if not finite:
        return "evidence"
    best = min(error for error, _ in finite.values())
    close = [c for c, (error, _) in finite.items() if error <= (1.0 + PATH_MARGIN) * best]
    fixed = [c for c in close if not isinstance(c, str)]
    return min(fixed or close, key=lambda c: finite[c][1])


def choose(
    train: Callable[..., Any],
    score: Callable[..., float],
    x: np.ndarray,
    y: np.ndarray,
    sample_weight: np.ndarray | None,
    seed: int,
    deadline: Deadline | None = None,
    options: tuple[Any, ...] = CANDIDATES,
    threads: int = 1,
) -> Any:
    """The candidate whose fits on K-1 folds score the lowest weighted mean
    squared error on the remaining fold, summed over the folds (the first
    of `options`, the evidence, unless another beats it by more than
    MARGIN).

    train(x, y, sample_weight, alpha, time_limit) fits one fold;
    score(result, x, y, sample_weight) is its error on another; the fits
    share ``threads`` (see split_errors). Where the
    deadline cuts the search, the candidates compete on the folds that all
    of them completed, and the evidence chooses where there is none (a
    candidate scored on fewer folds, or the few scored on a fold left
    unfinished, would be compared on other rows); the cut is recorded.
    """
    deadline = Deadline(None) if deadline is None else deadline
    splits = fold_splits(x, y, sample_weight, seed)
    errors = split_errors(
        train, score, x, y, sample_weight, splits, deadline, options, threads=threads
    )
    complete = ~np.isnan(errors).any(axis=1)
    chosen = options[pick(errors[complete].sum(axis=0))] if complete.any() else "evidence"
    if not complete.all():
        instead = "the best on those" if complete.any() else "none compared: the evidence"
        deadline.cut(
            f"the penalty search after {int(complete.sum())} of {len(splits)} folds "
            f"(alpha {chosen!r}, {instead})"
        )
    return chosen


def pick(errors: np.ndarray) -> int:
    """The index of the chosen candidate among their errors: the first
    unless another is lower by more than MARGIN."""
    best = int(np.argmin(errors))
    return 0 if errors[0] <= (1.0 + MARGIN) * errors[best] else best


def split_errors(
    train: Callable[..., Any],
    score: Callable[..., float],
    x: np.ndarray,
    y: np.ndarray,
    sample_weight: np.ndarray | None,
    splits: list[tuple[np.ndarray, np.ndarray]],
    deadline: Deadline,
    options: tuple[Any, ...],
    threads: int = 1,
) -> np.ndarray:
    """Each candidate's error (columns) on the held-out rows of each
    (training rows, held-out rows) split (rows); NaN where the deadline cut
    the fit or came first. The fits run in split order, side by side on
    ``threads`` where their rows are few (see kelvane._parallel). A split
    that the fits so far say cannot be finished by the deadline is not
    begun, nor its next fit, nor any fit after it: its errors could not be
    compared, and the time is the final fit's."""
    errors = np.full((len(splits), len(options)), np.nan)
    schedule = _parallel.plan(errors.size, len(splits[0][0]) if splits else 0, threads)
    seconds: list[float] = []  # each finished fit's

    def begin(task: int) -> bool:
        each = float(np.mean(seconds)) if seconds else 0.0
        rounds = -(-(len(options) - task % len(options)) // schedule[0])
        return deadline.affords(each * rounds)

    def fit(task: int) -> float | None:
        (kept, held), alpha = splits[task // len(options)], options[task % len(options)]
        began = _deadline.now()
        result = train(x[kept], y[kept], part(sample_weight, kept), alpha, deadline.seconds())
        # A fit the limit cut ends past the deadline (the trainer's own
        # ends a little later, counted from the call).
        if deadline.passed():
            return None
        error = score(result, x[held], y[held], part(sample_weight, held))
        seconds.append(_deadline.now() - began)
        return error

    for task, error in enumerate(_parallel.run(fit, errors.size, schedule, begin)):
        if error is not None:
            errors.flat[task] = error
    return errors


def fold_splits(
    x: np.ndarray, y: np.ndarray, sample_weight: np.ndarray | None, seed: int
) -> list[tuple[np.ndarray, np.ndarray]]:
    """(training rows, held-out rows) of each of the folds (see folds)
    that has rows on both sides."""
    parts = folds(x, y, sample_weight, seed)
    splits = []
    for k, held in enumerate(parts):
        kept = np.concatenate([f for j, f in enumerate(parts) if j != k])
        if held.size and kept.size:
            splits.append((kept, held))
    return splits


def folds(
    x: np.ndarray, y: np.ndarray, sample_weight: np.ndarray | None, seed: int
) -> list[np.ndarray]:
    """The rows of each of FOLDS folds. Identical rows (inputs and targets)
    stay together, and the folds share the total weight evenly in an order
    drawn from the seed over the distinct rows in the order of their
    values: a row of weight k and k copies of it, in any order, fall into
    the same folds, so weighted and repeated rows choose alike."""
    rows = np.column_stack([x, y.reshape(len(y), -1)])
    _, group = np.unique(rows, axis=0, return_inverse=True)
    group = group.ravel()
    weight = np.ones(len(y)) if sample_weight is None else sample_weight
    group_weight = np.bincount(group, weights=weight)
    order = np.random.default_rng(seed).permutation(len(group_weight))
    before = np.cumsum(group_weight[order]) - group_weight[order]
    fold_of_group = np.empty(len(group_weight), dtype=np.int64)
    fold_of_group[order] = np.minimum(before * FOLDS // group_weight.sum(), FOLDS - 1)
    fold = fold_of_group[group]
    return [np.flatnonzero(fold == k) for k in range(FOLDS)]


def fold_iterations(settings: Any) -> int:
    """Iterations of a scoring fit (a fold's, a width's) at most."""
    return int(min(settings.max_iter, FOLD_ITERATIONS))


def quick(settings: Any, **changes: Any) -> Any:
    """The settings of a scoring fit (a fold's, a width's): one start, at
    most FOLD_ITERATIONS iterations, reporting to the fit's display alone
    (kelvane._phases.run_callback)."""
    return settings.replace(
        n_init=1,
        callback=None,
        max_iter=fold_iterations(settings),
        **changes,
    )


def held_out_error(
    layers: list[int],
    weights: np.ndarray,
    x: np.ndarray,
    y: np.ndarray,
    sample_weight: np.ndarray | None,
    threads: int,
) -> float:
    """The weighted mean squared error of a network on rows it did not
    train on (mean over the outputs)."""
    outputs = 1 if y.ndim == 1 else y.shape[1]
    out = _core.predict(layers, weights, x, threads, outputs)
    error = ((out - y) ** 2).reshape(len(y), outputs).mean(axis=1)
    return float(np.average(error, weights=sample_weight))


def part(sample_weight: np.ndarray | None, rows: np.ndarray) -> np.ndarray | None:
    return None if sample_weight is None else np.ascontiguousarray(sample_weight[rows])
