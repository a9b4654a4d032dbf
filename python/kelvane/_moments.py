"""The standardisation of inputs and targets from moments that combine
across parts of the data (partitions of a Dask array, batches of a stream):
counts, means and sums of squared deviations, merged as Chan et al. do.
The scaling itself is the native trainer's (``_core.standard_scaling``)."""

from __future__ import annotations

from collections.abc import Iterable
from typing import Any

import numpy as np

from kelvane import _core


def moments(x: np.ndarray, y: np.ndarray, w: np.ndarray | None = None) -> dict[str, Any]:
    """Count (total weight), means and sums of squared deviations of rows x
    (n, d) and targets y ((n,) or (n, m)), each row weighted by w (None:
    1)."""
    w = np.ones(len(y)) if w is None else w
    n = float(w.sum())
    mean_x = (w @ x / n) if n else np.zeros(x.shape[1])
    mean_y = (w @ y / n) if n else np.zeros(y.shape[1:])
    return {
        "n": n,
        "mean_x": mean_x,
        "m2_x": w @ (x - mean_x) ** 2,
        "mean_y": np.asarray(mean_y, dtype=np.float64),
        "m2_y": np.asarray(w @ (y - mean_y) ** 2, dtype=np.float64),
    }


def combine(
    stats: Iterable[dict[str, Any]],
) -> tuple[float, np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    """Total count, means and sample variances of inputs and targets from
    the moments of disjoint parts."""
    n, mean_x, m2_x, mean_y, m2_y = 0.0, 0.0, 0.0, 0.0, 0.0
    for s in stats:
        k = s["n"]
        if k == 0:
            continue
        total = n + k
        dx = s["mean_x"] - mean_x
        dy = s["mean_y"] - mean_y
        mean_x = mean_x + dx * k / total
        mean_y = mean_y + dy * k / total
        m2_x = m2_x + s["m2_x"] + dx**2 * n * k / total
        m2_y = m2_y + s["m2_y"] + dy**2 * n * k / total
        n = total
    denominator = max(n - 1.0, 1.0)
    return (
        n,
        np.atleast_1d(mean_x),
        np.atleast_1d(m2_x) / denominator,
        np.atleast_1d(mean_y),
        np.atleast_1d(m2_y) / denominator,
    )


def scaling(stats: Iterable[dict[str, Any]], what: str = "X or y") -> tuple[float, Any]:
    """The sample count and the standardisation of all rows the moments
    cover."""
    n, mean_x, var_x, mean_y, var_y = combine(stats)
    if n == 0:
        raise ValueError("No samples: X and y are empty")
    if not (np.isfinite(var_x).all() and np.isfinite(var_y).all()):
        raise ValueError(f"the spread of {what} overflows double precision; rescale the data")
    return n, _core.standard_scaling(
        list(mean_x), list(np.sqrt(var_x)), list(mean_y), list(np.sqrt(var_y))
    )
