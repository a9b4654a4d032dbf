"""The hidden widths of a fit: those hidden_layer_sizes gives (``hidden``,
``layers_of``), or with hidden_layer_sizes="auto" the width chosen from the
data.

Each width of a short ladder is scored as its own fit would choose its
penalty: quick fits (one start, at most kelvane._alpha.FOLD_ITERATIONS
iterations) under each penalty candidate that fit would weigh (the
cross-validated ones on data scarce for the width, else the evidence, or
the held-out split's penalty where its steps are matrix-free), on data they
did not see: the K folds of the penalty's cross-validation
(kelvane._alpha.folds) where the rows are few, one seeded held-out share of
them beyond (where K fits of the wider networks would cost more than the
final fit). A width's error is that of the candidate its fit would choose
(kelvane._alpha.pick). The default width, ANCHOR, stays unless another's
error is lower by more than MARGIN: scored under the evidence alone, as
before, the quick fits favoured widths that lost to (10,) on four of five
small real tables; scored so and anchored, "auto" is level with (10,) on
them and takes a wider network where the rows support one. The chosen
width then trains as a given one does.
"""

from __future__ import annotations

from numbers import Integral
from typing import Any

import numpy as np

from kelvane import _alpha, _committee, _deadline, _phases, _settings, _train
from kelvane._deadline import Deadline

LADDER: tuple[tuple[int, ...], ...] = ((3,), (10,), (25,))
# The width kept unless another's error is lower by more than MARGIN: the
# estimator's default, so that "auto" is no gamble against it.
ANCHOR = (10,)
# The width a stream (partial_fit) takes: its first batch is no sample to
# choose from.
STREAM = (10,)
# Rows up to which the widths are scored on K folds; beyond, on one split.
FOLD_ROWS = 2000
HELD_OUT = 0.2
MARGIN = 0.02


def network(
    model: Any, data: Any, warm: bool, seed: int, settings: Any, deadline: Deadline
) -> tuple[list[int], Any, dict[str, Any]]:
    """The layer list of an estimator's fit, the weights a warm start
    continues from, and the fitted attributes of the choice
    (``hidden_layer_sizes_``, and with "auto" ``width_scores_``), the
    search within its share of the fit's deadline."""
    auto = isinstance(model.hidden_layer_sizes, str)
    if not auto or warm:
        layers, initial = layers_of(model, data.num_features, data.num_outputs, warm)
        given = getattr(model, "hidden_layer_sizes_", None) if auto else None
        widths = tuple(given or hidden(model.hidden_layer_sizes))
        return layers, initial, {"hidden_layer_sizes_": widths}
    search = deadline.phase(_deadline.WIDTH_SEARCH)
    with _phases.phase(_deadline.WIDTH_SEARCH, most_iterations(settings, len(data.y))):
        # As the trainer takes them: frequencies, rows of weight 0 dropped.
        rows = _train.Problem.of([data.num_features, *STREAM], data.X, data.y, data.sample_weight)
        widths, scores = choose(settings, rows.x, rows.y, rows.sample_weight, seed, search)
    fitted = {"hidden_layer_sizes_": widths, "width_scores_": scores}
    return [data.num_features, *widths], None, fitted


def hidden(value: Any) -> list[int]:
    """The hidden widths hidden_layer_sizes gives ("auto": those a stream
    starts with)."""
    if isinstance(value, str) and value == "auto":
        return list(STREAM)
    sizes = value
    if not hasattr(sizes, "__iter__"):
        sizes = [sizes]
    sizes = list(sizes)
    if any(not isinstance(s, Integral) or s <= 0 for s in sizes):
        raise ValueError(f"hidden_layer_sizes must be > 0, got {value}.")
    return [int(s) for s in sizes]


def layers_of(model: Any, num_inputs: int, num_outputs: int, warm: bool) -> tuple[list[int], Any]:
    """The layer list hidden_layer_sizes gives, and the weights a warm
    start continues from."""
    layers = [num_inputs, *hidden(model.hidden_layer_sizes)]
    if not warm:
        return layers, None
    if isinstance(model.hidden_layer_sizes, str) and layers[0] == model.layers_[0]:
        layers = list(model.layers_)  # "auto" goes on with the width it chose
    # A committee (kelvane._committee) goes on as the one network it is.
    if layers[0] == model.layers_[0] and _committee.members(model.layers_, layers[1:]) >= 1:
        layers = list(model.layers_)
    if layers != model.layers_:
        raise ValueError(
            f"warm_start continues a network with layers {model.layers_}; "
            f"hidden_layer_sizes now asks for {layers}"
        )
    if num_outputs != model._n_outputs():
        raise ValueError(
            f"warm_start continues a network of {model._n_outputs()} outputs; y has {num_outputs}"
        )
    return layers, model.weights_


