"""Sparse inputs (SciPy's matrices and arrays, pandas' sparse frames) give
the model and the predictions their dense equivalent gives, on every path;
sparse inputs the trainer cannot take are refused before any work."""

import kelvane
import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp
from conftest import forward
from kelvane import MLPRegressor

FORMATS = {
    "csr_matrix": sp.csr_matrix,
    "csc_matrix": sp.csc_matrix,
    "csr_array": sp.csr_array,
    "csc_array": sp.csc_array,
    "coo_matrix": sp.coo_matrix,
    "sparse_frame": lambda X: pd.DataFrame.sparse.from_spmatrix(sp.csr_matrix(X)),
    # one-hot columns sparse (as get_dummies(sparse=True) gives), numbers dense
    "mixed_frame": lambda X: pd.DataFrame(
        {
            f"c{j}": (pd.arrays.SparseArray(X[:, j], fill_value=0.0) if j >= 2 else X[:, j])
            for j in range(X.shape[1])
        }
    ),
}
# Short fits: the same steps on both sides are what is compared.
pytestmark = pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
SETTINGS = dict(hidden_layer_sizes=(3,), alpha=1e-3, n_init=1, random_state=0, max_iter=25)


@pytest.fixture(scope="module")
def table():
    """200 rows: two numeric columns (one skewed, so that the power
    transform applies) and one-hot blocks of 4 and 3 levels."""
    rng = np.random.default_rng(0)
    X = np.column_stack(
        [
            rng.normal(size=200),
            rng.exponential(size=200),
            np.eye(4)[rng.integers(0, 4, 200)],
            np.eye(3)[rng.integers(0, 3, 200)],
        ]
    )
    y = np.sin(X[:, 0]) + 0.3 * X[:, 1] + X[:, 2] - X[:, 6] + 0.05 * rng.normal(size=200)
    return X, y


def _dense(X):
    return X.to_numpy() if isinstance(X, pd.DataFrame) else X


@pytest.fixture(scope="module")
def dense_model(table):
    X, y = table
    return MLPRegressor(**SETTINGS).fit(X, y)


@pytest.mark.parametrize("kind", FORMATS)
def test_fit_predict_score_match_dense(table, dense_model, kind):
    X, y = table
    S = FORMATS[kind](X)
    model = MLPRegressor(**SETTINGS).fit(S, y)
    assert dense_model.input_lambdas_ is not None
    np.testing.assert_allclose(model.weights_, dense_model.weights_, rtol=0, atol=1e-6)
    np.testing.assert_allclose(model.predict(S), dense_model.predict(X), rtol=0, atol=1e-6)
    mean, std = model.predict(S, return_std=True)
    dense_mean, dense_std = dense_model.predict(X, return_std=True)
    np.testing.assert_allclose(std, dense_std, rtol=0, atol=1e-6)
    np.testing.assert_allclose(mean, dense_mean, rtol=0, atol=1e-6)
    assert model.score(S, y) == pytest.approx(dense_model.score(X, y), abs=1e-9)


def test_partial_fit_matches_dense(table):
    X, y = table
    dense = MLPRegressor(**SETTINGS)
    sparse = MLPRegressor(**SETTINGS)
    for rows in (slice(0, 120), slice(120, 200)):
        dense.partial_fit(X[rows], y[rows])
        sparse.partial_fit(sp.csr_matrix(X[rows]), y[rows])
    np.testing.assert_allclose(sparse.weights_, dense.weights_, rtol=0, atol=1e-6)
    np.testing.assert_allclose(
        sparse.predict(sp.csc_matrix(X)), dense.predict(X), rtol=0, atol=1e-6
    )


def test_functions_match_dense_and_an_independent_forward_pass(table):
    X, y = table
    S = sp.csr_matrix(X)
    layers = [X.shape[1], 3]
    given = dict(alpha=1e-3, random_state=0, max_iter=25, validation_data=(S[:50], y[:50]))
    sparse = kelvane.fit(layers, S, y, **given)
    dense = kelvane.fit(layers, X, y, **{**given, "validation_data": (X[:50], y[:50])})
    np.testing.assert_allclose(sparse.weights, dense.weights, rtol=0, atol=1e-6)
    out = kelvane.predict(layers, sparse.weights, S)
    np.testing.assert_allclose(out, forward(layers, sparse.weights, X), rtol=0, atol=1e-9)


