"""Defaults that suit the data: the penalty chosen from the data, starts
that are screened, prediction intervals and sample weights."""

import kelvane
import numpy as np
import pytest
from conftest import forward
from kelvane import MLPRegressor


def test_pure_noise_drives_the_network_towards_a_constant(rng):
    x = rng.uniform(-1, 1, (300, 2))
    y = rng.normal(size=300)
    for alpha in ("auto", 0.0):
        r = kelvane.fit([2, 10], x, y, random_state=0, alpha=alpha, max_iter=200)
        spread = np.std(forward([2, 10], r.weights, x))
        if alpha == "auto":
            assert spread < 0.1 * np.std(y), spread
        else:  # without a penalty the network fits the noise
            assert spread > 0.3 * np.std(y), spread


@pytest.mark.many_fits
def test_noise_free_targets_are_fitted_to_high_accuracy():
    x = np.linspace(-1, 1, 4000)
    r = kelvane.fit([1, 20], x, np.sinc(10 * x), random_state=1, max_iter=300)
    assert r.mse < 1e-6 and r.alpha < 1e-2


@pytest.mark.parametrize("alpha", [0.5, "auto"])
def test_integer_weights_act_as_repeated_rows_and_zeros_as_dropped(rng, alpha):
    x = rng.uniform(-1, 1, (120, 2))
    y = np.sin(2 * x[:, 0]) + x[:, 1] ** 2 + 0.1 * rng.normal(size=120)
    w = rng.integers(0, 4, size=120).astype(float)
    kwargs = dict(random_state=0, alpha=alpha, n_init=1, batch_size=None, max_iter=40)
    weighted = kelvane.fit([2, 5], x, y, sample_weight=w, **kwargs)
    rows = np.repeat(np.arange(120), w.astype(int))
    repeated = kelvane.fit([2, 5], x[rows], y[rows], **kwargs)
    # The same folds choose the same penalty; where that is the evidence,
    # its re-estimation after every step carries the rounding of sums taken
    # in another order into the penalty, and over 40 steps into the
    # weights' fourth digit.
    tol = 1e-8 if alpha != "auto" or weighted.alpha in (1.0, 10.0, 100.0) else 1e-3
    assert weighted.alpha == pytest.approx(repeated.alpha, rel=tol)
    np.testing.assert_allclose(weighted.weights, repeated.weights, rtol=tol, atol=tol)
    assert weighted.mse == pytest.approx(repeated.mse, rel=tol)


def test_sample_weights_are_checked():
    x, y = np.zeros((4, 1)), np.arange(4.0)
    for bad, text in (
        (np.array([1.0, -1.0, 1.0, 1.0]), "not negative"),
        (np.zeros(4), "all zero"),
        (np.ones(3), "3 values for 4"),
    ):
        with pytest.raises(ValueError, match=text):
            kelvane.fit([1, 2], x, y, sample_weight=bad)


# Squares, and a robust loss bending far below the noise (its noise
# variance from the curvature weights alone was an eighth of the noise's).
@pytest.mark.parametrize("loss, scale", [("squared_error", 1.0), ("huber", 0.01)])
def test_intervals_cover_what_they_claim(rng, loss, scale):
    # y = sin(3x) + noise of known deviation 0.1: 90 % intervals on fresh
    # points cover 90 % of them, within the sampling error of 2,000 points.
    x = rng.uniform(-1, 1, 600)
    y = np.sin(3 * x) + 0.1 * rng.normal(size=600)
    model = MLPRegressor((8,), loss=loss, loss_scale=scale, random_state=0)
    model.fit(x.reshape(-1, 1), y)
    assert np.sqrt(model.noise_variance_) == pytest.approx(0.1, rel=0.15)
    fresh = rng.uniform(-1, 1, 2000)
    observed = np.sin(3 * fresh) + 0.1 * rng.normal(size=2000)
    mean, std = model.predict(fresh.reshape(-1, 1), return_std=True)
    covered = np.mean(np.abs(observed - mean) < 1.6449 * std)
    assert 0.86 < covered < 0.94, covered
    # The weights' part: larger away from the data than inside it.
    _, outside = model.predict(np.array([[3.0]]), return_std=True)
    assert outside[0] > std.max()


