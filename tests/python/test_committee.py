"""Committees: on data scarce for the network, n_init="auto" trains several
starts to the end and averages them, merged into one network."""

import kelvane
import numpy as np
import pytest
from conftest import forward
from kelvane import MLPRegressor, _committee, _core, _covariance
from kelvane._settings import Settings


def _starts(layers, x, y, k, outputs):
    """k starts trained to the end under one fixed penalty."""
    options = Settings(alpha=0.5, max_iter=80).options(layers, outputs, 3)
    options.num_starts = k
    options.keep_starts = True
    return _covariance.converted(_core.train(options, x, y))["starts"]


@pytest.mark.parametrize("layers, outputs", [([3, 4], 1), ([3, 3, 2], 2)])
def test_a_merged_committee_is_the_mixture_of_its_members(rng, layers, outputs):
    x = rng.normal(size=(150, 3))
    clean = np.column_stack([np.sin(x[:, 0]) + x[:, 1] * x[:, 2], np.tanh(x[:, 0] - x[:, 2])])
    y = (clean + 0.1 * rng.normal(size=clean.shape))[:, :outputs].squeeze()
    starts = _starts(layers, x, y, 3, outputs)
    merged = _committee.merge(layers, outputs, starts)
    assert merged["layers"] == [3, *[3 * h for h in layers[1:]]]
    fresh = rng.normal(size=(40, 3))
    each = np.array([forward(layers, s["weights"], fresh, outputs) for s in starts])
    mean = forward(merged["layers"], merged["weights"], fresh, outputs)
    np.testing.assert_allclose(mean, each.mean(axis=0), rtol=0, atol=1e-12)
    # The delta method on the merged covariance gives the mixture's
    # variance: the members' own, averaged, plus their spread.
    own = [
        kelvane.predict(layers, s["weights"], fresh, covariance=s["covariance"], n_outputs=outputs)[
            1
        ]
        ** 2
        for s in starts
    ]
    _, std = kelvane.predict(
        merged["layers"],
        merged["weights"],
        fresh,
        covariance=merged["covariance"],
        n_outputs=outputs,
    )
    np.testing.assert_allclose(std**2, np.mean(own, axis=0) + each.var(axis=0), rtol=1e-6)
    np.testing.assert_allclose(
        merged["noise_variance"], np.mean([s["noise_variance"] for s in starts], axis=0)
    )


def test_scarce_data_get_a_committee_that_acts_as_one_network(rng, tmp_path):
    x = rng.uniform(-1, 1, (120, 4))
    y = np.sin(2 * x[:, 0]) + x[:, 1] * x[:, 2] + 0.1 * rng.normal(size=120)
    model = MLPRegressor((5,), random_state=0).fit(x, y)
    members = model.layers_[1] // 5
    assert members >= 2 and model.layers_ == [4, 5 * members]
    assert model.hidden_layer_sizes == (5,)
    np.testing.assert_allclose(
        model.predict(x), forward(model.layers_, model.weights_, x), atol=1e-12
    )
    mean, std = model.predict(x, return_std=True)
    assert np.all(std > 0)
    model.save(tmp_path / "c.npz")
    loaded = kelvane.load(tmp_path / "c.npz")
    np.testing.assert_array_equal(loaded.predict(x, return_std=True)[1], std)
    # A warm start goes on with the committee as the one network it is.
    again = MLPRegressor((5,), random_state=0, warm_start=True, max_iter=3)
    again.__dict__.update(loaded.__dict__)
    again.fit(x, y)
    assert again.layers_ == model.layers_


def test_plentiful_data_keep_one_network(rng):
    x = rng.uniform(-1, 1, (800, 2))
    y = np.sin(2 * x[:, 0]) * x[:, 1] + 0.05 * rng.normal(size=800)
    model = MLPRegressor((4,), random_state=0).fit(x, y)
    assert model.layers_ == [2, 4]


@pytest.mark.parametrize(
    "floor, reason, limit, expected",
    [
        # The K-th member adds floor / (K (K - 1)) of R², and is taken from
        # 0.001: the second from a floor of 0.002, the third 0.006, the
        # fourth 0.012.
        (0.0019, "tol", 4, 1),
        (0.0021, "tol", 4, 2),
        (0.0061, "tol", 4, 3),
        (0.0121, "tol", 4, 4),
        (0.0121, "tol", 2, 2),
        (0.5, "time_limit", 4, 1),
    ],
)
def test_members_are_added_only_where_each_is_expected_to_gain(floor, reason, limit, expected):
    y = np.tile([-1.0, 1.0], 500)  # variance 1
    # floor = MSE / variance * γ / (N - γ) = MSE / 9 with γ = 100, N = 1000.
    first = {"reason": reason, "effective_parameters": 100.0, "mse": 9 * floor}
    assert _committee.members_worth(first, y, None, limit) == expected
