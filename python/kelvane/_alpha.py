"""alpha="auto": the penalty chosen from the data.

The evidence framework (the native trainer's ``auto_alpha``: MacKay's
re-estimation of one penalty per input and per layer, Foresee and Hagan's
pairing with Levenberg-Marquardt) costs almost nothing beyond the steps and
is as good as a tuned penalty where data are plentiful for the network. On
scarce data (fewer than ``SCARCE`` samples per weight) it still lets a
network fit noise, so there the penalty is chosen by K-fold
cross-validation among the evidence and a few fixed values, as RidgeCV
chooses its own, whatever the width (so that a wider network is
held back as a narrower one is); the fits of the folds are silent, take one
start each and at most FOLD_ITERATIONS iterations. Where data are not scarce,
networks large enough for matrix-free steps (where the evidence can only
approximate the effective number of parameters) hold out HELD_OUT share of
the samples instead and train with a moderate penalty, keeping the weights
of the best validation error (early stopping).

With a robust loss (whose outliers would dominate the folds' squared
errors), with held-out validation data or a warm start, and on a Dask
cluster, the evidence alone chooses.
See bench/RESULTS.md for the measurements behind both choices.
"""

from __future__ import annotations

import time
from collections.abc import Callable
from typing import Any

import numpy as np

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


# The inner validation split of matrix-free fits.
HELD_OUT = 0.1
HELD_OUT_ALPHA = 1.0


# Whether a fixed candidate is the level of the evidence's penalties
# (which still weighs each input by its relevance) rather than one penalty
# for all weights (see as_evidence). Off: measured on the real tables
# (bench/RESULTS.md) it gained 0.03 of R² on Hitters and lost as much on
# Salaries, and did not help wide networks.
LEVELS = False


def as_evidence(settings: Any, candidate: Any) -> tuple[Any, float]:
    """The settings a candidate trains under, and the level the evidence's
    penalties keep (0: the evidence's own)."""
    if isinstance(candidate, str):
        return settings.replace(alpha=candidate), 0.0
    if LEVELS:
        return settings.replace(alpha="auto"), float(candidate)
    return settings.replace(alpha=float(candidate)), 0.0


def set_level(options: Any, level: float) -> None:
    """Fixes the level of the evidence's penalties on the trainer's
    options; the fit starts there."""
    if level > 0.0:
        options.alpha_floor = level
        options.alpha_ceiling = level
        options.alpha = level


def can_hold_out(num_samples: int) -> bool:
    return num_samples * HELD_OUT >= 10


def held_out(
    x: np.ndarray, y: np.ndarray, sample_weight: np.ndarray | None, seed: int, num_inputs: int
) -> tuple[
    np.ndarray, np.ndarray, np.ndarray | None, tuple[np.ndarray, np.ndarray, np.ndarray | None]
]:
    """The training rows, their weights and validation data (the arguments
    the trainer takes) of a seeded HELD_OUT split."""
    order = np.random.default_rng([seed, 1]).permutation(len(y))
    cut = int(round(len(y) * HELD_OUT))
    held, kept = np.sort(order[:cut]), np.sort(order[cut:])
    weights = _part(sample_weight, kept)
    validation = (
        np.ascontiguousarray(x[held]),
        np.ascontiguousarray(y[held]),
        _part(sample_weight, held),
    )
    return np.ascontiguousarray(x[kept]), np.ascontiguousarray(y[kept]), weights, validation


def scarce(num_samples: float, num_weights: int) -> bool:
    """Whether the data are scarce for the network (and enough to split)."""
    return 3 * FOLDS <= num_samples < SCARCE * num_weights


def candidates(matrix_free: bool) -> tuple[Any, ...]:
    """The candidates of a fit: without the evidence where its steps are
    matrix-free (no formed curvature: γ approximated, one penalty for all
    weights; on scarce data it can let the network fit noise)."""
    return tuple(c for c in CANDIDATES if not (matrix_free and isinstance(c, str)))


def choose(
    train: Callable[..., Any],
    score: Callable[..., float],
    x: np.ndarray,
    y: np.ndarray,
    sample_weight: np.ndarray | None,
    seed: int,
    deadline: float | None,
    options: tuple[Any, ...] = CANDIDATES,
) -> Any:
    """The candidate whose fits on K-1 folds score the lowest weighted mean
    squared error on the remaining fold, summed over the folds (the first
    of `options`, the evidence, unless another beats it by more than
    MARGIN).

    train(x, y, sample_weight, alpha, time_limit) fits one fold;
    score(result, x, y, sample_weight) is its error on another. Candidates
    not fully scored when the deadline (time.monotonic()) passes are out.
    """
    parts = folds(x, y, sample_weight, seed)
    errors = np.zeros(len(options))
    for k, held in enumerate(parts):
        kept = np.concatenate([f for j, f in enumerate(parts) if j != k])
        if held.size == 0 or kept.size == 0:
            continue
        for i, alpha in enumerate(options):
            left = None if deadline is None else deadline - time.monotonic()
            if left is not None and left <= 0:
                errors[i] = np.inf
                continue
            result = train(x[kept], y[kept], _part(sample_weight, kept), alpha, left)
            errors[i] += score(result, x[held], y[held], _part(sample_weight, held))
    best = int(np.argmin(errors))
    return options[0 if errors[0] <= (1.0 + MARGIN) * errors[best] else best]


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


def _part(sample_weight: np.ndarray | None, rows: np.ndarray) -> np.ndarray | None:
    return None if sample_weight is None else np.ascontiguousarray(sample_weight[rows])
