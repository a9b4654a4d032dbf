"""The standardisation of inputs and targets from moments that combine
across parts of the data (partitions of a Dask array, batches of a stream):
counts, means and sums of squared deviations, merged as Chan et al. do.
The scaling itself is the native trainer's (``_core.standard_scaling``)."""

from __future__ import annotations

from collections.abc import Iterable, Sequence
from typing import Any

import numpy as np

from kelvane import _core


def moments(x: np.ndarray, y: np.ndarray, w: np.ndarray | None = None) -> dict[str, Any]:
    """Count (total weight), means and sums of squared deviations of rows x
    (n, d) and targets y ((n,) or (n, m)), each row weighted by w (None:
    1)."""
    w = np.ones(len(y)) if w is None else w
    n = float(w.sum())
    top = float(w.max()) if len(w) else 0.0
    mean_x, m2_x = _spread(x, w, n)
    mean_y, m2_y = _spread(y, w, n)
    return {
        "n": n,
        # Of the weights relative to the largest (see frequency_factor).
        "top": top,
        "n2": float(np.sum((w / top) ** 2)) if top > 0 else 0.0,
        "rows": int(np.count_nonzero(w)),
        "mean_x": mean_x,
        "m2_x": m2_x,
        "mean_y": np.asarray(mean_y, dtype=np.float64),
        "m2_y": np.asarray(m2_y, dtype=np.float64),
    }


def _spread(values: np.ndarray, w: np.ndarray, n: float) -> tuple[np.ndarray, np.ndarray]:
    """The weighted mean and sum of squared deviations of the rows, both
    taken on the rows less the first counted one (as the native scaling
    does): an offset common to the rows (targets near 1e12) is not summed
    with their spread, which it would round away, and a constant column
    has exactly its value as mean and no spread."""
    if not n:
        return np.zeros(values.shape[1:]), np.zeros(values.shape[1:])
    first = values[int(np.argmax(w > 0))]
    shifted = values - first
    centre = w @ shifted / n
    return first + centre, w @ (shifted - centre) ** 2


def merged(stats: Iterable[dict[str, Any]]) -> dict[str, Any]:
    """The means and sums of squared deviations (with the count) of all the
    rows of disjoint parts, from theirs."""
    n, mean_x, m2_x, mean_y, m2_y = 0.0, 0.0, 0.0, 0.0, 0.0
    for s in stats:
        k = s["n"]
        if k == 0:
            continue
        total = n + k
        dx = s["mean_x"] - mean_x
        dy = s["mean_y"] - mean_y
        # k / total first: exactly 1 for the first part, whose means and
        # constant columns then carry over unrounded.
        mean_x = mean_x + dx * (k / total)
        mean_y = mean_y + dy * (k / total)
        m2_x = m2_x + s["m2_x"] + dx**2 * n * k / total
        m2_y = m2_y + s["m2_y"] + dy**2 * n * k / total
        n = total
    return {
        "n": n,
        "mean_x": np.atleast_1d(mean_x),
        "m2_x": np.atleast_1d(m2_x),
        "mean_y": np.atleast_1d(mean_y),
        "m2_y": np.atleast_1d(m2_y),
    }


def shrunk(stats: dict[str, Any], factor: float) -> dict[str, Any]:
    """The moments of rows whose weights are all multiplied by factor."""
    return {
        **stats,
        "n": stats["n"] * factor,
        "m2_x": stats["m2_x"] * factor,
        "m2_y": stats["m2_y"] * factor,
    }


