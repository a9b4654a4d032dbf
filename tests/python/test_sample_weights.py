"""Sample weights are frequencies whose overall scale does not matter, and a
row of weight 0 is a dropped row on every path: training, held-out
validation, the cross-validated penalty."""

import kelvane
import numpy as np
import pytest
from kelvane import MLPRegressor
from sklearn.datasets import make_friedman1


@pytest.fixture(scope="module")
def data():
    X, y = make_friedman1(900, noise=0.3, random_state=0)
    return X[:600], y[:600], X[600:], y[600:]


@pytest.fixture(scope="module")
def unit_fit(data):
    """The fit with unit weights under given settings, made once for every
    total it is compared with (a seeded fit is deterministic)."""
    X, y, _, _ = data
    fits = {}

    def fit(weights, **settings):
        key = (weights, tuple(sorted(settings.items())))
        if key not in fits:
            w = np.ones(len(y)) if weights else None
            fits[key] = MLPRegressor((8,), **settings).fit(X, y, sample_weight=w)
        return fits[key]

    return fit


TOTALS = {"normalised": 1 / 600, "tiny": 1e-30, "huge": 1e32}


@pytest.mark.parametrize("total", sorted(TOTALS))
def test_scaling_every_weight_changes_nothing_without_a_penalty(data, unit_fit, total):
    X, y, X_test, _ = data
    settings = dict(alpha=0, random_state=0, max_iter=60)
    ones = unit_fit(True, **settings)
    scaled = MLPRegressor((8,), **settings).fit(X, y, sample_weight=np.full(len(y), TOTALS[total]))
    assert scaled.n_iter_ == ones.n_iter_
    np.testing.assert_allclose(scaled.predict(X_test), ones.predict(X_test), rtol=0, atol=1e-9)


@pytest.mark.parametrize("alpha", ["auto", 0.01])
@pytest.mark.parametrize("total", sorted(TOTALS))
def test_normalised_and_extreme_weights_fit_as_well_as_unit_ones(data, unit_fit, total, alpha):
    # With a penalty, normalised and tiny weights count as the rows they
    # weigh (exactly the unit weights' fit); a huge total is a huge number
    # of samples, for which the penalty fades, as scikit-learn's does.
    X, y, X_test, y_test = data
    settings = dict(alpha=alpha, random_state=0, max_iter=60)
    ones = unit_fit(False, **settings).score(X_test, y_test)
    scaled = MLPRegressor((8,), **settings).fit(X, y, sample_weight=np.full(len(y), TOTALS[total]))
    assert ones > 0.97
    assert scaled.score(X_test, y_test) > ones - 0.01


def test_the_fast_trainer_takes_normalised_weights(data):
    X, y, X_test, y_test = data
    result = kelvane.fit([10, 8], X, y, sample_weight=np.full(len(y), 1 / len(y)), random_state=0)
    assert result.mse < 0.5 and result.n_iter > 5


def _with_junk(X, y, rng):
    """The rows, then as many again with junk targets and weight 0."""
    junk = rng.permutation(len(y))
    Xj = np.concatenate([X, X[junk] + 0.01])
    yj = np.concatenate([y, 100 * rng.normal(size=len(y))])
    w = np.concatenate([np.ones(len(y)), np.zeros(len(y))])
    order = rng.permutation(len(yj))  # interleaved
    return Xj[order], yj[order], w[order]


# Each path: the estimator, and how many of the rows it takes (scarce rows
# for the cross-validated penalty).
PATHS = {
    "early stopping": (dict(early_stopping=True, max_iter=40), 600),
    "cross-validated penalty": (dict(max_iter=40), 80),
    "held-out penalty of matrix-free steps": (dict(linear_solver="cg", max_iter=15), 600),
}


@pytest.mark.parametrize("path", sorted(PATHS))
def test_weight_zero_rows_are_dropped_rows(data, path):
    X, y, X_test, y_test = data
    settings, rows = PATHS[path]
    Xj, yj, w = _with_junk(X[:rows], y[:rows], np.random.default_rng(3))
    weighted = MLPRegressor((8,), random_state=0, **settings).fit(Xj, yj, sample_weight=w)
    kept = w > 0
    dropped = MLPRegressor((8,), random_state=0, **settings).fit(Xj[kept], yj[kept])
    assert weighted.score(X_test, y_test) > 0.5
    np.testing.assert_allclose(weighted.predict(X_test), dropped.predict(X_test), atol=1e-9)


def test_validation_rows_count_by_their_weights(data):
    X, y, X_test, y_test = data
    w = np.random.default_rng(4).integers(1, 4, size=len(y_test)).astype(float)
    common = dict(random_state=0, max_iter=15, n_init=1, alpha=0.01)
    weighted = kelvane.fit([10, 6], X, y, validation_data=(X_test, y_test, w), **common)
    repeated = kelvane.fit(
        [10, 6],
        X,
        y,
        validation_data=(
            np.repeat(X_test, w.astype(int), axis=0),
            np.repeat(y_test, w.astype(int)),
        ),
        **common,
    )
    assert weighted.validation_mse == pytest.approx(repeated.validation_mse, rel=1e-12)
    np.testing.assert_allclose(weighted.weights, repeated.weights, rtol=1e-9, atol=1e-12)
