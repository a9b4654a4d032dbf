"""Several outputs: one network with m linear outputs sharing the hidden
layers, in kelvane.fit/predict, the estimator, its files and intervals."""

import os
import subprocess
import sys
import textwrap
import warnings

import kelvane
import numpy as np
import pytest
from conftest import forward
from sklearn.exceptions import DataConversionWarning


@pytest.fixture(scope="module")
def data():
    """Three outputs of different scales and shapes, one linear."""
    rng = np.random.default_rng(0)
    X = rng.uniform(-2, 2, (600, 3))
    Y = np.column_stack([np.sin(X[:, 0]) * X[:, 1], 10 * X[:, 2] ** 2 + 3, X[:, 0] - X[:, 1]])
    return X, Y + 0.05 * rng.normal(size=Y.shape)


def _r2(y, p):
    return 1 - ((y - p) ** 2).mean(axis=0) / y.var(axis=0)


def test_linear_outputs_are_independent_least_squares(data):
    # Without hidden layers and penalty the outputs share nothing: each is
    # its own least-squares fit.
    X, Y = data
    result = kelvane.fit([3], X, Y, alpha=0.0, random_state=0, tol=0.0, max_iter=50)
    assert result.n_outputs == 3 and result.weights.size == 4 * 3
    design = np.column_stack([np.ones(len(X)), X])
    solution = np.linalg.lstsq(design, Y, rcond=None)[0]  # (4, 3): bias, then weights
    bias, matrix = result.weights[:3], result.weights[3:].reshape(3, 3)  # column-major
    np.testing.assert_allclose(bias, solution[0], rtol=1e-8, atol=1e-9)
    np.testing.assert_allclose(matrix, solution[1:], rtol=1e-8, atol=1e-9)


@pytest.mark.many_fits
def test_shared_hidden_layers_fit_every_output(data):
    X, Y = data
    result = kelvane.fit([3, 12], X, Y, random_state=1)
    out = kelvane.predict([3, 12], result.weights, X, n_outputs=3)
    assert out.shape == (600, 3)
    np.testing.assert_allclose(
        out, forward([3, 12], result.weights, X, outputs=3), rtol=1e-12, atol=1e-12
    )
    # As good as a network per output with the same hidden units (independent
    # fits, each free to use all of them).
    for j in range(3):
        alone = kelvane.fit([3, 12], X, Y[:, j], random_state=1)
        single = _r2(Y[:, j], kelvane.predict([3, 12], alone.weights, X))
        assert _r2(Y[:, j], out[:, j]) > single - 0.005
    # Noise variances per output, in each output's units (noise sd 0.05).
    assert result.noise_variance.shape == (3,)
    np.testing.assert_allclose(result.noise_variance, 0.0025, rtol=0.35)
    assert result.mse == pytest.approx(((out - Y) ** 2).mean(), rel=1e-9)


def test_one_column_is_one_output_bit_for_bit(data):
    X, Y = data
    flat = kelvane.fit([3, 4], X, Y[:, 0], random_state=2, max_iter=20)
    column = kelvane.fit([3, 4], X, Y[:, :1], random_state=2, max_iter=20)
    assert column.n_outputs == 1 and isinstance(column.noise_variance, float)
    np.testing.assert_array_equal(flat.weights, column.weights)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda X, Y: kelvane.fit([3, 2], X, Y, validation_data=(X, Y[:, :2])), "outputs"),
        (lambda X, Y: kelvane.fit([3, 2], X, Y[:, :, None]), "1-D or 2-D"),
        (lambda X, Y: kelvane.predict([3, 2], np.zeros(12), X, n_outputs=2), "has 14 parameters"),
        (
            lambda X, Y: kelvane.predict(
                [3, 2],
                np.zeros(14),
                X,
                covariance=np.eye(14),
                noise_variance=[1.0, 2.0, 3.0],
                n_outputs=2,
            ),
            "noise_variance",
        ),
    ],
)
def test_shapes_that_disagree_are_refused(data, call, message):
    X, Y = data
    with pytest.raises(ValueError, match=message):
        call(X, Y)


