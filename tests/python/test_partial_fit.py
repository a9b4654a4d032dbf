"""partial_fit: one pass over each batch of a stream, under the scaling of
every row seen, continuing the same state."""

import pickle

import kelvane
import numpy as np
import pytest
from sklearn.datasets import make_friedman1


@pytest.fixture(scope="module")
def stream():
    X, y = make_friedman1(3000, noise=0.3, random_state=0)
    return X[:2500], y[:2500], X[2500:], y[2500:]


@pytest.mark.many_fits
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


def test_the_scaling_follows_every_row_seen_and_state_carries_on(stream):
    X, y, _, _ = stream
    model = kelvane.MLPRegressor((4,), random_state=1, alpha=0.1)
    model.partial_fit(X[:200], y[:200])
    np.testing.assert_allclose(model._stream_moments["mean_x"], X[:200].mean(axis=0), rtol=1e-12)
    # A batch of another scale moves the scaling to all rows seen; the
    # weights are re-expressed in the new units exactly (a pass stopped at
    # its start changes no prediction).
    before = model.predict(X[:50])
    other = (10 * X[200:400], 100 * y[200:400])
    model.set_params(callback=lambda record: True)
    model.partial_fit(*other)
    seen = np.concatenate([X[:200], other[0]])
    np.testing.assert_allclose(model._stream_moments["mean_x"], seen.mean(axis=0), rtol=1e-12)
    np.testing.assert_allclose(model.predict(X[:50]), before, rtol=1e-10, atol=1e-10)
    model.set_params(callback=None)
    model.partial_fit(*other)
    assert not np.allclose(model.predict(X[:50]), before)
    # A pickled model continues exactly as the original.
    twin = pickle.loads(pickle.dumps(model))
    np.testing.assert_array_equal(
        twin.partial_fit(X[:100], y[:100]).weights_, model.partial_fit(X[:100], y[:100]).weights_
    )
    # fit starts over; partial_fit then continues from its weights and
    # the moments of its data.
    model.fit(X[:300], y[:300])
    np.testing.assert_allclose(model._stream_moments["mean_x"], X[:300].mean(axis=0), rtol=1e-12)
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


def _linear_stream(layers_x, y, size):
    """A linear model (no hidden layer) streamed in batches of `size`."""
    model = kelvane.MLPRegressor((), alpha=0.5, random_state=0)
    for start in range(0, len(y), size):
        model.partial_fit(layers_x[start : start + size], y[start : start + size])
    return model


def test_a_stream_of_a_linear_model_ends_where_one_ridge_fit_ends():
    # Recursive least squares is exact for a model linear in its weights:
    # the streamed weights solve the ridge problem on all rows, which NumPy
    # solves here in the stream's final training units.
    rng = np.random.default_rng(0)
    X = rng.normal(size=(400, 3)) * [1.0, 10.0, 0.1] + [0.0, 5.0, -1.0]
    y = X @ [1.0, -0.2, 3.0] + rng.normal(size=400)
    model = _linear_stream(X, y, 50)
    mean, std = X.mean(axis=0), X.std(axis=0)
    z = np.column_stack([np.ones(400), (X - mean) / std])
    t = (y - y.mean()) / y.std()
    penalty = np.diag([0.0, 0.5, 0.5, 0.5])
    b = np.linalg.solve(z.T @ z + penalty, z.T @ t)
    expected = y.mean() + y.std() * (z @ b)
    np.testing.assert_allclose(model.predict(X), expected, rtol=1e-6, atol=1e-6 * y.std())


@pytest.fixture(scope="module")
def diabetes_passes():
    """Held-out R² of one fit, and of a stream after each of four passes
    over quarter-table chunks of scikit-learn's diabetes."""
    from sklearn.datasets import load_diabetes
    from sklearn.model_selection import train_test_split

    X, y = load_diabetes(return_X_y=True)
    X, X_test, y, y_test = train_test_split(X, y, test_size=0.25, random_state=0)
    full = kelvane.MLPRegressor((10,), random_state=0).fit(X, y).score(X_test, y_test)
    model = kelvane.MLPRegressor((10,), random_state=0)
    scores = []
    for _ in range(4):
        for start in range(0, len(y), 83):
            model.partial_fit(X[start : start + 83], y[start : start + 83])
        scores.append(model.score(X_test, y_test))
    return full, scores


@pytest.mark.many_fits
def test_passes_over_a_real_table_approach_one_fit(diabetes_passes):
    # Every pass above a constant predictor, the last within 0.03 of one
    # fit on all rows, and later passes, which see the same rows again,
    # never worse than the second by more than 0.01.
    full, scores = diabetes_passes
    assert min(scores) > 0, (scores, full)
    assert scores[-1] > full - 0.03 and scores[-1] > scores[1] - 0.01, (scores, full)


def _r2(y, fitted):
    return 1.0 - np.sum((y - fitted) ** 2) / np.sum((y - y.mean()) ** 2)


