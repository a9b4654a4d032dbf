"""Intervals from the covariance's factor: the delta method at any width,
and files that keep the factor instead of the P x P matrix."""

import io
import warnings
import zipfile

import kelvane
import numpy as np
import pytest
from conftest import forward
from kelvane import MLPRegressor


def _mask(layers):
    """1 on connection weights, 0 on biases (per transition the bias, then
    the weights)."""
    sizes = [*layers, 1]
    parts = [[0.0] * sizes[i + 1] + [1.0] * sizes[i] * sizes[i + 1] for i in range(len(layers))]
    return np.concatenate(parts)


def _jacobian(layers, w, x, step=1e-6):
    out = np.empty((len(x), w.size))
    for i in range(w.size):
        up, down = w.copy(), w.copy()
        up[i] += step
        down[i] -= step
        out[:, i] = (forward(layers, up, x) - forward(layers, down, x)) / (2 * step)
    return out


def _standardised(a):
    return (a - a.mean(axis=0)) / a.std(axis=0)


@pytest.mark.parametrize("alpha", [0.3, 3.0])
def test_std_is_the_dense_delta_method(rng, alpha):
    # On standardised data the training units are the caller's, so the
    # covariance is σ² B⁻¹, B = JᵀJ + α·mask from a finite-difference
    # Jacobian at the fitted weights, σ² = Σr² / (N − γ),
    # γ = P − α tr(mask B⁻¹); B⁻¹ the pseudo-inverse over the directions
    # the data determine (at α = 3 a unit dies: two directions of B are
    # rounding's zeros, which would otherwise swamp every variance).
    layers = [2, 4]
    x = _standardised(rng.normal(size=(80, 2)))
    y = _standardised(np.sin(2 * x[:, 0]) + x[:, 1] ** 2 + 0.1 * rng.normal(size=80))
    fit = kelvane.fit(layers, x, y, alpha=alpha, input_scaling="standard", n_init=1, random_state=0)
    w = fit.weights
    jacobian = _jacobian(layers, w, x)
    curvature = jacobian.T @ jacobian + alpha * np.diag(_mask(layers))
    inverse = np.linalg.pinv(curvature, rcond=1e-12, hermitian=True)
    gamma = w.size - alpha * np.sum(_mask(layers) * np.diag(inverse))
    residuals = forward(layers, w, x) - y
    noise = residuals @ residuals / (len(y) - gamma)
    fresh = rng.normal(size=(30, 2)) * 1.5
    g = _jacobian(layers, w, fresh)
    expected = np.sqrt(np.einsum("sp,pq,sq->s", g, noise * inverse, g) + noise)
    _, std = kelvane.predict(
        layers, w, fresh, covariance=fit.covariance, noise_variance=fit.noise_variance
    )
    assert fit.effective_parameters == pytest.approx(gamma, rel=1e-6)
    np.testing.assert_allclose(std, expected, rtol=1e-5)
    # The factor is the same matrix; where a unit died, up to the leave-out
    # of its directions (the factor's pseudo-inverse is taken in the
    # penalty's metric, B's own in NumPy's).
    tolerance = 1e-6 if alpha < 1 else 1e-3
    np.testing.assert_allclose(fit.covariance.dense(), noise * inverse, atol=tolerance * noise)


def _noisy(rng, rows, inputs):
    x = rng.uniform(-1, 1, (rows, inputs))
    return x, np.sin(2 * x[:, 0]) + x[:, 1] * x[:, 2] + 0.2 * rng.normal(size=rows)


@pytest.mark.parametrize(
    "hidden, inputs",
    [((40,), 60), ((100,), 10)],
    ids=["(40,) over 60 inputs: 2,481 weights", "(100,) over 10 inputs: 1,201 weights"],
)
def test_intervals_cover_what_they_claim_at_any_width(rng, hidden, inputs):
    # Beyond 2,000 weights the curvature's products take its place; 90 %
    # intervals on fresh points cover 90 % of them, within the sampling
    # error of 2,000 points (and the noise is estimated, σ = 0.2).
    x, y = _noisy(rng, 1000, inputs)
    model = MLPRegressor(hidden, alpha=10.0, n_init=1, max_iter=60, random_state=0)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # more weights than rows
        model.fit(x, y)
    assert np.sqrt(model.noise_variance_) == pytest.approx(0.2, rel=0.15)
    fresh, observed = _noisy(rng, 2000, inputs)
    mean, std = model.predict(fresh, return_std=True)
    covered = np.mean(np.abs(observed - mean) < 1.6449 * std)
    assert 0.86 < covered < 0.94, covered
    # No P x P matrix: the factor holds fewer columns than the weights
    # beyond the rows' reach.
    assert model.covariance_.vectors.shape[1] < model.weights_.size


def _members(path):
    with zipfile.ZipFile(path) as archive:
        return {info.filename: archive.read(info) for info in archive.infolist()}


def _npy(array):
    buffer = io.BytesIO()
    np.save(buffer, array)
    return buffer.getvalue()


def test_a_file_keeps_the_factor_and_older_files_load(rng, tmp_path):
    x, y = _noisy(rng, 1000, 10)
    model = MLPRegressor((100,), alpha=10.0, n_init=1, max_iter=40, random_state=0).fit(x, y)
    path = tmp_path / "wide.npz"
    model.save(path)
    members = _members(path)
    p = model.weights_.size
    # The matrix would take 8 P² bytes; the file takes well under half.
    assert path.stat().st_size < 0.5 * 8 * p * p
    assert "covariance.npy" not in members
    fresh = rng.uniform(-1, 1, (50, 10))
    _, std = model.predict(fresh, return_std=True)
    np.testing.assert_array_equal(kelvane.load(path).predict(fresh, return_std=True)[1], std)
    # A version 6 file holds the matrix itself: it loads, and predicts the same.
    old = {k: v for k, v in members.items() if not k.startswith("covariance_")}
    old["covariance.npy"] = _npy(model.covariance_.dense())
    old["version.npy"] = _npy(np.array(6))
    with zipfile.ZipFile(tmp_path / "old.npz", "w") as archive:
        for name, data in old.items():
            archive.writestr(name, data)
    loaded = kelvane.load(tmp_path / "old.npz")
    # The matrix becomes a factor by an eigendecomposition: its rounding
    # (3e-9 of the std under the sanitizers' build) is all that differs.
    np.testing.assert_allclose(loaded.predict(fresh, return_std=True)[1], std, rtol=1e-7)
