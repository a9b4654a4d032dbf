"""partial_fit: one pass over each batch of a stream, under the scaling of
the first batch, continuing the same state."""

import pickle

import kelvane
import numpy as np
import pytest
from sklearn.datasets import make_friedman1


@pytest.fixture(scope="module")
def stream():
    X, y = make_friedman1(3000, noise=0.3, random_state=0)
    return X[:2500], y[:2500], X[2500:], y[2500:]


def test_batches_reach_the_fit_within_two_passes(stream):
    X, y, X_test, y_test = stream
    target = kelvane.MLPRegressor((10,), random_state=0).fit(X, y).score(X_test, y_test)
    model = kelvane.MLPRegressor((10,), random_state=0)
    scores = []
    for _ in range(2):
        for start in range(0, len(y), 250):
            model.partial_fit(X[start : start + 250], y[start : start + 250])
        scores.append(model.score(X_test, y_test))
    assert scores[-1] > target - 0.005, (scores, target)
    assert model.n_iter_ == 20 and len(model.loss_curve_) == 20


def test_the_first_batch_fixes_the_scaling_and_state_carries_on(stream):
    X, y, _, _ = stream
    model = kelvane.MLPRegressor((4,), random_state=1, alpha=0.1)
    model.partial_fit(X[:200], y[:200])
    scaling = model._stream_scaling
    # Moments of the first batch (population deviations of the rows).
    np.testing.assert_allclose(scaling.input_mean, X[:200].mean(axis=0), rtol=1e-12)
    before = model.weights_.copy()
    # A later batch of another scale leaves the scaling alone ...
    model.partial_fit(10 * X[200:400], 100 * y[200:400])
    assert model._stream_scaling.target_scale == scaling.target_scale
    assert not np.array_equal(model.weights_, before)
    # ... and a pickled model continues exactly as the original.
    twin = pickle.loads(pickle.dumps(model))
    np.testing.assert_array_equal(
        twin.partial_fit(X[:100], y[:100]).weights_, model.partial_fit(X[:100], y[:100]).weights_
    )
    # fit starts over; partial_fit then continues from its weights.
    model.fit(X[:300], y[:300])
    assert model._stream_scaling is None
    fitted = model.weights_.copy()
    model.partial_fit(X[:50], y[:50])
    assert model.n_iter_ > 1 and not np.array_equal(model.weights_, fitted)


def test_partial_fit_refusals(stream):
    X, y, _, _ = stream
    model = kelvane.MLPRegressor((3,), random_state=0).partial_fit(X[:50], y[:50])
    with pytest.raises(ValueError, match="features"):
        model.partial_fit(X[:50, :4], y[:50])
    with pytest.raises(ValueError, match="outputs"):
        model.partial_fit(X[:50], np.column_stack([y[:50], y[:50]]))
    with pytest.raises(ValueError, match="solver='lm'"):
        kelvane.MLPRegressor((3,), solver="ceres").partial_fit(X[:50], y[:50])
