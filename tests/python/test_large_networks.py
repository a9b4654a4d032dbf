"""Matrix-free steps for networks too large for the normal equations."""

import subprocess
import sys

import kelvane
import numpy as np
import pytest
from conftest import forward


@pytest.fixture
def friedman(rng):
    x = rng.uniform(0, 1, (600, 5))
    y = (
        10 * np.sin(np.pi * x[:, 0] * x[:, 1])
        + 20 * (x[:, 2] - 0.5) ** 2
        + 10 * x[:, 3]
        + 5 * x[:, 4]
        + 0.5 * rng.normal(size=600)
    )
    return x, y


@pytest.mark.parametrize(
    "settings",
    [
        dict(alpha=1.0),
        dict(alpha=0.5, loss="huber", loss_scale=1.0),
        dict(alpha=0.0, sample_weight=np.arange(600) % 3 + 0.5),
    ],
)
def test_both_paths_reach_the_same_optimum(friedman, settings):
    # A model linear in its weights has one optimum, which both ways of
    # solving the steps must reach.
    x, y = friedman
    fits = {
        solver: kelvane.fit(
            [5],
            x,
            y,
            random_state=0,
            n_init=1,
            max_iter=100,
            tol=0.0,
            batch_size=None,
            linear_solver=solver,
            **settings,
        )
        for solver in ("dense", "cg")
    }
    assert fits["cg"].linear_solver == "cg" and fits["dense"].linear_solver == "dense"
    np.testing.assert_allclose(fits["cg"].weights, fits["dense"].weights, rtol=1e-6, atol=1e-6)


def test_early_stopping_chosen_penalty_and_time_limit_on_the_matrix_free_path(friedman):
    x, y = friedman
    common = dict(random_state=0, n_init=1, batch_size=None, linear_solver="cg")
    stopped = kelvane.fit(
        [5, 8],
        x[:500],
        y[:500],
        validation_data=(x[500:], y[500:]),
        alpha=1.0,
        max_iter=500,
        **common,
    )
    assert stopped.reason == "validation"
    auto = kelvane.fit([5, 8], x, y, max_iter=100, **common)
    assert np.mean((forward([5, 8], auto.weights, x) - y) ** 2) < 0.1 * np.var(y)
    timed = kelvane.fit([5, 8], x, y, time_limit=1e-4, max_iter=10**6, **common)
    assert timed.reason == "time_limit"


def test_intervals_are_refused_beyond_the_covariance_limit(rng):
    x = rng.uniform(-1, 1, (400, 50))
    model = kelvane.MLPRegressor((400,), max_iter=2, random_state=0).fit(x, x[:, 0])
    assert len(model.weights_) > 20000 and model.covariance_ is None
    with pytest.raises(ValueError, match="at most 20,000 weights"):
        model.predict(x, return_std=True)


MEMORY_SCRIPT = """
import resource, numpy as np, kelvane
rng = np.random.default_rng(0)
x = rng.uniform(-1, 1, (300, 100)); y = x[:, 0] * x[:, 1]
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
r = kelvane.fit([100, 2000], x, y, max_iter=2, n_init=1, alpha=1.0, batch_size=None)
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(r.linear_solver, len(r.weights), (after - before) * 1024)
"""


@pytest.mark.many_fits
def test_a_large_network_trains_in_memory_linear_in_its_weights():
    # 204,001 weights: formed normal equations would take (threads + 2) x
    # 333 GB; the matrix-free path a few vectors of them and a block of the
    # Jacobian per thread.
    out = subprocess.run(
        [sys.executable, "-c", MEMORY_SCRIPT], capture_output=True, text=True, timeout=600
    )
    assert out.returncode == 0, out.stderr
    solver, count, grown = out.stdout.split()
    assert solver == "cg" and int(count) == 204_001
    assert int(grown) < 200 * int(count) * 8, grown
