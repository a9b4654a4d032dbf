"""The inputs' scaling for training: each input by its standard deviation,
or under input_scaling="auto" a two-valued input (one-hot, indicator) by the
gap between its values. A linear network under a fixed penalty is ridge
regression in the scaled units, so its predictions pin the scaling against
a NumPy solution."""

import kelvane
import numpy as np
import pytest
from kelvane import MLPRegressor

ALPHA = 0.7


def _table(n=80):
    rng = np.random.default_rng(3)
    X = np.column_stack(
        [
            rng.normal(5.0, 2.0, n),  # continuous
            (rng.random(n) < 0.06).astype(float),  # a rare category
            np.where(rng.random(n) < 0.5, 3.0, 7.0),  # two values, not 0/1
        ]
    )
    y = X[:, 0] + 4.0 * X[:, 1] - 0.5 * X[:, 2] + rng.normal(0.0, 0.3, n)
    return X, y


def _ridge(X, y, w, by_gap, X_new):
    """Predictions of ridge regression on inputs centred and divided by
    their weighted deviation (or, by_gap, a two-valued column by its gap),
    targets standardised, the intercept free."""
    counted = w > 0
    mean = w @ X / w.sum()
    spread = np.sqrt(w @ (X - mean) ** 2 / w.sum())
    for j in range(X.shape[1]):
        values = np.unique(X[counted, j])
        if by_gap and len(values) == 2:
            spread[j] = values[1] - values[0]
    my = w @ y / w.sum()
    sy = np.sqrt(w @ (y - my) ** 2 / w.sum())
    Z = (X - mean) / spread
    coef = np.linalg.solve(
        Z.T @ (w[:, None] * Z) + ALPHA * np.eye(X.shape[1]), Z.T @ (w * (y - my) / sy)
    )
    return my + sy * ((X_new - mean) / spread) @ coef


@pytest.mark.parametrize("input_scaling", ["auto", "standard"])
@pytest.mark.parametrize("weighted", [False, True])
def test_linear_fit_is_ridge_in_the_scaled_units(input_scaling, weighted):
    X, y = _table()
    w = np.ones(len(y))
    if weighted:
        # A third value on a row of weight 0 leaves the column two-valued.
        w[::7] = 2.0
        w[5] = 0.0
        X[5, 2] = 11.0
    model = MLPRegressor(
        (),
        alpha=ALPHA,
        n_init=1,
        tol=0.0,
        max_iter=50,
        input_scaling=input_scaling,
        random_state=0,
    ).fit(X, y, sample_weight=w if weighted else None)
    X_new = X + 0.25
    expected = _ridge(X, y, w, input_scaling == "auto", X_new)
    np.testing.assert_allclose(model.predict(X_new), expected, rtol=1e-7, atol=1e-9)


def test_the_scaling_reaches_kelvane_fit_and_differs_where_a_column_is_two_valued():
    X, y = _table()
    fits = {
        s: kelvane.fit([3], X, y, alpha=ALPHA, n_init=1, tol=0.0, input_scaling=s, random_state=0)
        for s in ("auto", "standard")
    }
    for s, fit in fits.items():
        predicted = kelvane.predict([3], fit.weights, X)
        np.testing.assert_allclose(
            predicted, _ridge(X, y, np.ones(len(y)), s == "auto", X), rtol=1e-7
        )
    assert not np.allclose(fits["auto"].weights, fits["standard"].weights)
