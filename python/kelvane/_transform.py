"""The power transform of skewed inputs (``input_scaling="auto"``):
Yeo-Johnson, λ fitted per column by maximum likelihood as scikit-learn's
``PowerTransformer`` fits it (with sample weights as frequencies), applied
before the network on every path that predicts (``kelvane.predict``'s
``input_lambdas``, the estimator, its files and ONNX export).

A model's transform is one vector of λ, one per input, NaN where the input
is left as it is; no vector at all (None) where no input is transformed, so
that such models predict as before, with no pass over the inputs.
"""

from __future__ import annotations

from typing import Any

import numpy as np

from kelvane import _core

# An input is transformed when it is non-negative, takes more than two
# values (an indicator's skew says nothing of its shape) and its skewness
# exceeds this: on real tables (prices, areas, counts) the network then
# spends fewer of its units on the long tail.
SKEWNESS = 1.0


def yeo_johnson(x: np.ndarray, lam: float) -> np.ndarray:
    """The Yeo-Johnson transform of x (any real values) for one λ: the
    core's (the one every prediction applies), inf where it overflows."""
    x = np.ascontiguousarray(x, dtype=np.float64).reshape(-1, 1)
    try:
        return _core.power_transform(x, np.array([lam])).ravel()
    except ValueError:
        return np.full(len(x), np.inf)


def _neg_log_likelihood(
    lam: float, x: np.ndarray, w: np.ndarray | None, total: float, log_jacobian: float
) -> float:
    """Minus the profile log-likelihood of λ for normal transformed values
    (scikit-learn's, each row counted by its weight; total: their sum,
    log_jacobian: the sum of sign(x) log(1 + |x|), which λ multiplies)."""
    y = yeo_johnson(x, lam)
    if w is None:
        variance = y.var()
    else:
        mean = w @ y / total
        variance = w @ (y - mean) ** 2 / total
    if not (np.isfinite(variance) and variance > np.finfo(np.float64).tiny):
        return np.inf
    return float(total / 2 * np.log(variance) - (lam - 1) * log_jacobian)


def fitted_lambda(x: np.ndarray, w: np.ndarray | None = None) -> float:
    """The maximum-likelihood λ of one column (Brent's method from the
    bracket (-2, 2), as scikit-learn's PowerTransformer)."""
    # Imported here: scipy.optimize maps system libraries (libbz2) that an
    # import of kelvane must not.
    from scipy import optimize

    jacobian = np.sign(x) * np.log1p(np.abs(x))
    total = float(len(x) if w is None else w.sum())
    log_jacobian = float(jacobian.sum() if w is None else w @ jacobian)
    with np.errstate(over="ignore", invalid="ignore"):
        return float(
            optimize.brent(_neg_log_likelihood, args=(x, w, total, log_jacobian), brack=(-2.0, 2.0))
        )


# The λ an input takes: its likelihood's, within [0, 1], between log(1 + x)
# and the input as it is. Columns of a few values pile up at 0 (counts of
# rare items, a screen size of 14 in most rows) and their likelihood asks for
# λ of -5 to -30, which maps 1, 2 and 3 to nearly one value and erases them.
LAMBDA_RANGE = (0.0, 1.0)


def skewness(x: np.ndarray, w: np.ndarray | None = None) -> float:
    """The (population) skewness of a column, rows counted by weight;
    0 for a column without spread."""
    with np.errstate(over="ignore", invalid="ignore"):
        centred = x - np.average(x, weights=w)
        m2 = np.average(centred**2, weights=w)
        if not (np.isfinite(m2) and m2 > 0):
            return 0.0
        return float(np.average((centred / np.sqrt(m2)) ** 3, weights=w))


def _skewed(x: np.ndarray, w: np.ndarray | None) -> bool:
    """Whether a column is to be transformed; in passes over its rows, the
    cheapest first."""
    low, high = x.min(), x.max()
    if not (low >= 0 and skewness(x, w) > SKEWNESS):
        return False
    return bool(np.any((x != low) & (x != high)))  # more than two values


def fit(X: np.ndarray, sample_weight: np.ndarray | None = None) -> np.ndarray | None:
    """The λ of each skewed non-negative input of X (NaN for the others),
    or None where there is none. Rows of weight 0 take no part."""
    if sample_weight is not None:
        kept = sample_weight > 0
        X, sample_weight = X[kept], sample_weight[kept]
    lambdas = np.full(X.shape[1], np.nan)
    for j in range(X.shape[1]):
        column = X[:, j]
        if not _skewed(column, sample_weight):
            continue
        lam = float(np.clip(fitted_lambda(column, sample_weight), *LAMBDA_RANGE))
        # A λ whose transform of the training rows overflows is no use.
        if np.isfinite(lam) and np.isfinite(yeo_johnson(column, lam)).all():
            lambdas[j] = lam
    return lambdas if np.isfinite(lambdas).any() else None


def apply(X: np.ndarray, lambdas: np.ndarray | None) -> np.ndarray:
    """X with each input of a finite λ transformed (a new float64 array; X
    itself where there is no transform), by the core. NaN or infinity in a
    transformed input raise _core.NonFiniteInputs, values the transform
    cannot map to a finite one ValueError, naming the sample and input."""
    if lambdas is None:
        return X
    return _core.power_transform(np.ascontiguousarray(X, dtype=np.float64), lambdas)


def checked(lambdas: Any, num_inputs: int) -> np.ndarray | None:
    """A caller's or a file's λ vector: None, or one finite value or NaN
    per input; ValueError otherwise."""
    if lambdas is None:
        return None
    array = np.asarray(lambdas, dtype=np.float64).ravel()
    if array.shape != (num_inputs,) or np.isinf(array).any():
        raise ValueError(
            f"input_lambdas must hold one finite value or NaN per input ({num_inputs}), "
            f"got shape {np.shape(lambdas)}"
        )
    return array if np.isfinite(array).any() else None