def combine(
    stats: Iterable[dict[str, Any]],
) -> tuple[float, np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    """Total count, means and variances (the weighted mean squared
    deviations, as StandardScaler's) of inputs and targets from the moments
    of disjoint parts."""
    total = merged(stats)
    denominator = total["n"] if total["n"] > 0 else 1.0
    return (
        total["n"],
        total["mean_x"],
        total["m2_x"] / denominator,
        total["mean_y"],
        total["m2_y"] / denominator,
    )


def scaling(
    stats: Iterable[dict[str, Any]], what: str = "X or y", neutral: bool = False
) -> tuple[float, Any]:
    """The sample count and the standardisation of all rows the moments
    cover. neutral (a stream's scaling): a column without spread (constant
    so far) gets the scale of its magnitude (at least 1) instead of none,
    so that weights on it exist and it becomes usable once it varies; and
    while fewer than FEW rows have been seen, whose spread says little, no
    column is scaled up beyond that."""
    n, mean_x, var_x, mean_y, var_y = combine(stats)
    if n == 0:
        raise ValueError("No samples: X and y are empty")
    if not (np.isfinite(var_x).all() and np.isfinite(var_y).all()):
        raise ValueError(f"the spread of {what} overflows double precision; rescale the data")
    dev_x, dev_y = np.sqrt(var_x), np.sqrt(var_y)
    if neutral:
        dev_x = _neutral(mean_x, dev_x, n, _NOISE_SPREAD)
        dev_y = _neutral(mean_y, dev_y, n, _TARGET_NOISE_SPREAD)
    return n, _core.standard_scaling(list(mean_x), list(dev_x), list(mean_y), list(dev_y))


# The native scaling's thresholds: spreads below this fraction of an
# input's magnitude are rounding noise, and of a target's, below one unit
# in the last place of its mean.
_NOISE_SPREAD = 1e-12
_TARGET_NOISE_SPREAD = float(np.finfo(np.float64).eps)
# Rows below which a column's spread is too rough to scale by alone.
FEW = 10


def _neutral(mean: np.ndarray, deviation: np.ndarray, count: float, noise: float) -> np.ndarray:
    """Deviations with those of columns without spread (at most `noise`
    times their magnitude) replaced by their magnitude, at least 1, and
    with fewer than FEW rows none below that."""
    magnitude = np.maximum(np.abs(mean), 1.0)
    flat = ~(deviation > noise * np.abs(mean))
    if count < FEW:
        return np.asarray(np.maximum(np.where(flat, 0.0, deviation), magnitude))
    return np.asarray(np.where(flat, magnitude, deviation))


def frequencies(sample_weight: np.ndarray | None) -> np.ndarray | None:
    """Sample weights as the trainer counts them (None stays None).

    The trainer takes frequency weights: a weight of 2 counts as two
    samples, as scikit-learn's estimators take them. Weights whose total
    falls below their effective number of samples, (Σw)² / Σw² (n for n
    equal weights), would make fewer samples than rows carry them: such
    weights (normalised ones summing to 1, or tiny ones) are scaled up to
    that total, so they count as the samples they weigh and multiplying
    them all by one constant changes nothing. Negative or non-finite
    weights are left for the trainer to refuse."""
    if sample_weight is None:
        return None
    w = np.asarray(sample_weight, dtype=np.float64)
    top = float(w.max()) if w.size else 0.0
    if not (np.isfinite(w).all() and (w >= 0).all() and top > 0):
        return w
    relative = w / top
    factor = frequency_factor(top, float(relative.sum()), float(relative @ relative))
    return w if factor is None else np.ascontiguousarray(relative * factor)


def frequency_factor(top: float, total: float, squares: float) -> float | None:
    """What frequencies() multiplies the weights relative to the largest,
    `top`, by (their sum `total`, their sum of squares `squares`): None when
    the weights count as they are."""
    effective = total * total / squares
    if top * total >= effective:
        return None
    return effective / total


def partition_frequencies(stats: Sequence[dict[str, Any]]) -> tuple[float, float]:
    """(factor, count) of the weights of several parts (their moments):
    the factor that makes them the frequencies of frequencies(), and the
    total those count as."""
    parts = [s for s in stats if s["n"] > 0]
    top = max((s["top"] for s in parts), default=0.0)
    if top <= 0:
        return 1.0, 0.0
    total = sum(s["n"] for s in parts) / top
    squares = sum(s["n2"] * (s["top"] / top) ** 2 for s in parts)
    relative = frequency_factor(top, total, squares)
    if relative is None:
        return 1.0, total * top
    return relative / top, total * relative


def weighted_variance(y: np.ndarray, sample_weight: np.ndarray | None) -> float:
    """The (population) variance of targets, each row counted by its
    weight; for several outputs the mean over them, so that scores are the
    variance-weighted R²."""
    if y.ndim == 1:
        y = y[:, None]
    mean = np.average(y, axis=0, weights=sample_weight)
    return float(np.mean(np.average((y - mean) ** 2, axis=0, weights=sample_weight)))