def test_a_stream_after_a_scarce_fit_keeps_a_semidefinite_prior_and_loads(tmp_path):
    # 40 rows for 121 weights: the fit's covariance is a pseudo-inverse,
    # rank-deficient with rounding's negative eigenvalues.
    X, y = make_friedman1(240, noise=0.3, random_state=3)
    model = kelvane.MLPRegressor((10,), random_state=0).fit(X[:40], y[:40])
    order = np.argsort(y)
    for start in range(0, len(y), 40):
        rows = order[start : start + 40]
        model.partial_fit(X[rows], y[rows])
        precision = model._stream_memory["precision"]
        lowest, highest = np.linalg.eigvalsh(precision)[[0, -1]]
        assert lowest >= -1e-9 * highest
    assert np.isfinite(model.weights_).all()
    assert _r2(y, model.predict(X)) > -1.0
    path = tmp_path / "stream.kvn"
    model.save(path)
    np.testing.assert_array_equal(kelvane.load(path).predict(X), model.predict(X))


def test_a_batch_that_breaks_the_objective_is_refused():
    X, y = make_friedman1(80, noise=0.3, random_state=4)
    model = kelvane.MLPRegressor((3,), random_state=0).partial_fit(X[:40], y[:40])
    # A prior not positive semi-definite has no minimum: the batch runs
    # away from it, and nothing of it is stored.
    memory = model._stream_memory
    model._stream_memory = {**memory, "precision": -1e3 * np.eye(len(memory["gradient"]))}
    weights = model.weights_.copy()
    with pytest.raises(ValueError, match="not updated"):
        model.partial_fit(X[40:], y[40:])
    np.testing.assert_array_equal(model.weights_, weights)


@pytest.fixture(scope="module")
def diabetes_split():
    from sklearn.datasets import load_diabetes
    from sklearn.model_selection import train_test_split

    X, y = load_diabetes(return_X_y=True)
    return train_test_split(X, y, test_size=0.3, random_state=0)


def _streamed(X, y, batches, **params):
    """A stream over the batches (row indices), and whether its last batch warned."""
    import warnings

    from sklearn.exceptions import ConvergenceWarning

    model = kelvane.MLPRegressor((10,), random_state=0, **params)
    for rows in batches:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            model.partial_fit(X[rows], y[rows])
    return model, any(issubclass(w.category, ConvergenceWarning) for w in caught)


@pytest.mark.many_fits
@pytest.mark.parametrize(
    "order, warns",
    [("sorted", True), ("shuffled", False)],
    ids=["sorted", "shuffled"],
)
def test_a_stream_below_its_running_mean_warns(diabetes_split, order, warns):
    Xa, Xb, ya, yb = diabetes_split
    idx = np.argsort(ya) if order == "sorted" else np.random.default_rng(0).permutation(len(ya))
    batches = [idx[s : s + 50] for _ in range(3) for s in range(0, len(ya), 50)]
    model, warned = _streamed(Xa, ya, batches)
    r2 = 1 - np.sum((yb - model.predict(Xb)) ** 2) / np.sum((yb - yb.mean()) ** 2)
    assert warned == warns and (r2 < 0) == warns, r2


@pytest.mark.many_fits
def test_a_stream_of_single_rows_learns_or_warns(diabetes_split):
    Xa, Xb, ya, yb = diabetes_split
    model, warned = _streamed(Xa, ya, [[i] for i in range(120)], alpha=1e-4)
    r2 = 1 - np.sum((yb - model.predict(Xb)) ** 2) / np.sum((yb - yb.mean()) ** 2)
    assert r2 > 0.1 or warned, r2


def test_the_prequential_tally_matches_a_hand_computation():
    rng = np.random.default_rng(0)
    X, y = rng.normal(size=(30, 2)), rng.normal(size=30)
    model = kelvane.MLPRegressor((2,), alpha=0.1, random_state=0).partial_fit(X[:20], y[:20])
    batch_x, batch_y = X[20:], y[20:]
    before = model.predict(batch_x)
    model.partial_fit(batch_x, batch_y)
    # Training units: the targets standardised by every row seen with the batch.
    scale = y.std()
    tally = model._stream_memory["prequential"]
    np.testing.assert_allclose(tally[0], np.sum(((batch_y - before) / scale) ** 2), rtol=1e-9)
    np.testing.assert_allclose(
        tally[1], np.sum(((batch_y - y[:20].mean()) / scale) ** 2), rtol=1e-9
    )
    np.testing.assert_allclose(tally[2:], [10.0, 10.0, 1.0])


def test_a_stream_continuing_an_evidence_fit_keeps_its_accuracy():
    """A fit whose penalties are the evidence's (one per input and layer)
    continued by batches: the stream starts from its weights and stays
    about as good, rather than taking the largest penalty for every
    weight."""
    rng = np.random.default_rng(8)
    X = rng.normal(size=(3500, 3))
    y = np.sin(X[:, 0]) + 0.5 * X[:, 1] + 0.3 * rng.normal(size=3500)
    model = kelvane.MLPRegressor((5,), random_state=0, n_init=1, threads=1).fit(X[:1000], y[:1000])
    assert model.alpha_ not in (1.0, 10.0, 100.0)  # the evidence's
    fitted = model.score(X[2000:], y[2000:])
    for start in range(1000, 1500, 100):
        model.partial_fit(X[start : start + 100], y[start : start + 100])
        assert model.score(X[2000:], y[2000:]) > fitted - 0.1
        assert np.sqrt(model.noise_variance_) < 0.5