def test_estimator_with_several_outputs(data, tmp_path):
    X, Y = data
    model = kelvane.MLPRegressor((12,), random_state=0).fit(X, Y)
    assert model.n_outputs_ == 3
    assert [c.shape for c in model.coefs_] == [(3, 12), (12, 3)]
    assert model.intercepts_[-1].shape == (3,)
    prediction = model.predict(X)
    np.testing.assert_allclose(
        prediction, forward(model.layers_, model.weights_, X, 3), rtol=1e-12, atol=1e-12
    )
    assert model.score(X, Y) > 0.99
    mean, std = model.predict(X[:50], return_std=True)
    assert std.shape == (50, 3) and (std > 0).all()
    # Wider where the output's noise and scale are larger.
    assert std[:, 1].mean() > std[:, 0].mean()
    path = tmp_path / "m.npz"
    model.save(path)
    loaded = kelvane.load(path)
    assert loaded.n_outputs_ == 3
    np.testing.assert_array_equal(loaded.predict(X), prediction)
    np.testing.assert_array_equal(loaded.noise_variance_, model.noise_variance_)
    # Early stopping and warm starts keep the outputs.
    stopped = kelvane.MLPRegressor((6,), early_stopping=True, random_state=0, max_iter=30).fit(X, Y)
    assert stopped.best_validation_score_ > 0.95
    model.set_params(warm_start=True, max_iter=2)
    with pytest.raises(ValueError, match="outputs"):
        model.fit(X, Y[:, :2])
    with pytest.raises(ValueError, match="several outputs"):
        kelvane.MLPRegressor((3,), solver="ceres", alpha=0).fit(X, Y)


def test_a_column_vector_warns_as_scikit_learn_does(data):
    X, Y = data
    with warnings.catch_warnings():
        warnings.simplefilter("error", DataConversionWarning)
        with pytest.raises(DataConversionWarning):
            kelvane.MLPRegressor((3,), max_iter=2).fit(X, Y[:, :1])
    model = kelvane.MLPRegressor((3,), max_iter=2, random_state=0)
    with pytest.warns(DataConversionWarning):
        model.fit(X, Y[:, :1])
    assert model.n_outputs_ == 1 and model.predict(X).shape == (600,)


def test_intervals_follow_each_outputs_noise():
    # Outputs of very different noise relative to their spread: each
    # output's 90 % intervals cover about 90 % of new points (one
    # covariance pooled over the outputs would make the quiet output's far
    # too wide).
    rng = np.random.default_rng(0)

    def draw(n):
        x = rng.uniform(-2, 2, (n, 3))
        y = np.column_stack([np.sin(x[:, 0]) * x[:, 1], 10 * x[:, 2] ** 2 + 3, x[:, 0] - x[:, 1]])
        return x, y + np.array([0.05, 0.05, 0.3]) * rng.normal(size=y.shape)

    X, Y = draw(600)
    X_new, Y_new = draw(4000)
    model = kelvane.MLPRegressor((12,), random_state=0, max_iter=300).fit(X, Y)
    mean, std = model.predict(X_new, return_std=True)
    coverage = (np.abs(Y_new - mean) <= 1.645 * std).mean(axis=0)
    assert ((coverage > 0.85) & (coverage < 0.95)).all(), coverage


@pytest.mark.parametrize(
    "layers, samples, outputs, solver",
    [
        # Hundreds of outputs of a narrow network: matrix-free steps cost a
        # fraction of forming JᵀJ (measured 4.7x faster here).
        ([5, 2], 200, 300, "cg"),
        # One output of a small network: dense, as ever.
        ([5, 10], 200, 1, "dense"),
    ],
)
def test_the_cost_model_counts_the_outputs(layers, samples, outputs, solver):
    assert kelvane.step_cost(layers, samples, threads=1, n_outputs=outputs)[0] == solver


@pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="AddressSanitizer needs an unlimited address space",
)
def test_matrix_free_memory_with_many_outputs_stays_small():
    # 1,000 outputs, 3,012 weights: the matrix-free steps fit in 512 MB
    # beyond what the process maps (a block of 32 rows' Jacobian took 771).
    script = textwrap.dedent(
        """
        import resource
        import numpy as np
        import kelvane

        rng = np.random.default_rng(0)
        x = rng.normal(size=(200, 5))
        y = np.tanh(x @ rng.normal(size=(5, 1000)))
        mapped = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        limit = mapped + 2**29
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        result = kelvane.fit([5, 2], x, y, max_iter=1, n_init=1, alpha=0.1, batch_size=None,
                             linear_solver="cg", threads=1)
        print("iterations:", result.n_iter)
        """
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert "iterations: 1" in done.stdout, done.stdout + done.stderr
