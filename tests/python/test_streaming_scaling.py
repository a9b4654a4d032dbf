"""partial_fit's scaling: robust to what the first batch lacks, kept from a
fit, and saved with the model."""

import copy
import io
import zipfile

import kelvane
import numpy as np
import pytest
from kelvane import MLPRegressor
from sklearn.datasets import make_friedman1


@pytest.fixture(scope="module")
def data():
    X, y = make_friedman1(3500, noise=0.3, random_state=0)
    return X[:3000], y[:3000], X[3000:], y[3000:]


@pytest.fixture(scope="module")
def fitted(data):
    X, y, X_test, y_test = data
    model = MLPRegressor((10,), random_state=0).fit(X, y)
    return model, model.score(X_test, y_test)


def _stream(model, X, y, first, passes=2, size=250):
    """First a batch of `first` rows, then passes over batches of `size`."""
    model.partial_fit(X[:first], y[:first])
    for _ in range(passes):
        for start in range(first, len(y), size):
            model.partial_fit(X[start : start + size], y[start : start + size])
    return model


@pytest.mark.many_fits
@pytest.mark.parametrize("first", [1, 2])
def test_a_poor_first_batch_does_not_cripple_the_stream(data, fitted, first):
    X, y, X_test, y_test = data
    model = _stream(MLPRegressor((10,), random_state=0), X, y, first)
    assert model.score(X_test, y_test) > fitted[1] - 0.02


def test_a_flag_constant_in_the_first_batch_is_used_once_it_varies():
    rng = np.random.default_rng(0)
    x = rng.uniform(-1, 1, 3500)
    flag = (rng.random(3500) < 0.5).astype(float)
    flag[:250] = 0.0
    X, y = np.column_stack([x, flag]), np.sin(3 * x) + 2 * flag
    model = _stream(MLPRegressor((6,), random_state=0), X[:3000], y[:3000], 250)
    assert model.score(X[3000:], y[3000:]) > 0.98


@pytest.mark.parametrize("rows", [1, 2, 10])
def test_a_few_rows_never_erase_a_fitted_model(data, fitted, rows):
    X, y, X_test, y_test = data
    model, score = fitted
    model = copy.deepcopy(model)
    model.partial_fit(X[:rows], y[:rows])
    assert model.score(X_test, y_test) > score - 0.01


def test_a_loaded_model_continues_the_stream_as_in_memory(data, tmp_path):
    # Files keep the moments and the prior exactly.
    X, y, _, _ = data
    model = _stream(MLPRegressor((6,), random_state=0), X[:1000], y[:1000], 1, passes=1)
    model.save(tmp_path / "stream.npz")
    loaded = kelvane.load(tmp_path / "stream.npz")
    for start in range(1000, 1500, 250):
        batch = slice(start, start + 250)
        model.partial_fit(X[batch], y[batch])
        loaded.partial_fit(X[batch], y[batch])
    np.testing.assert_array_equal(loaded.weights_, model.weights_)


def test_files_of_the_previous_version_still_load_and_continue(data, fitted, tmp_path):
    X, y, X_test, y_test = data
    model, score = fitted
    path = tmp_path / "model.npz"
    model.save(path)
    with zipfile.ZipFile(path) as archive:
        members = {
            info.filename: archive.read(info)
            for info in archive.infolist()
            if not info.filename.startswith(("stream_", "input_lambdas", "covariance_"))
        }
    # Such a file holds the covariance as its matrix.
    for name, value in (("version", np.array(3)), ("covariance", model.covariance_.dense())):
        buffer = io.BytesIO()
        np.save(buffer, value)
        members[f"{name}.npy"] = buffer.getvalue()
    old = tmp_path / "old.npz"
    with zipfile.ZipFile(old, "w") as archive:
        for name, raw in members.items():
            archive.writestr(name, raw)
    loaded = kelvane.load(old)
    np.testing.assert_array_equal(loaded.weights_, model.weights_)
    loaded.partial_fit(X[:1], y[:1])
    assert loaded.score(X_test, y_test) > score - 0.05


def _edited(path, tmp_path, name, value):
    """A copy of the model file at path with member `name` replaced."""
    with zipfile.ZipFile(path) as archive:
        members = {info.filename: archive.read(info) for info in archive.infolist()}
    buffer = io.BytesIO()
    np.save(buffer, value)
    members[f"{name}.npy"] = buffer.getvalue()
    edited = tmp_path / f"{name}.npz"
    with zipfile.ZipFile(edited, "w") as archive:
        for member, raw in members.items():
            archive.writestr(member, raw)
    return edited


@pytest.mark.parametrize(
    "name, edit",
    [
        ("memory_precision", lambda p: -p - np.eye(len(p))),  # negative definite
        ("memory_precision", lambda p: p + np.triu(np.ones_like(p), 1)),  # not symmetric
        ("memory_precision", lambda p: p[:-1, :-1]),  # of another network
        ("memory_gradient", lambda g: np.where(np.arange(len(g)) == 0, np.nan, g)),
        ("memory_count", lambda c: np.array(-1.0)),
        ("memory_errors", lambda e: np.full(2, 1.0)),
    ],
)
def test_an_edited_prior_in_a_file_is_refused_by_name(data, tmp_path, name, edit):
    X, y, _, _ = data
    model = _stream(MLPRegressor((3,), random_state=0), X[:600], y[:600], 300, passes=1)
    path = tmp_path / "stream.npz"
    model.save(path)
    with np.load(path) as saved:
        value = edit(saved[name])
    with pytest.raises(ValueError, match=name):
        kelvane.load(_edited(path, tmp_path, name, value))
