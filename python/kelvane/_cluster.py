"""What a Dask cluster computes for ``DaskMLPRegressor``: the partitions
(split into training and held-out rows, their moments, their sums under
the run's scaling, through named native calls) on the workers, and on the
client the source of normal equations that reduces them for the native
loop."""

from __future__ import annotations

import contextlib
from collections.abc import Callable
from typing import Any

import numpy as np

from kelvane import _core, _deadline, _inputs, _moments, _sparse
from kelvane._api import predict

# -- on the workers -----------------------------------------------------------

Part = dict[str, Any]  # a partition's arrays (see partition)
Config = dict[str, Any]  # what every partition's sums share


def partition(
    x: Any, y: Any, w: Any, first: int, seed: int, fraction: float, index: int
) -> dict[str, Any]:
    """One partition (its rows from the caller's row `first` on) as float64
    arrays (sample weights None when unweighted), checked as the local
    estimator checks its data, naming the caller's row; rows of weight 0
    dropped; split into training and held-out rows by a draw seeded by the
    partition's index."""
    x = np.ascontiguousarray(_sparse.dense("X", x, first), dtype=np.float64)
    y = np.ascontiguousarray(y, dtype=np.float64)
    for name, values in (("X", x), ("y", y)):
        bad = ~np.isfinite(values)
        if bad.any():
            where = np.argwhere(bad)[0]
            column = f", input {where[1]}" if name == "X" else ""
            raise ValueError(f"{name} contains NaN or infinity (sample {first + where[0]}{column})")
    if w is not None:
        w = np.ascontiguousarray(w, dtype=np.float64).ravel()
        _inputs.weights_checked("sample weights", w, first)
        if not (w > 0).all():
            kept = w > 0
            x, y, w = x[kept], y[kept], w[kept]
    if not (fraction > 0 and len(y)):
        # Views: the partition is not copied.
        return {"x": x, "y": y, "w": w, "x_val": x[:0], "y_val": y[:0], "w_val": None}
    held = np.random.default_rng([seed, index]).random(len(y)) < fraction
    return {
        "x": x[~held],
        "y": y[~held],
        "w": None if w is None else w[~held],
        "x_val": x[held],
        "y_val": y[held],
        "w_val": None if w is None else w[held],
    }


def partition_moments(part: dict[str, Any]) -> dict[str, Any]:
    """The moments of the training and the held-out rows of a partition
    (see kelvane._moments)."""
    return {
        "train": _moments.moments(part["x"], part["y"], part["w"]),
        "validation": _moments.moments(part["x_val"], part["y_val"], part["w_val"]),
    }


def _native(part: dict[str, Any], config: dict[str, Any], which: str) -> _core.Partition:
    """The native view of a partition's training or held-out rows; held-out
    rows are scored by squared error, weighted as given (their error is a
    weighted mean), training rows by the loss, as frequencies (the weights
    times config's weight_factor)."""
    suffix = "" if which == "train" else "_val"
    weights = part["w" + suffix]
    if weights is not None and which == "train" and config["weight_factor"] != 1.0:
        weights = weights * config["weight_factor"]
    return _core.Partition(
        config["layers"],
        part["x" + suffix],
        part["y" + suffix],
        config["scaling"],
        config["loss"] if which == "train" else "squared_error",
        config["loss_scale"],
        config["threads"],
        weights,
    )


# Each task below takes (partition, config, which, curvature, output
# weights, ...): curvature is (stride, the partition's first row among all
# the fit's rows, the share of the fit's weight in the rows forming JᵀJ),
# so that JᵀJ is thinned as one local source of every row thins it.
Curvature = tuple[int, int, float]


def _equations(
    part: Part, config: Config, which: str, curvature: Curvature, output_weights: Any, weights: Any
) -> Any:
    return _native(part, config, which).equations(weights, output_weights, *curvature)


def _cost(
    part: Part, config: Config, which: str, curvature: Curvature, output_weights: Any, weights: Any
) -> Any:
    return _native(part, config, which).cost(weights)


def _gradient(
    part: Part, config: Config, which: str, curvature: Curvature, output_weights: Any, weights: Any
) -> Any:
    return _native(part, config, which).gradient(weights, output_weights)


def _product(
    part: Part,
    config: Config,
    which: str,
    curvature: Curvature,
    output_weights: Any,
    weights: Any,
    vector: Any,
) -> Any:
    # A 1-tuple, so that the tree of sums adds it as the others.
    return (_native(part, config, which).product(weights, vector, output_weights),)


