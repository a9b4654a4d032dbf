"""hidden_layer_sizes="auto": the width chosen from the data.

Each width of a short ladder is scored by the error of quick fits (one
start, at most kelvane._alpha.FOLD_ITERATIONS iterations, the penalty by
the evidence) on data they did not see: the K folds of the penalty's
cross-validation (kelvane._alpha.folds) where the rows are few, one seeded
held-out share of them beyond (where K fits of the wider networks would
cost more than the final fit). The narrowest width within MARGIN of the
lowest error wins: on a tie, fewer weights vary less between fits and cost
less to train and serve. The chosen width then trains as a given one does.
"""

from __future__ import annotations

from typing import Any

import numpy as np

from kelvane import _alpha, _core

LADDER: tuple[tuple[int, ...], ...] = ((3,), (10,), (25,))
# The width a stream (partial_fit) takes: its first batch is no sample to
# choose from.
STREAM = (10,)
# Rows up to which the widths are scored on K folds; beyond, on one split.
FOLD_ROWS = 2000
HELD_OUT = 0.2
MARGIN = 0.02


def network(
    model: Any, data: Any, warm: bool, seed: int, settings: Any
) -> tuple[list[int], Any, dict[str, Any]]:
    """The layer list of an estimator's fit, the weights a warm start
    continues from, and the fitted attributes of the choice
    (``hidden_layer_sizes_``, and with "auto" ``width_scores_``)."""
    from kelvane import _state

    auto = isinstance(model.hidden_layer_sizes, str)
    if not auto or warm:
        layers, initial = _state.network(model, data.num_features, data.num_outputs, warm)
        given = getattr(model, "hidden_layer_sizes_", None) if auto else None
        widths = tuple(given or _state.hidden(model.hidden_layer_sizes))
        return layers, initial, {"hidden_layer_sizes_": widths}
    from kelvane import _train

    # As the trainer takes them: frequencies, rows of weight 0 dropped.
    rows = _train.Problem.of([data.num_features, *STREAM], data.X, data.y, data.sample_weight)
    widths, scores = choose(settings, rows.x, rows.y, rows.sample_weight, seed)
    fitted = {"hidden_layer_sizes_": widths, "width_scores_": scores}
    return [data.num_features, *widths], None, fitted


def choose(
    settings: Any,
    x: np.ndarray,
    y: np.ndarray,
    sample_weight: np.ndarray | None,
    seed: int,
) -> tuple[tuple[int, ...], dict[tuple[int, ...], float]]:
    """The chosen hidden widths, and each tried width's error (weighted
    mean squared error on the held-out rows, summed over the folds)
    relative to the lowest (none tried on fewer rows than three per fold:
    the narrowest)."""
    outputs = 1 if y.ndim == 1 else y.shape[1]
    threads = settings.thread_count()
    if len(y) < 3 * _alpha.FOLDS:
        return LADDER[0], {}
    quick = _alpha.quick(settings, alpha=_alpha.CANDIDATES[0], time_limit=None)
    errors = np.zeros(len(LADDER))
    for kept, held in _splits(x, y, sample_weight, seed):
        for i, widths in enumerate(LADDER):
            layers = [x.shape[1], *widths]
            raw = _core.train(
                quick.options(layers, outputs, seed),
                x[kept],
                y[kept],
                sample_weights=_alpha.part(sample_weight, kept),
            )
            held_weight = _alpha.part(sample_weight, held)
            errors[i] += _alpha.held_out_error(
                layers, raw["weights"], x[held], y[held], held_weight, threads
            )
    best = float(np.min(errors))
    chosen = next(i for i, e in enumerate(errors) if e <= (1.0 + MARGIN) * best)
    scale = best if best > 0 else 1.0
    return LADDER[chosen], {w: float(e / scale) for w, e in zip(LADDER, errors)}


def _splits(
    x: np.ndarray, y: np.ndarray, sample_weight: np.ndarray | None, seed: int
) -> list[tuple[np.ndarray, np.ndarray]]:
    """(training rows, held-out rows) of each split the widths are scored
    on."""
    if len(y) <= FOLD_ROWS:
        parts = _alpha.folds(x, y, sample_weight, seed)
        return [
            (np.concatenate([f for j, f in enumerate(parts) if j != k]), held)
            for k, held in enumerate(parts)
            if held.size
        ]
    order = np.random.default_rng([seed, 2]).permutation(len(y))
    cut = max(int(round(len(y) * HELD_OUT)), 1)
    return [(np.sort(order[cut:]), np.sort(order[:cut]))]
