"""The weights' covariance as a factor, C = S + V diag(s) Vᵀ, never as its
P x P matrix.

A fit's covariance σ² (JᵀJ + A)⁻¹ differs from the penalty's prior
variance σ² A⁻¹ only along the directions the data determine, which are
few (about the effective number of parameters) however wide the network:
S is that prior variance in the caller's units (diagonal but for each
first-layer unit's bias, which the inputs' offsets tie to its weights) and
V holds those directions, each with a signed weight s. A prediction's
variance gᵀ C g then costs O(P k), and a file keeps O(P k) numbers.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np

from kelvane import _core

# How far below zero the smallest eigenvalue of a covariance may fall
# (a share of its largest) and still count as positive semi-definite:
# rounding of a matrix folded into the raw units, never an edit.
PSD_TOLERANCE = 1e-8
# Weights up to which a file's covariance is checked as the dense matrix it
# implies (P² memory, P³ time); beyond, by the variances it implies.
DENSE_CHECK_LIMIT = 2000


@dataclass(frozen=True, eq=False)
class Factor:
    """C = S + V diag(s) Vᵀ over P weights: S in coordinates (``rows``,
    ``cols``, ``values``: both triangles), V (``vectors``, shape (P, k))
    and s (``weights``, shape (k,))."""

    rows: np.ndarray
    cols: np.ndarray
    values: np.ndarray
    vectors: np.ndarray
    weights: np.ndarray

    @property
    def size(self) -> int:
        """P, the number of weights."""
        return int(self.vectors.shape[0])

    def dense(self) -> np.ndarray:
        """The P x P matrix (P² memory: for small networks only)."""
        out = (self.vectors * self.weights) @ self.vectors.T
        np.add.at(out, (self.rows, self.cols), self.values)
        return np.asarray(out)

    def variance(
        self, layers: list[int], weights: np.ndarray, x: np.ndarray, threads: int, outputs: int
    ) -> np.ndarray:
        """gᵀ C g of each output at each sample of x."""
        return np.asarray(
            _core.predict_variance(
                layers,
                np.ascontiguousarray(weights, dtype=np.float64),
                np.ascontiguousarray(x, dtype=np.float64),
                {name: getattr(self, name) for name in MEMBERS},
                threads,
                outputs,
            )
        )


def of(raw: dict[str, Any] | Factor | None) -> Factor | None:
    """The factor of a fit's result (None: not computed; a Factor as it
    is)."""
    if raw is None or isinstance(raw, Factor):
        return raw
    return Factor(
        np.ascontiguousarray(raw["rows"], dtype=np.int64),
        np.ascontiguousarray(raw["cols"], dtype=np.int64),
        np.ascontiguousarray(raw["values"], dtype=np.float64),
        np.ascontiguousarray(raw["vectors"], dtype=np.float64),
        np.ascontiguousarray(raw["weights"], dtype=np.float64),
    )


def from_dense(covariance: np.ndarray) -> Factor:
    """The factor of a dense symmetric covariance (V its eigenvectors, s
    their eigenvalues, S empty): for files written before factors and for
    callers that give a matrix."""
    values, vectors = np.linalg.eigh(0.5 * (covariance + covariance.T))
    keep = values != 0.0
    empty = np.zeros(0, dtype=np.int64)
    return Factor(
        empty,
        empty.copy(),
        np.zeros(0),
        np.ascontiguousarray(vectors[:, keep]),
        np.ascontiguousarray(values[keep]),
    )


def given(covariance: Any, size: int) -> Factor:
    """A caller's covariance: a Factor, or a (P, P) array; ValueError for
    one of another size."""
    if isinstance(covariance, Factor):
        if covariance.size != size:
            raise ValueError(f"covariance is for {covariance.size} weights, the network has {size}")
        return covariance
    c = np.asarray(covariance, dtype=np.float64)
    if c.shape != (size, size):
        raise ValueError(f"covariance must have shape ({size}, {size}), got {c.shape}")
    if not np.isfinite(c).all():
        raise ValueError("covariance holds NaN or infinity")
    return from_dense(c)


def scattered(factor: Factor, index: np.ndarray, scale: np.ndarray, size: int) -> Factor:
    """The factor of M C Mᵀ, M the map that puts weight i at `index[i]`
    times `scale[i]` among `size` weights (a committee's member)."""
    vectors = np.zeros((size, factor.vectors.shape[1]))
    vectors[index] = scale[:, None] * factor.vectors
    return Factor(
        index[factor.rows],
        index[factor.cols],
        scale[factor.rows] * scale[factor.cols] * factor.values,
        vectors,
        factor.weights.copy(),
    )


def joined(factors: list[Factor], weights: list[float]) -> Factor:
    """The factor of Σ w_i C_i (factors of the same size)."""
    return Factor(
        np.concatenate([f.rows for f in factors]),
        np.concatenate([f.cols for f in factors]),
        np.concatenate([w * f.values for f, w in zip(factors, weights)]),
        np.ascontiguousarray(np.hstack([f.vectors for f in factors])),
        np.concatenate([w * f.weights for f, w in zip(factors, weights)]),
    )


def arrays(factor: Factor | None) -> dict[str, np.ndarray]:
    """File members (covariance_*; all empty for none)."""
    if factor is None:
        empty = np.zeros(0)
        return {
            "covariance_rows": empty.astype(np.int64),
            "covariance_cols": empty.astype(np.int64),
            "covariance_values": empty,
            "covariance_vectors": np.zeros((0, 0)),
            "covariance_weights": empty,
        }
    return {f"covariance_{name}": getattr(factor, name) for name in MEMBERS}


MEMBERS = ("rows", "cols", "values", "vectors", "weights")


def problem(factor: Factor) -> str | None:
    """What makes a stored factor no fit's covariance (None: nothing):
    finite, indices within P, S symmetric, and the matrix it implies
    positive semi-definite within PSD_TOLERANCE (all its eigenvalues up to
    DENSE_CHECK_LIMIT weights; beyond, see _sparse_problem)."""
    p = factor.size
    numbers = (factor.values, factor.vectors, factor.weights)
    if not all(np.isfinite(a).all() for a in numbers):
        return "the covariance holds NaN or infinity"
    for index in (factor.rows, factor.cols):
        if index.size and (index.min() < 0 or index.max() >= p):
            return "the covariance's indices are outside the weights"
    if p <= DENSE_CHECK_LIMIT:
        return dense_problem(factor.dense())
    return _sparse_problem(factor)


# Random directions along which a large factor's variance is checked.
_PROBES = 16


def _sparse_problem(factor: Factor) -> str | None:
    """problem beyond DENSE_CHECK_LIMIT weights, where every eigenvalue
    would cost P³: S symmetric, and the variances that S and the whole
    factor imply along every weight and along _PROBES seeded random
    directions at least -PSD_TOLERANCE of the largest (necessary
    conditions only)."""
    import scipy.sparse  # SciPy only where a large file loads

    p = factor.size
    s = scipy.sparse.coo_matrix((factor.values, (factor.rows, factor.cols)), shape=(p, p)).tocsr()
    scale = float(abs(s).max()) if s.nnz else 0.0
    if s.nnz and abs(s - s.T).max() > PSD_TOLERANCE * scale:
        return "the covariance is not symmetric"
    probes = np.hstack([np.eye(p, 1), np.random.default_rng(0).normal(size=(p, _PROBES))])
    prior = np.concatenate([s.diagonal(), np.einsum("ij,ij->j", probes, s @ probes)])
    implied = prior + np.concatenate(
        [
            (factor.vectors**2) @ factor.weights,
            ((factor.vectors.T @ probes) ** 2).T @ factor.weights,
        ]
    )
    # S alone is a covariance too (the penalty's prior variance).
    for variances in (prior, implied):
        if (variances < -PSD_TOLERANCE * float(np.abs(variances).max(initial=0.0))).any():
            return "the covariance is not positive semi-definite (a variance below zero)"
    return None


def dense_problem(covariance: np.ndarray) -> str | None:
    """As problem, for a P x P matrix."""
    largest = float(np.abs(covariance).max(initial=0.0))
    if np.abs(covariance - covariance.T).max(initial=0.0) > PSD_TOLERANCE * largest:
        return "the covariance is not symmetric"
    eigenvalues = np.linalg.eigvalsh(covariance)
    if eigenvalues.size and eigenvalues[0] < -PSD_TOLERANCE * max(eigenvalues[-1], 0.0):
        return (
            f"the covariance is not positive semi-definite (eigenvalues from "
            f"{eigenvalues[0]:.3g} to {eigenvalues[-1]:.3g})"
        )
    return None


def converted(raw: dict[str, Any]) -> dict[str, Any]:
    """A trainer's result with its covariance (and each kept start's) as a
    Factor."""
    raw["covariance"] = of(raw["covariance"])
    for start in raw.get("starts", []):
        start["covariance"] = of(start["covariance"])
    return raw