def _curvature_weights(
    part: Part, config: Config, which: str, curvature: Curvature, output_weights: Any
) -> Any:
    stride, first_row, _ = curvature
    return _native(part, config, which).curvature_weights(stride, first_row)


def _add(a: Any, b: Any = None) -> Any:
    if b is None:
        return a
    return tuple(x + y for x, y in zip(a, b))


def predict_block(block: Any, network: tuple[list[int], Any, int], threads: int) -> Any:
    layers, weights, outputs = network
    return predict(layers, weights, block, threads=threads, n_outputs=outputs)


def std_block(
    block: Any,
    network: tuple[list[int], Any, int],
    covariance: Any,
    noise_variance: Any,
    threads: int,
) -> Any:
    layers, weights, outputs = network
    return predict(
        layers,
        weights,
        block,
        threads=threads,
        covariance=covariance,
        noise_variance=noise_variance,
        n_outputs=outputs,
    )[1]


# -- on the client ------------------------------------------------------------


class ClusterSource:
    """The normal equations of persisted partitions, for the native loop:
    one task per partition, then a tree of pairwise sums on the workers.

    Past the deadline (kelvane._deadline.now()), an answer still pending is given
    up: its tasks are cancelled and the native loop gets None, which ends
    the fit with the best weights so far. The first answer is always
    awaited, so that the start gets evaluated."""

    def __init__(
        self,
        client: Any,
        parts: list[Any],
        config: dict[str, Any],
        which: str,
        deadline: float | None = None,
        rows: list[int] | None = None,
    ) -> None:
        self.client = client
        self.parts = parts
        self.config = config
        self.which = which
        self.deadline = deadline
        self.answered = False
        self.output_weights: list[float] | None = None
        # Each partition's first row among all rows (rows: their counts).
        counts = [0] * len(parts) if rows is None else rows
        self.first_rows = [int(r) for r in np.cumsum([0, *counts])[:-1]]
        self.stride = 1
        self.share = 0.0

    def set_output_weights(self, weights: Any) -> None:
        """Weights of each output's rows in the sums that follow (empty:
        none); see the native source's set_output_weights."""
        self.output_weights = list(weights) or None

    def set_curvature_stride(self, stride: int) -> bool:
        """JᵀJ from every stride-th row of the fit, divided by those rows'
        share of its weight (see the native source's
        set_curvature_stride); False where the deadline passed first."""
        self.stride, self.share = int(stride), 0.0
        if self.stride > 1:
            answer = self._reduce(_curvature_weights, evaluates=False)
            if answer is None:
                return False
            sampled, total = answer
            self.share = sampled / total if total > 0 else 0.0
        return True

    def _reduce(self, work: Callable[..., Any], *vectors: Any, evaluates: bool = True) -> Any:
        """work(partition, ..., *vectors) on every partition, summed;
        None once the deadline has passed, except before the first answer
        that evaluates weights."""
        arguments = [np.array(v, copy=True) for v in vectors]
        submitted = [
            self.client.submit(
                work,
                part,
                self.config,
                self.which,
                (self.stride, first, self.share),
                self.output_weights,
                *arguments,
                pure=False,
            )
            for part, first in zip(self.parts, self.first_rows)
        ]
        level = submitted
        while len(level) > 1:
            level = [
                self.client.submit(_add, *level[i : i + 2], pure=False)
                for i in range(0, len(level), 2)
            ]
            submitted += level
        timeout = None
        if self.deadline is not None and self.answered:
            timeout = max(self.deadline - _deadline.now(), 0.0)
        try:
            answer = level[0].result(timeout=timeout)
        except TimeoutError:
            self.client.cancel(submitted)
            return None
        except BaseException:
            with contextlib.suppress(Exception):
                self.client.cancel(submitted)
            raise
        self.answered = self.answered or evaluates
        return answer

    def evaluate(self, weights: Any) -> Any:
        return self._reduce(_equations, weights)

    def cost(self, weights: Any) -> Any:
        return self._reduce(_cost, weights)

    def gradient(self, weights: Any) -> Any:
        return self._reduce(_gradient, weights)

    def product(self, weights: Any, vector: Any) -> Any:
        answer = self._reduce(_product, weights, vector)
        return None if answer is None else answer[0]
