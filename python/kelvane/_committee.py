"""A committee: networks of the same layers trained from different starts,
averaged as one network.

The mean of K networks of the same layers is exactly one network whose
hidden layers hold the members' units side by side (later hidden layers
block diagonal, zeros between members), with the members' output weights
divided by K and the mean of their output biases: so a committee predicts,
saves and exports to ONNX as any network does, at K times a member's cost.

Its covariance gives, by the delta method, the variance of a mixture of the
members: the mean of the members' own variances (their covariances carried
through that linear map, times K) plus the spread of the members'
predictions about their mean, which is exactly gᵀ S g for the rank-K matrix
S = Σ_k d_k d_kᵀ / K, d_k the direction in the merged weights along which
the prediction moves from the mean to member k's (see ``_spread``). All as
factors (kelvane._covariance): the members' side by side, S's directions
as K more columns.
"""

from __future__ import annotations

from typing import Any

import numpy as np

from kelvane import _core, _covariance, _layout

# A committee's merged network is kept up to this many weights (its
# members' factors side by side cost P k_member per member to keep and
# predict with).
MAX_COVARIANCE = 2000
# A committee takes each member that is expected to add at least this much
# R² (see members_worth): the second where the committee gains 0.002, the
# third from 0.006, the fourth from 0.012, since each costs a whole fit.
MEMBER_GAIN = 0.001


def merged_layers(layers: list[int], k: int) -> list[int]:
    """The layers of K members of `layers` side by side."""
    return [layers[0], *[h * k for h in layers[1:]]]


def most_members(layers: list[int], outputs: int, limit: int) -> int:
    """The most members, up to `limit`, whose merged network keeps its
    covariance (at most MAX_COVARIANCE weights); 1 where two do not."""
    for k in range(limit, 1, -1):
        if _layout.count(merged_layers(layers, k), outputs) <= MAX_COVARIANCE:
            return k
    return 1


def members(layers: list[int], hidden: list[int]) -> int:
    """How many members of hidden widths `hidden` a network of `layers`
    holds side by side (1 for a single network); 0 if none fits."""
    if len(layers) - 1 != len(hidden) or not hidden:
        return 1 if len(layers) == 1 and not hidden else 0
    k = layers[1] // hidden[0]
    return k if k >= 1 and layers[1:] == [h * k for h in hidden] else 0


def index_map(
    layers: list[int], outputs: int, k: int, member: int
) -> tuple[np.ndarray, np.ndarray]:
    """For each flat weight of a member: its index in the merged vector and
    the factor it is multiplied by there."""
    wide = list(_layout.transitions(merged_layers(layers, k), outputs))
    narrow = list(_layout.transitions(layers, outputs))
    index = np.empty(_layout.count(layers, outputs), dtype=np.int64)
    factor = np.ones(index.size)
    last = len(narrow) - 1
    for t, (n, w) in enumerate(zip(narrow, wide)):
        out_shift = 0 if t == last else member * n.outputs
        in_shift = 0 if t == 0 else member * n.inputs
        index[n.bias] = w.bias.start + out_shift + np.arange(n.outputs)
        i, j = np.meshgrid(np.arange(n.inputs), np.arange(n.outputs), indexing="ij")
        # Column-major (rows: units of the next layer).
        index[n.weights] = w.weights.start + ((i + in_shift) * w.outputs + j + out_shift).ravel()
        if t == last:
            factor[n.bias] = 1.0 / k
            factor[n.weights] = 1.0 / k
    return index, factor


def merge_weights(layers: list[int], outputs: int, weights: list[np.ndarray]) -> np.ndarray:
    """The merged flat weights of members of `layers`."""
    k = len(weights)
    merged = np.zeros(_layout.count(merged_layers(layers, k), outputs))
    for member, w in enumerate(weights):
        index, factor = index_map(layers, outputs, k, member)
        # Only the output biases are shared between members.
        np.add.at(merged, index, factor * np.asarray(w, dtype=np.float64))
    return merged


def merge(layers: list[int], outputs: int, starts: list[dict[str, Any]]) -> dict[str, Any]:
    """The committee of trained starts (each with the fields of a result:
    weights, covariance, noise_variance, effective_parameters) as one
    network: its layers, weights, covariance (None unless every member has
    one and the merged network has at most MAX_COVARIANCE weights), noise
    variance and effective parameters (the members' means)."""
    k = len(starts)
    weights = [np.asarray(s["weights"], dtype=np.float64) for s in starts]
    merged = merge_weights(layers, outputs, weights)
    noise = np.mean([np.asarray(s["noise_variance"], dtype=np.float64) for s in starts], axis=0)
    covariances = [s["covariance"] for s in starts]
    covariance = None
    if merged.size <= MAX_COVARIANCE and all(c is not None for c in covariances):
        parts = [
            _covariance.scattered(c, *index_map(layers, outputs, k, member), merged.size)
            for member, c in enumerate(covariances)
        ]
        directions = _spread(layers, outputs, weights, merged)
        spread = _covariance.Factor(
            *(np.zeros(0, dtype=np.int64),) * 2,
            np.zeros(0),
            directions,
            np.full(directions.shape[1], 1.0 / k),
        )
        covariance = _covariance.joined([*parts, spread], [float(k)] * k + [1.0])
    return {
        "layers": merged_layers(layers, k),
        "weights": merged,
        "covariance": covariance,
        "noise_variance": float(noise) if noise.ndim == 0 else noise,
        "effective_parameters": float(np.mean([s["effective_parameters"] for s in starts])),
    }


