"""The cluster's side of ``kelvane.dask``: what each task does with one
partition on a worker (checks, the held-out split, moments, the native
normal equations) and with one block of a prediction."""

from __future__ import annotations

import numpy as np

from kelvane import _core, _inputs, _moments
from kelvane._api import predict


def partition(x, y, w, first, seed, fraction, index):
    """One partition (its rows from the caller's row `first` on) as float64
    arrays (sample weights None when unweighted), checked as the local
    estimator checks its data, naming the caller's row; rows of weight 0
    dropped; split into training and held-out rows by a draw seeded by the
    partition's index."""
    x = np.ascontiguousarray(x, dtype=np.float64)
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


def partition_moments(part):
    """The moments of the training and the held-out rows of a partition
    (see kelvane._moments)."""
    return {
        "train": _moments.moments(part["x"], part["y"], part["w"]),
        "validation": _moments.moments(part["x_val"], part["y_val"], part["w_val"]),
    }


def native(part, config, which):
    """The native view of a partition's training or held-out rows; held-out
    rows are scored by squared error, weighted as given (their error is a
    weighted mean), training rows by the loss, as frequencies (the
    weights times config's weight_factor)."""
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


def equations(part, config, which, output_weights, weights):
    return native(part, config, which).equations(weights, output_weights)


def cost(part, config, which, output_weights, weights):
    return native(part, config, which).cost(weights)


def gradient(part, config, which, output_weights, weights):
    return native(part, config, which).gradient(weights, output_weights)


def product(part, config, which, output_weights, weights, vector):
    # A 1-tuple, so that the tree of sums adds it as the others.
    return (native(part, config, which).product(weights, vector, output_weights),)


def add(a, b=None):
    if b is None:
        return a
    return tuple(x + y for x, y in zip(a, b))


def predict_block(block, network, threads):
    layers, weights, outputs = network
    return predict(layers, weights, block, threads=threads, n_outputs=outputs)


def std_block(block, network, covariance, noise_variance, threads):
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
