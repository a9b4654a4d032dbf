"""kelvane.MLPRegressor: scikit-learn's contract, persistence and export."""

import io
import pickle
import subprocess
import sys
import warnings
import zipfile

import _native_s_gpu_
import joblib
import kelvane
import numpy as np
import pytest
from conftest import forward, recorder
from kelvane import MLPRegressor
from sklearn.base import clone
from sklearn.exceptions import DataConversionWarning, NotFittedError
from sklearn.metrics import r2_score
from sklearn.model_selection import GridSearchCV, cross_val_score, train_test_split
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.utils import check_random_state
from sklearn.utils.estimator_checks import (
    check_sample_weight_equivalence_on_dense_data,
    parametrize_with_checks,
)


@parametrize_with_checks([MLPRegressor(), MLPRegressor(hidden_layer_sizes=(4, 3), alpha=0.5)])
def test_scikit_learn_estimator_checks(estimator, check):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", category=Warning)
        check(estimator)


def test_weighted_rows_are_repeated_rows_without_a_penalty():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", category=Warning)
        check_sample_weight_equivalence_on_dense_data("MLPRegressor", MLPRegressor(alpha=0))


def test_folds_of_the_cross_validated_penalty_follow_the_weight():
    from kelvane import _alpha

    rng = np.random.default_rng(0)
    X, y = rng.normal(size=(15, 4)), rng.integers(0, 3, 15).astype(float)
    w = rng.integers(1, 5, 15).astype(float)
    order = rng.permutation(int(w.sum()))
    X_rep, y_rep = np.repeat(X, w.astype(int), axis=0)[order], np.repeat(y, w.astype(int))[order]
    weighted = _alpha.folds(X, y, w, seed=3)
    repeated = _alpha.folds(X_rep, y_rep, None, seed=3)
    for fold_w, fold_r in zip(weighted, repeated):
        assert w[fold_w].sum() == len(fold_r)
        rows = {tuple(r) for r in np.column_stack([X_rep, y_rep])[fold_r]}
        assert rows == {tuple(r) for r in np.column_stack([X, y])[fold_w]}


@pytest.fixture(scope="module")
def data():
    """A smooth function of 3 inputs with mild noise."""
    rng = np.random.default_rng(3)
    X = rng.uniform(-2, 2, size=(600, 3))
    y = np.sin(X[:, 0]) * X[:, 1] + 0.5 * X[:, 2] ** 2 + 0.01 * rng.normal(size=600)
    return X, y


@pytest.fixture(scope="module")
def fitted(data):
    X, y = data
    return MLPRegressor((8,), random_state=0, max_iter=60, alpha=0.0, n_init=1).fit(X, y)