def members_worth(first: dict[str, Any], y: np.ndarray, sample_weight: Any, limit: int) -> int:
    """How many members, up to `limit`, to average with a trained start
    (1: none): each one more is expected to add MEMBER_GAIN of R² or more.

    The weights' uncertainty adds about σ² γ / N to a prediction's error
    (the delta method, averaged over the training samples: the trace of the
    hat matrix), σ² = MSE N / (N - γ); a committee of K independent members
    removes (1 - 1/K) of it, so its K-th member adds 1 / (K (K - 1)) of it.
    As a share of the targets' variance: the training MSE's share times
    γ / (N - γ). Members found in other minima differ by more than that,
    so it is a floor of the gain. Without a count of determined
    parameters, the weights count."""
    if first["reason"] in ("callback", "time_limit"):
        return 1
    total = len(y) if sample_weight is None else float(np.sum(sample_weight))
    gamma = first["effective_parameters"]
    if not np.isfinite(gamma):
        gamma = float(first["weights"].size)
    spread = np.average(
        (y - np.average(y, axis=0, weights=sample_weight)) ** 2, axis=0, weights=sample_weight
    )
    share = float(first["mse"] / max(float(np.mean(spread)), 1e-300))
    floor = share * gamma / max(total - gamma, 1.0)
    k = 1
    while k < limit and floor / (k * (k + 1)) >= MEMBER_GAIN:
        k += 1
    return k


def combined(
    layers: list[int],
    starts: list[dict[str, Any]],
    x: np.ndarray,
    y: np.ndarray,
    sample_weight: Any,
    threads: int,
) -> dict[str, Any]:
    """The fields of a result that the committee of `starts` changes: the
    merged network (see merge), its training MSE, and the noise variance of
    its own residuals, each output's with N - γ / m degrees of freedom (γ
    the members' mean), as a single network's (squared error only)."""
    outputs = 1 if y.ndim == 1 else y.shape[1]
    fields = merge(layers, outputs, starts)
    out = _core.predict(fields["layers"], fields["weights"], x, threads, outputs)
    error = ((out - y) ** 2).reshape(len(y), outputs)
    squares = np.average(error, axis=0, weights=sample_weight)
    total = len(y) if sample_weight is None else float(np.sum(sample_weight))
    freedom = max(total - fields["effective_parameters"] / outputs, 1.0)
    noise = squares * total / freedom
    fields["mse"] = float(squares.mean())
    fields["noise_variance"] = float(noise[0]) if outputs == 1 else noise
    return fields


def _spread(
    layers: list[int], outputs: int, weights: list[np.ndarray], merged: np.ndarray
) -> np.ndarray:
    """The directions d_kj (columns) with gᵀ S g, S = Σ d dᵀ / K, the
    variance of the members' predictions about their mean, g the merged
    network's gradient for an output.

    Member k's output j is f_kj = w_kj · h_k + b_kj, the mean's
    f̄_j = Σ_i w_ij · h_i / K + b̄_j; their difference is d_kjᵀ g with d_kj
    holding w_kj - w_kj / K on member k's output weights of output j,
    -w_ij / K on member i's, and b_kj - b̄_j on the output bias j. The
    directions of different outputs touch disjoint weights, to which the
    other outputs' gradients are zero."""
    k = len(weights)
    last = list(_layout.transitions(layers, outputs))[-1]
    wide = list(_layout.transitions(merged_layers(layers, k), outputs))[-1]
    size = merged.size
    directions = []
    bias = merged[wide.bias]
    for member, w in enumerate(weights):
        index, _ = index_map(layers, outputs, k, member)
        for j in range(outputs):
            d = np.zeros(size)
            d[wide.weights][j :: wide.outputs] = -merged[wide.weights][j :: wide.outputs]
            own = index[last.weights][j :: last.outputs]
            d[own] += w[last.weights][j :: last.outputs]
            d[wide.bias.start + j] = w[last.bias][j] - bias[j]
            directions.append(d)
    return np.ascontiguousarray(np.column_stack(directions))
