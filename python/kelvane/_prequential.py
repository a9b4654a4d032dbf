"""Whether a stream predicts better than the running mean of its targets.

A stream keeps its prequential error: each batch's squared error
(training units, weighted as its rows) under the weights before it trains
on them, beside that of the running mean of the targets seen before it,
both summed over the recent rows (exponentially, over about as many rows as
the stream has seen: a pass's worth). It also keeps a fixed sample of the
rows seen, on which the weights after each batch are scored: a stream that
forgets its earlier batches (sorted or drifting rows) may predict each next
batch well and the rows seen badly. Once a few batches are scored, a stream
that does no better than the mean on either says so (a ConvergenceWarning,
see judged): batches too small for the network, or rows in a sorted or
drifting order, leave a stream below a constant predictor. Tally and sample
live in the stream's memory (and pickles); a model file does not keep
them, so a loaded stream starts them afresh.
"""

from __future__ import annotations

import warnings
from typing import Any

import numpy as np
from sklearn.exceptions import ConvergenceWarning

from kelvane import _core

# Before a stream's prequential error is compared with its running mean's:
# batches scored, and rows scored (fewer where the network has fewer
# weights), so that a batch's luck or a network just started do not decide.
_JUDGED_BATCHES = 3
_JUDGED_ROWS = 100
# Rows of a stream's sample of the rows seen (see sampled).
_SAMPLE_ROWS = 1000
# Share of what a stream explains of new rows' variance (prequentially,
# about the running mean) that it must also explain on its sample of the
# rows seen. A stream that forgot its earlier batches (sorted or drifting
# rows) predicts each next batch well and the rows seen barely better than
# the mean (sorted diabetes batches: R² 0.05 on the rows seen, -0.34 held
# out), where a sound stream explains as much of both, however little the
# targets' noise leaves to explain.
_KEPT = 0.5


def tallied(
    memory: dict[str, Any],
    center: np.ndarray | None,
    problem: Any,
    scaling: Any,
    before: dict[str, Any] | None,
    hashes: np.ndarray,
) -> dict[str, Any]:
    """memory with the batch scored (see prequential) and sampled."""
    return sampled(prequential(memory, center, problem, scaling, before), problem, hashes)


def prequential(
    memory: dict[str, Any],
    center: np.ndarray | None,
    problem: Any,
    scaling: Any,
    before: dict[str, Any] | None,
) -> dict[str, Any]:
    """memory with the batch's prequential errors tallied: its rows'
    squared error (training units of `scaling`, weighted) under the weights
    `center` before training on them, and under the mean of the targets of
    the moments `before` (the rows seen before it). The tally ("prequential":
    model's error, mean's error, rows, each over about the rows seen, then
    rows and batches scored in all) decays by exp(-rows / rows seen)."""
    if center is None or before is None:
        return memory
    y = np.reshape(problem.y, (len(problem.y), -1))
    w = np.ones(len(y)) if problem.sample_weight is None else problem.sample_weight
    rows = _core.Partition(
        problem.layers, problem.x, y, scaling, "squared_error", 1.0, 1, problem.sample_weight
    )
    model = 2.0 * float(rows.cost(center)[0])
    deviation = (y - before["mean_y"]) * np.asarray(scaling.target_scale)
    mean = float(w @ (deviation**2).sum(axis=1))
    total = float(w.sum())
    tally = memory.get("prequential", np.zeros(5))
    keep = np.exp(-total / max(float(np.nan_to_num(memory["count"])), total))
    recent = tally[:3] * keep + [model, mean, total]
    return {**memory, "prequential": np.concatenate([recent, tally[3:] + [total, 1.0]])}


def sampled(memory: dict[str, Any], problem: Any, hashes: np.ndarray) -> dict[str, Any]:
    """memory with the batch's rows merged into its sample of the rows seen:
    the _SAMPLE_ROWS of smallest hash (a uniform sample of the distinct
    rows, the same whatever the batches)."""
    y = np.reshape(problem.y, (len(hashes), -1))
    w = np.ones(len(hashes)) if problem.sample_weight is None else problem.sample_weight
    old = memory.get("sample")
    parts = [(hashes, problem.x, y, w)] if old is None else [old, (hashes, problem.x, y, w)]
    h, x, yy, ww = (np.concatenate(p) for p in zip(*parts))
    _, first = np.unique(h, return_index=True)
    kept = first[:_SAMPLE_ROWS]
    return {**memory, "sample": (h[kept], x[kept], yy[kept], ww[kept])}


def judged(memory: dict[str, Any], problem: Any, scaling: Any, raw: dict[str, Any]) -> None:
    """Warns where a stream, once a few batches are scored, predicts no
    better than the running mean of the targets: its recent new rows
    (prequentially: it fits each batch but not the next), or its sample of
    every row seen, where it must explain _KEPT of the share it explains
    of new rows (it forgets the earlier rows, as sorted or drifting batches
    make it)."""
    tally = memory.get("prequential")
    p = len(raw["weights"])
    if tally is None or tally[4] < _JUDGED_BATCHES or tally[3] < min(p, _JUDGED_ROWS):
        return
    _, x, y, w = memory["sample"]
    rows = _core.Partition(problem.layers, x, y, scaling, "squared_error", 1.0, 1, w)
    weights = _core.unfold_scaling(problem.layers, raw["weights"], scaling, y.shape[1])
    seen = 2.0 * float(rows.cost(weights)[0]) / w.sum()
    # In training units the targets' running mean is 0.
    deviation = y * np.asarray(scaling.target_scale) + np.asarray(scaling.target_offset)
    mean = float(w @ (deviation**2).sum(axis=1)) / w.sum()
    new = tally[0] / tally[2], tally[1] / tally[2]
    explained = 1.0 - new[0] / new[1] if new[1] > 0 else 0.0
    if explained > 0 and seen < (1.0 - _KEPT * explained) * mean:
        return
    warnings.warn(  # noqa: B028 (scikit-learn's own form)
        "partial_fit: the stream predicts little better than the running mean of the targets "
        f"(squared error on new rows {new[0]:.3g} against the mean's {new[1]:.3g}, on the "
        f"rows seen {seen:.3g} against {mean:.3g}, in standardised units). Batches too "
        "small for the network, or rows in a sorted or drifting order, do this, as do "
        "targets whose noise leaves almost nothing to explain. Use larger or shuffled "
        "batches, a smaller network, or fit on the rows seen.",
        ConvergenceWarning,
    )