@pytest.mark.parametrize("seed", [1, 2])
def test_screening_drops_starts_far_behind_and_the_best_goes_on(seed, monkeypatch):
    """Starts are screened one after another for 5 iterations; one whose
    objective from iteration 3 on is over 10 times the leader's at the same
    iteration stops there (seed 1: one does), and the best screened start
    goes on. The rule is replayed here from the records. The surface is
    noiseless, where the screening would widen (test_stopping tests that):
    here it does not."""
    monkeypatch.setattr(kelvane._settings, "QUIET_STARTS", 0)
    monkeypatch.setattr(kelvane._settings, "QUIET_SCREENING", 0)
    rng = np.random.default_rng(seed)
    x = rng.uniform(-1, 1, (900, 2))
    y = np.tanh(3 * x[:, 0] * x[:, 1]) + np.sin(4 * x[:, 0])
    records = []
    r = kelvane.fit([2, 12], x, y, random_state=3, max_iter=50, alpha=0.0, callback=records.append)
    screen = 5
    screening = [rec for rec in records if rec.start != r.best_start or rec.iteration <= screen]
    assert [rec.start for rec in screening] == sorted(rec.start for rec in screening)
    losses = {}
    for rec in screening:
        losses.setdefault(rec.start, []).append(rec.loss)
    assert sorted(losses) == [0, 1, 2, 3]
    leader, dropped = None, 0
    for start in range(4):
        own = losses[start]
        behind = [
            i
            for i in range(3, min(len(own), screen + 1))
            if leader is not None and own[i] > 10 * losses[leader][i]
        ]
        assert len(own) == (behind[0] + 1 if behind else screen + 1)
        dropped += bool(behind)
        if not behind and (leader is None or own[-1] < losses[leader][-1]):
            leader = start
    assert r.best_start == leader and dropped == (seed == 1)
    later = {rec.start for rec in records if rec.iteration > screen}
    assert later == {leader}
    assert [h.iteration for h in r.history] == list(range(r.n_iter + 1))


def test_intervals_survive_save_and_load(rng, tmp_path):
    x = rng.uniform(-1, 1, (200, 2))
    y = x[:, 0] * x[:, 1] + 0.05 * rng.normal(size=200)
    model = MLPRegressor((5,), random_state=0).fit(x, y)
    model.save(tmp_path / "m.npz")
    loaded = kelvane.load(tmp_path / "m.npz")
    for a, b in zip(model.predict(x, return_std=True), loaded.predict(x, return_std=True)):
        np.testing.assert_array_equal(a, b)
    assert loaded.alpha_ == model.alpha_


def _unit_fixture():
    """A small noisy surface, scarce enough that n_init="auto" averages a
    committee."""
    rng = np.random.default_rng(0)
    x = rng.uniform(-2, 2, (120, 2))
    y = np.sin(x[:, 0]) + 0.5 * x[:, 1] + 0.2 * rng.normal(size=120)
    return x, y, rng.uniform(-2, 2, (50, 2))


# (scale, offset) of the targets: std follows their unit, ignores their offset.
UNITS = {
    "1e-16": (1e-16, 0.0),
    "1e-20": (1e-20, 0.0),
    "1e6": (1e6, 0.0),
    "offset 1e12": (1.0, 1e12),
}


@pytest.mark.parametrize("n_init, committee", [(1, False), ("auto", True)])
@pytest.mark.parametrize("unit", UNITS.values(), ids=UNITS.keys())
def test_intervals_follow_the_targets_unit(n_init, committee, unit):
    x, y, fresh = _unit_fixture()

    def fitted(scale, offset):
        model = MLPRegressor((5,), n_init=n_init, random_state=0).fit(x, scale * y + offset)
        assert (model.layers_[1] > 5) == committee
        covariance = model.covariance_.dense()
        eigenvalues = np.linalg.eigvalsh(covariance)
        assert eigenvalues[0] >= -1e-8 * eigenvalues[-1]
        np.testing.assert_allclose(covariance, covariance.T, rtol=0, atol=1e-12 * eigenvalues[-1])
        mean, std = model.predict(fresh, return_std=True)
        return (mean - offset) / scale, std / scale

    mean, std = fitted(1.0, 0.0)
    other_mean, other_std = fitted(*unit)
    np.testing.assert_allclose(other_std, std, rtol=0.05)
    # A 1e12 offset leaves float64 a resolution of 1e-4 in y.
    np.testing.assert_allclose(other_mean, mean, atol=0.05 * std.min())


def test_intervals_are_the_delta_method():
    # sqrt(σ² + J C Jᵀ) with J from central differences of the outputs.
    x, y, fresh = _unit_fixture()
    model = MLPRegressor((2,), n_init=1, random_state=0).fit(x, y)
    mean, std = model.predict(fresh, return_std=True)
    w = model.weights_
    step = 1e-6
    jacobian = np.empty((len(fresh), w.size))
    for i in range(w.size):
        up, down = w.copy(), w.copy()
        up[i] += step
        down[i] -= step
        jacobian[:, i] = (
            kelvane.predict(model.layers_, up, fresh) - kelvane.predict(model.layers_, down, fresh)
        ) / (2 * step)
    variance = np.einsum("sp,pq,sq->s", jacobian, model.covariance_.dense(), jacobian)
    np.testing.assert_allclose(std, np.sqrt(variance + model.noise_variance_), rtol=1e-6)


def test_intervals_are_refused_where_there_is_no_covariance(rng):
    x = rng.uniform(-1, 1, (50, 1))
    model = MLPRegressor((3,), solver="ceres", max_iter=5).fit(x, x[:, 0])
    with pytest.raises(ValueError, match="covariance"):
        model.predict(x, return_std=True)


def test_a_network_larger_than_the_data_is_warned_about(rng):
    x = rng.uniform(-1, 1, (30, 3))
    with pytest.warns(UserWarning, match="41 weights for 30 samples"):
        MLPRegressor((8,), random_state=0).fit(x, x.sum(axis=1))
