"""Redescending losses (arctan, tukey) fit from a monotone start, and a fit
that hears too few of its rows is refused."""

import kelvane
import numpy as np
import pytest
from kelvane import MLPRegressor


def _step(noise=0.0, seed=0, n=300):
    rng = np.random.default_rng(seed)
    x = rng.uniform(-1, 1, (n, 1))
    clean = 6.0 * (x[:, 0] > 0) + 0.5 * x[:, 0]
    return x, clean + noise * rng.standard_normal(n), clean


def _r2(values, clean):
    return 1 - np.mean((values - clean) ** 2) / np.var(clean)


@pytest.mark.parametrize("loss", ["arctan", "tukey"])
@pytest.mark.parametrize("seed", [0, 1, 3])
def test_a_clean_step_is_fitted_not_flattened(loss, seed):
    # From random weights tukey gave R² 0 on every one of these seeds.
    x, y, clean = _step(seed=seed)
    model = MLPRegressor(loss=loss, random_state=seed).fit(x, y)
    assert _r2(model.predict(x), clean) > 0.95
    result = kelvane.fit([1, 10], x, y, loss=loss, random_state=seed)
    assert _r2(kelvane.predict([1, 10], result.weights, x), clean) > 0.95
    assert result.n_iter <= 500  # the start and the continuation share max_iter


@pytest.mark.parametrize("loss, scale", [("tukey", 0.01), ("arctan", 1e-4)])
def test_a_scale_far_below_the_noise_is_refused_with_one_to_use(loss, scale):
    x, y, _ = _step(noise=1.0)
    with pytest.raises(ValueError, match=r"hears only \d+% of the rows.*set loss_scale to about"):
        MLPRegressor(loss=loss, loss_scale=scale, random_state=0).fit(x, y)


def test_outliers_are_let_go():
    x, y, clean = _step(noise=0.1)
    y[::10] += 50.0
    model = MLPRegressor(loss="tukey", random_state=0).fit(x, y)
    assert _r2(model.predict(x), clean) > 0.95


def test_a_stream_cannot_begin_one_but_continues_a_fit():
    x, y, clean = _step()
    with pytest.raises(ValueError, match="partial_fit cannot begin a fit of the tukey loss"):
        MLPRegressor(loss="tukey").partial_fit(x, y)
    model = MLPRegressor(loss="tukey", random_state=0).fit(x, y).partial_fit(x, y)
    assert _r2(model.predict(x), clean) > 0.95