def most_iterations(settings: Any, rows: int) -> int:
    """The iterations of the search's quick fits at most: each width's
    candidates on each split."""
    splits = _alpha.FOLDS if rows <= FOLD_ROWS else 1
    fits = len(LADDER) * splits * len(_alpha.CANDIDATES)
    return fits * _alpha.fold_iterations(settings)


def choose(
    settings: Any,
    x: np.ndarray,
    y: np.ndarray,
    sample_weight: np.ndarray | None,
    seed: int,
    deadline: Deadline | None = None,
) -> tuple[tuple[int, ...], dict[tuple[int, ...], float]]:
    """The chosen hidden widths, and each tried width's error (weighted
    mean squared error on the held-out rows, summed over the splits, of
    the penalty its own fit would choose) relative to the lowest (none
    tried on fewer rows than three per fold: the narrowest). The anchor is
    scored first; where the deadline cuts the search, no width is begun
    after the one it cut, the widths scored on every split compete (the
    anchor alone where none was), and the cut is recorded."""
    if len(y) < 3 * _alpha.FOLDS:
        return LADDER[0], {}
    deadline = Deadline(None) if deadline is None else deadline
    splits = _splits(x, y, sample_weight, seed)
    anchor = LADDER.index(ANCHOR)
    errors = np.full(len(LADDER), np.inf)
    for i in (anchor, *(j for j in range(len(LADDER)) if j != anchor)):
        errors[i] = _error(settings, LADDER[i], x, y, sample_weight, seed, splits, deadline)
        if not np.isfinite(errors[i]):
            break  # cut: the widths after it would have less time still
    scored = np.isfinite(errors)
    best = float(np.min(errors))
    chosen = anchor if errors[anchor] <= (1.0 + MARGIN) * best else int(np.argmin(errors))
    if not scored.all():
        deadline.cut(
            f"the width search after {int(scored.sum())} of {len(LADDER)} widths "
            f"(hidden_layer_sizes {LADDER[chosen]}, "
            f"{'the best of those' if scored.any() else 'none scored: the default'})"
        )
    scale = best if 0 < best < np.inf else 1.0
    scores = {w: float(e / scale) for w, e, s in zip(LADDER, errors, scored) if s}
    return LADDER[chosen], scores


def _error(
    settings: Any,
    widths: tuple[int, ...],
    x: np.ndarray,
    y: np.ndarray,
    sample_weight: np.ndarray | None,
    seed: int,
    splits: list[tuple[np.ndarray, np.ndarray]],
    deadline: Deadline,
) -> float:
    """A width's held-out error on the splits: quick fits under each
    penalty its own fit would weigh (the cross-validated candidates on
    data scarce for it, else the evidence, the held-out split's penalty
    where its steps are matrix-free, or the alpha given), and the error of
    the one chosen; infinite where the deadline cut any of them."""
    outputs = 1 if y.ndim == 1 else y.shape[1]
    layers = [x.shape[1], *widths]
    total = len(y) if sample_weight is None else float(sample_weight.sum())
    shape = _settings.Shape(layers, outputs, len(y), total)
    plan = settings.plan(shape)
    if plan.penalty == _settings.CROSS_VALIDATED:
        options = _train.cross_validated_candidates(plan, shape)
    elif plan.penalty == _settings.HELD_OUT:
        options = (_alpha.HELD_OUT_ALPHA,)
    elif isinstance(settings.alpha, str):
        options = (_settings.EVIDENCE,)
    else:
        options = (settings.alpha,)
    folds = plan.requested.replace(linear_solver=plan.linear_solver)
    train, score = _train.fold_fits(folds, layers, outputs, seed)
    threads = folds.thread_count()
    errors = _alpha.split_errors(
        train, score, x, y, sample_weight, splits, deadline, options, threads=threads
    )
    if np.isnan(errors).any():
        return float("inf")
    totals = errors.sum(axis=0)
    return float(totals[_alpha.pick(totals)])


def _splits(
    x: np.ndarray, y: np.ndarray, sample_weight: np.ndarray | None, seed: int
) -> list[tuple[np.ndarray, np.ndarray]]:
    """(training rows, held-out rows) of each split the widths are scored
    on."""
    if len(y) <= FOLD_ROWS:
        return _alpha.fold_splits(x, y, sample_weight, seed)
    order = np.random.default_rng([seed, 2]).permutation(len(y))
    cut = max(int(round(len(y) * HELD_OUT)), 1)
    return [(np.sort(order[cut:]), np.sort(order[:cut]))]