def test_model_fitted_on_sparse_exports_and_files_as_dense(table, tmp_path):
    ort = pytest.importorskip("onnxruntime")
    X, y = table
    model = MLPRegressor(**SETTINGS).fit(sp.csr_matrix(X), y)
    model.save(tmp_path / "m.npz")
    loaded = kelvane.load(tmp_path / "m.npz")
    np.testing.assert_array_equal(loaded.predict(sp.csr_matrix(X)), model.predict(X))
    session = ort.InferenceSession(
        model.to_onnx().SerializeToString(), providers=["CPUExecutionProvider"]
    )
    (out,) = session.run(None, {"X": X})
    np.testing.assert_allclose(out.ravel(), model.predict(X), rtol=0, atol=1e-9)


def _with_value(value):
    S = sp.csr_matrix(np.eye(4)[np.arange(40) % 4])
    S.data[5] = value  # sample 5, input 1
    return S


def _indices(dtype, value=None):
    S = sp.csr_matrix(np.eye(4)[np.arange(40) % 4])
    S.indices = S.indices.astype(dtype)
    if value is not None:
        S.indices[7] = value
    return S


def _indptr_cut():
    S = sp.csr_matrix(np.eye(4)[np.arange(40) % 4])
    S.indptr = S.indptr[:-1]  # one row short of the shape
    return S


def _nan_frame():
    column = pd.arrays.SparseArray([0.0] * 39 + [np.nan], fill_value=0.0)
    return pd.DataFrame({"a": column, "b": np.ones(40), "c": 0.0, "d": 0.0})


REFUSALS = [
    (lambda: _with_value(np.nan), ValueError, r"NaN or infinity .*sample 5, input 1"),
    (lambda: _with_value(np.inf), ValueError, r"NaN or infinity .*sample 5, input 1"),
    (_nan_frame, ValueError, r"column 'a' .*NaN or infinity .*sample 39"),
    (lambda: _indices(np.float64), TypeError, "indices must be integers"),
    (lambda: _indices(np.uint64, 2**64 - 1), ValueError, r"beyond the largest index"),
    (lambda: _indices(np.int64, 4), ValueError, r"outside its shape"),
    (lambda: _indices(np.int32, -1), ValueError, r"outside its shape"),
    (lambda: _indptr_cut(), ValueError, r"malformed"),
    # 2**40 rows of 2**20 inputs: 8 EB dense, which no machine holds
    (
        lambda: sp.coo_matrix(([1.0], ([0], [0])), shape=(2**40, 2**20)),
        MemoryError,
        r"needs .* as the dense rows .*available",
    ),
]


@pytest.mark.parametrize("make, error, match", REFUSALS)
def test_refused_before_work_naming_the_problem(make, error, match):
    calls = []
    model = MLPRegressor(**SETTINGS, callback=lambda *a: calls.append(a))
    X = make()
    with pytest.raises(error, match=match):
        model.fit(X, np.zeros(min(X.shape[0], 40)))
    with pytest.raises(error, match=match):
        kelvane.predict([X.shape[1], 2], np.zeros(kelvane.num_parameters([X.shape[1], 2])), X)
    assert calls == [] and not hasattr(model, "weights_")


def test_one_hot_fit_from_non_zeros_matches_whole_rows():
    """On a one-hot table of 200 columns the core sums the first layer's JᵀJ
    over the non-zeros; shifted by one, the table has no zeros (whole rows'
    rank updates) and the same standardised inputs: the same model, from
    sparse or dense input."""
    rng = np.random.default_rng(1)
    rows, blocks, levels = 600, 4, 50
    codes = rng.integers(0, levels, size=(rows, blocks)) + levels * np.arange(blocks)
    onehot = np.zeros((rows, blocks * levels))
    onehot[np.arange(rows)[:, None], codes] = 1.0
    number = rng.normal(size=rows)
    X = np.column_stack([number, onehot])
    y = np.sin(number) + 0.3 * onehot[:, :levels] @ rng.normal(size=levels)
    y += 0.05 * rng.normal(size=rows)
    shifted = X.copy()
    shifted[:, 1:] += 1.0
    settings = dict(
        hidden_layer_sizes=(2,), alpha=1e-2, n_init=1, random_state=0, max_iter=15,
        linear_solver="dense",
    )  # fmt: skip
    whole_rows = MLPRegressor(**settings).fit(shifted, y)
    expected = whole_rows.predict(shifted)
    for given in (X, sp.csr_matrix(X)):
        model = MLPRegressor(**settings).fit(given, y)
        assert model.n_iter_ == whole_rows.n_iter_
        np.testing.assert_allclose(model.predict(given), expected, rtol=0, atol=1e-6)