def test_fits_well_and_every_view_of_the_weights_agrees(data, fitted):
    X, y = data
    expected = forward(fitted.layers_, fitted.weights_, X)
    np.testing.assert_allclose(fitted.predict(X), expected, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(
        _native_s_gpu_.ann_evaluate(fitted.layers_, fitted.weights_, X.ravel()),
        expected,
        rtol=1e-12,
        atol=1e-12,
    )
    # scikit-learn's layout: X @ W + b layer by layer.
    a = X
    for k, (w, b) in enumerate(zip(fitted.coefs_, fitted.intercepts_)):
        a = a @ w + b
        if k < len(fitted.coefs_) - 1:
            a = np.tanh(a)
    np.testing.assert_allclose(a.ravel(), expected, rtol=1e-12, atol=1e-12)
    assert fitted.layers_ == [3, 8] and fitted.n_features_in_ == 3
    assert fitted.score(X, y) > 0.999
    assert len(fitted.loss_curve_) == fitted.n_iter_
    assert fitted.best_loss_ == min(fitted.loss_curve_)
    # The last loss is half the training mse of the returned weights.
    assert fitted.loss_curve_[-1] == pytest.approx(0.5 * np.mean((expected - y) ** 2), rel=1e-9)
    assert fitted.validation_scores_ is None


@pytest.mark.parametrize(
    "params, fit_data, error, match",
    [
        ({"activation": "relu"}, None, ValueError, "activation"),
        ({"solver": "adam"}, None, ValueError, "solver"),
        ({"hidden_layer_sizes": (4, 0)}, None, ValueError, "hidden_layer_sizes"),
        ({"alpha": -1.0}, None, ValueError, "alpha"),
        ({"max_iter": 0}, None, ValueError, "max_iter"),
        ({"validation_fraction": 1.0}, None, ValueError, "validation_fraction"),
        ({"loss": "l1"}, None, ValueError, "loss"),
        ({"solver": "ceres", "alpha": 0.1}, None, ValueError, "solver='ceres'"),
        (
            {"early_stopping": True, "validation_fraction": 0.01},
            "small",
            ValueError,
            "validation set is too small",
        ),
        ({}, "nan", ValueError, "NaN"),
        ({}, "inf", ValueError, "infinity"),
        ({}, "1d", ValueError, "Expected 2D array"),
        ({}, "text", ValueError, "could not convert"),
        ({}, "length", ValueError, "inconsistent numbers of samples"),
        ({}, "empty", ValueError, "0 sample"),
    ],
)
def test_bad_parameters_and_inputs(params, fit_data, error, match):
    X = np.random.default_rng(0).normal(size=(40, 2))
    y = X[:, 0].copy()
    if fit_data == "small":
        X, y = X[:20], y[:20]
    elif fit_data in ("nan", "inf"):
        X[3, 1] = np.nan if fit_data == "nan" else np.inf
    elif fit_data == "1d":
        X = X[:, 0]
    elif fit_data == "text":
        X = X.astype(str)
        X[0, 0] = "x"
    elif fit_data == "length":
        y = y[:-1]
    elif fit_data == "empty":
        X, y = X[:0], y[:0]
    with pytest.raises(error, match=match):
        MLPRegressor(**{"max_iter": 5, **params}).fit(X, y)


def test_prediction_errors_and_target_shapes(fitted, data):
    X, y = data
    # Arrays that need scikit-learn's conversion predict as the float64 array.
    for same in (X[:5].tolist(), X[:5].astype(object), np.asfortranarray(X[:5])):
        np.testing.assert_array_equal(fitted.predict(same), fitted.predict(X[:5]))
    for bad, text in ((np.nan, "Input X contains NaN"), (np.inf, "Input X contains infinity")):
        with pytest.raises(ValueError, match=text):
            fitted.predict(np.where(np.arange(3) == 1, bad, X[:700]))
    with pytest.raises(NotFittedError):
        MLPRegressor().predict(X)
    with pytest.raises(ValueError, match="X has 2 features, but MLPRegressor is expecting 3"):
        fitted.predict(X[:, :2])
    with pytest.raises(ValueError, match="warm_start continues a network"):
        model = clone(fitted).set_params(warm_start=True).fit(X, y)
        model.set_params(hidden_layer_sizes=(5,)).fit(X, y)
    with pytest.warns(DataConversionWarning):
        column = clone(fitted).set_params(max_iter=3).fit(X, y.reshape(-1, 1))
    assert column.predict(X).shape == (len(X),)


def test_dataframes_keep_feature_names(data):
    pd = pytest.importorskip("pandas")
    X, y = data
    frame = pd.DataFrame(X, columns=["a", "b", "c"])
    model = MLPRegressor((4,), random_state=1, max_iter=5).fit(frame, y)
    assert list(model.feature_names_in_) == ["a", "b", "c"]
    np.testing.assert_array_equal(model.predict(frame), model.predict(X[:, :]))
    with pytest.raises(ValueError, match="feature names should match"):
        model.predict(frame.rename(columns={"a": "z"}))


def test_same_seed_same_model_and_round_trips(data, fitted, tmp_path):
    X, y = data
    again = clone(fitted).fit(X, y)
    np.testing.assert_array_equal(again.weights_, fitted.weights_)
    assert not np.array_equal(
        clone(fitted).set_params(random_state=1).fit(X, y).weights_, fitted.weights_
    )
    expected = fitted.predict(X)
    np.testing.assert_array_equal(pickle.loads(pickle.dumps(fitted)).predict(X), expected)
    joblib.dump(fitted, tmp_path / "model.joblib")
    np.testing.assert_array_equal(joblib.load(tmp_path / "model.joblib").predict(X), expected)
    fitted.save(tmp_path / "model.npz")
    loaded = kelvane.load(tmp_path / "model.npz")
    np.testing.assert_array_equal(loaded.predict(X), expected)
    assert loaded.get_params() == {**fitted.get_params(), "hidden_layer_sizes": (8,)}
    assert loaded.loss_curve_ == fitted.loss_curve_ and loaded.n_iter_ == fitted.n_iter_


def _npz(**arrays):
    buffer = io.BytesIO()
    np.savez(buffer, **arrays)
    return buffer.getvalue()


def test_corrupt_or_foreign_files_are_refused(fitted, tmp_path):
    good = tmp_path / "good.npz"
    fitted.save(good)
    raw = good.read_bytes()
    with np.load(good) as data:
        arrays = {k: data[k] for k in data.files}
    cases = {
        "random": b"\x93NUMPY" + bytes(range(200)),
        "truncated": raw[: len(raw) // 2],
        "foreign": _npz(a=np.arange(3)),
        "wrong format": _npz(**{**arrays, "format": np.array("something.else")}),
        "short weights": _npz(**{**arrays, "weights": arrays["weights"][:-1]}),
        "nan weights": _npz(**{**arrays, "weights": np.full_like(arrays["weights"], np.nan)}),
        "bad params": _npz(**{**arrays, "params": np.array('{"solver": "sgd"}')}),
        "pickled object": _npz(**{**arrays, "layers": np.array([object()], dtype=object)}),
    }
    for name, content in cases.items():
        path = tmp_path / f"{name}.npz"
        path.write_bytes(content)
        with pytest.raises(ValueError, match="kelvane model file"):
            kelvane.load(path)
    assert zipfile.is_zipfile(good)


@pytest.mark.parametrize("dtype, rtol, atol", [(np.float64, 0, 1e-9), (np.float32, 1e-5, 1e-5)])
def test_onnx_export_matches_predict(fitted, data, dtype, rtol, atol):
    ort = pytest.importorskip("onnxruntime")
    X, _ = data
    model = fitted.to_onnx(dtype=dtype)
    assert {n.op_type for n in model.graph.node} == {"MatMul", "Add", "Tanh"}
    session = ort.InferenceSession(model.SerializeToString(), providers=["CPUExecutionProvider"])
    (out,) = session.run(None, {"X": X.astype(dtype)})
    assert out.shape == (len(X), 1) and out.dtype == dtype
    np.testing.assert_allclose(out.ravel(), fitted.predict(X), rtol=rtol, atol=atol)
    with pytest.raises(ValueError, match="float32 or np.float64"):
        fitted.to_onnx(dtype=np.int32)


@pytest.mark.parametrize("dtype, rtol", [(np.float64, 1e-9), (np.float32, 1e-5)])
def test_pipelines_export_through_skl2onnx(dtype, rtol):
    ort = pytest.importorskip("onnxruntime")
    skl2onnx = pytest.importorskip("skl2onnx")
    from sklearn.compose import ColumnTransformer
    from sklearn.preprocessing import OneHotEncoder

    rng = np.random.default_rng(0)
    X = np.column_stack([rng.uniform(-2, 2, (400, 2)), rng.integers(0, 3, 400)])
    Y = np.column_stack([np.sin(X[:, 0]) * X[:, 1] + X[:, 2], X[:, 0] ** 2 - X[:, 2]])
    columns = ColumnTransformer(
        [("num", StandardScaler(), [0, 1]), ("cat", OneHotEncoder(sparse_output=False), [2])]
    )
    for pipe, y in (
        (make_pipeline(StandardScaler(), MLPRegressor((6,), random_state=0)), Y[:, 0]),
        (make_pipeline(columns, MLPRegressor((8,), random_state=0)), Y),
    ):
        pipe.fit(X, y)
        onx = skl2onnx.to_onnx(pipe, X[:1].astype(dtype))
        session = ort.InferenceSession(onx.SerializeToString(), providers=["CPUExecutionProvider"])
        (out,) = session.run(None, {session.get_inputs()[0].name: X.astype(dtype)})
        expected = pipe.predict(X)
        np.testing.assert_allclose(
            out.reshape(expected.shape), expected, rtol=rtol, atol=rtol * np.abs(expected).max()
        )


def test_the_converter_registers_when_skl2onnx_comes_later():
    pytest.importorskip("skl2onnx")
    code = (
        "import numpy as np, kelvane, sys\n"
        "m = kelvane.MLPRegressor((3,), random_state=0).fit(np.eye(4), np.arange(4.0))\n"
        "assert 'skl2onnx' not in sys.modules\n"
        "import skl2onnx\n"
        "print(len(skl2onnx.to_onnx(m, np.eye(4)[:1]).graph.node))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    assert int(out.stdout.split()[-1]) >= 5


def test_works_in_pipeline_grid_search_and_cross_validation(data):
    X, y = data
    pipe = make_pipeline(StandardScaler(), MLPRegressor((6,), random_state=0, max_iter=100))
    scores = cross_val_score(pipe, X, y, cv=3)
    assert scores.min() > 0.99
    search = GridSearchCV(
        MLPRegressor(random_state=0, max_iter=20),
        {"hidden_layer_sizes": [(2,), (8,)], "alpha": [0.0, 10.0]},
        cv=3,
        n_jobs=2,
    ).fit(X, y)
    assert search.best_params_ == {"hidden_layer_sizes": (8,), "alpha": 0.0}


def test_warm_start_continues_from_the_previous_weights(data):
    X, y = data
    model = MLPRegressor((6,), random_state=0, max_iter=4, warm_start=True)
    model.fit(X, y)
    first = model.weights_.copy()
    first_mse = np.mean((forward(model.layers_, first, X) - y) ** 2)
    starts = []
    model.set_params(callback=lambda r: starts.append(r.mse) if r.iteration == 0 else None)
    model.fit(X, y)
    assert starts[0] == pytest.approx(first_mse, rel=1e-9)
    assert model.n_iter_ == 8 and len(model.loss_curve_) == 8
    assert model.loss_curve_[-1] < model.loss_curve_[3]


def test_early_stopping_keeps_the_best_validation_weights():
    rng = np.random.default_rng(5)
    X = rng.uniform(-1, 1, size=(80, 2))
    y = np.sin(3 * X[:, 0]) + 0.3 * rng.normal(size=80)
    # Without a penalty the network overfits the 60 noisy samples, which
    # early stopping must catch.
    model = MLPRegressor(
        (20,),
        early_stopping=True,
        validation_fraction=0.25,
        random_state=7,
        tol=1e-3,
        n_iter_no_change=5,
        alpha=0.0,
        n_init=1,
    ).fit(X, y)
    # The split is scikit-learn's, from the same random state.
    _, X_val, _, y_val = train_test_split(X, y, random_state=check_random_state(7), test_size=0.25)
    assert model.stop_reason_ == "validation"
    assert len(model.validation_scores_) == model.n_iter_
    assert model.best_validation_score_ == max(model.validation_scores_)
    assert model.best_validation_score_ > model.validation_scores_[-1]
    assert r2_score(y_val, model.predict(X_val)) == pytest.approx(
        model.best_validation_score_, abs=1e-9
    )
    assert model.best_loss_ is None


def test_alpha_shrinks_the_connection_weights(data):
    X, y = data
    norms = []
    for alpha in (0.0, 10.0, 1e4):
        model = MLPRegressor((6,), alpha=alpha, random_state=0, max_iter=30).fit(X, y)
        norms.append(sum(np.sum(c**2) for c in model.coefs_))
    assert norms[0] > norms[1] > norms[2]


def test_callback_progress_bar_and_lines(data, capsys):
    X, y = data
    seen, callback = recorder(lambda r: r.iteration, stop=lambda r: r.iteration >= 3)
    model = MLPRegressor((4,), random_state=0, max_iter=50, n_init=1, callback=callback)
    model.fit(X, y)
    assert seen == [0, 1, 2, 3] and model.n_iter_ == 3 and model.stop_reason_ == "callback"
    model.set_params(callback=None, verbose=1, max_iter=3).fit(X, y)
    err = capsys.readouterr().err
    assert "final fit" in err and "3/3" in err and "mse=" in err
    model.set_params(verbose=2, early_stopping=True).fit(X, y)
    lines = capsys.readouterr().out.splitlines()
    # Which linear solver the steps take, and their predicted cost, first.
    assert lines[0].startswith("kelvane: 21 weights, 540 samples: dense Cholesky steps")
    assert lines[1].startswith("final fit: Iteration 1, start 0, loss = ")
    assert "validation score" in lines[1] and len(lines) == 4


def test_ceres_solver(data):
    X, y = data
    lines = []
    # Three starts: one start's outcome hangs on rounding in its first steps.
    model = MLPRegressor(
        (6,),
        solver="ceres",
        n_init=3,
        random_state=0,
        max_iter=60,
        callback=lambda r: lines.append(r.line),
    )
    model.fit(X, y)
    assert lines and "f:" in lines[0]
    assert model.score(X, y) > 0.99
    expected = forward(model.layers_, model.weights_, X)
    np.testing.assert_allclose(model.predict(X), expected, rtol=1e-12, atol=1e-12)
    assert model.loss_curve_[-1] == pytest.approx(0.5 * np.mean((expected - y) ** 2), rel=1e-6)
    np.testing.assert_array_equal(clone(model).fit(X, y).weights_, model.weights_)


def test_plot_loss_curve(data):
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    X, y = data
    model = MLPRegressor((4,), early_stopping=True, random_state=0, max_iter=8).fit(X, y)
    ax = model.plot_loss_curve()
    np.testing.assert_array_equal(ax.lines[0].get_ydata(), model.loss_curve_)
    assert len(ax.figure.axes) == 2
    assert [t.get_text() for t in ax.get_legend().get_texts()] == ["training loss", "validation R²"]


def test_a_copy_taken_during_a_fit_is_the_previous_model(data):
    # Fitted attributes change together at the end of fit: the state a
    # pickle takes meanwhile (here from the callback) holds the old model.
    X, y = data
    states = []
    model = MLPRegressor((4,), random_state=0, max_iter=3).fit(X, y)
    model.callback = lambda record: states.append(model.__getstate__())
    wider = np.column_stack([X, X[:, :2]])
    model.fit(wider, y)
    old = MLPRegressor()
    old.__setstate__(states[-1])
    assert old.n_features_in_ == 3 and old.layers_[0] == 3
    assert old.predict(X).shape == (600,)
    assert model.n_features_in_ == 5 and model.predict(wider).shape == (600,)


def test_impossible_widths_are_memory_errors(data):
    X, y = data
    with pytest.raises(MemoryError, match="cannot be allocated"):
        MLPRegressor((2**62,)).fit(X, y)
