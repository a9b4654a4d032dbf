"""The power transform of skewed inputs under input_scaling="auto": λ as
scikit-learn's PowerTransformer fits it, the same transform on every path
that predicts (a NumPy forward pass, ONNX Runtime, model files), and rows
outside the range it was fitted on."""

import copy
import io
import zipfile

import kelvane
import numpy as np
import pytest
from kelvane import MLPRegressor, _transform
from sklearn.preprocessing import PowerTransformer


def _table(n=240, seed=0):
    """A skewed non-negative input whose effect is logarithmic, a symmetric
    one, a rare indicator and a skewed column with negative values."""
    rng = np.random.default_rng(seed)
    X = np.column_stack(
        [
            rng.gamma(1.5, 10.0, n),
            rng.normal(0.0, 1.0, n),
            (rng.random(n) < 0.08).astype(float),
            rng.lognormal(0.0, 1.0, n) - 1.5,
        ]
    )
    y = np.log1p(X[:, 0]) + 0.5 * X[:, 1] + 0.3 * X[:, 2] + rng.normal(0.0, 0.05, n)
    return X, y


@pytest.fixture(scope="module")
def fitted():
    X, y = _table()
    return MLPRegressor((5,), random_state=0, max_iter=40).fit(X, y), X, y


def _forward(model, X):
    """The fitted network on inputs transformed by hand (scikit-learn's
    Yeo-Johnson of the fitted λ), in NumPy."""
    h = X.copy()
    for j in np.flatnonzero(np.isfinite(model.input_lambdas_)):
        pt = PowerTransformer(standardize=False)
        pt.fit(X[:, [j]])
        pt.lambdas_ = np.array([model.input_lambdas_[j]])
        h[:, j] = pt.transform(X[:, [j]]).ravel()
    for k, (coef, bias) in enumerate(zip(model.coefs_, model.intercepts_)):
        h = h @ coef + bias
        if k < len(model.coefs_) - 1:
            h = np.tanh(h)
    return h.ravel()


COLUMNS = {
    "exponential with zeros": lambda rng: np.maximum(rng.exponential(30.0, 300) - 5.0, 0.0),
    "gamma": lambda rng: rng.gamma(1.5, 10.0, 300),
}


@pytest.mark.parametrize("name", sorted(COLUMNS))
def test_lambda_and_transform_are_scikit_learns(name):
    rng = np.random.default_rng(5)
    x = COLUMNS[name](rng)
    pt = PowerTransformer(standardize=False).fit(x[:, None])
    assert 0.0 < pt.lambdas_[0] < 1.0  # inside the range kept as fitted
    lambdas = _transform.fit(np.column_stack([x, rng.normal(size=x.size)]))
    np.testing.assert_allclose(lambdas[0], pt.lambdas_[0], rtol=1e-5)
    assert np.isnan(lambdas[1])
    np.testing.assert_allclose(
        _transform.apply(x[:, None], lambdas[:1]).ravel(),
        pt.transform(x[:, None]).ravel(),
        rtol=1e-4,
    )
    # Frequency weights count as repeated rows, weight 0 as no row.
    counts = rng.integers(0, 4, x.size)
    repeated = PowerTransformer(standardize=False).fit(np.repeat(x, counts)[:, None])
    weighted = _transform.fit(x[:, None], counts.astype(float))
    np.testing.assert_allclose(weighted[0], repeated.lambdas_[0], rtol=1e-5)


def test_which_inputs_are_transformed_and_lambda_stays_between_log_and_none():
    rng = np.random.default_rng(2)
    n = 400
    counts = np.minimum(rng.poisson(0.15, n), 3).astype(float)  # 0..3, mostly 0
    X, _ = _table(n)
    X = np.column_stack([X, counts])
    lambdas = _transform.fit(X)
    # Skewed non-negative: transformed; symmetric, two-valued or negative: not.
    assert np.isfinite(lambdas[[0, 4]]).all()
    assert np.isnan(lambdas[[1, 2, 3]]).all()
    # The counts' likelihood asks for a λ far below 0, which would map 1, 2
    # and 3 to nearly one value: log(1 + x) is as far as it goes.
    assert PowerTransformer(standardize=False).fit(counts[:, None]).lambdas_[0] < -2
    assert lambdas[4] == 0.0
    np.testing.assert_allclose(_transform.apply(X, lambdas)[:, 4], np.log1p(counts))
    assert _transform.fit(X[:, 1:4]) is None  # nothing skewed: no transform


def test_predict_is_the_network_on_transformed_inputs_on_every_path(fitted):
    model, X, _ = fitted
    assert np.isfinite(model.input_lambdas_[0]) and np.isnan(model.input_lambdas_[1:]).all()
    expected = _forward(model, X)
    results = {
        "fast path": model.predict(X),
        "checked path": model.predict(X.tolist()),
        "with intervals": model.predict(X, return_std=True)[0],
        "kelvane.predict": kelvane.predict(
            model.layers_, model.weights_, X, input_lambdas=model.input_lambdas_
        ),
    }
    for name, result in results.items():
        np.testing.assert_allclose(result, expected, rtol=1e-10, atol=1e-10, err_msg=name)


def test_onnx_runtime_matches_predict_inside_and_outside_the_fitted_range(fitted):
    ort = pytest.importorskip("onnxruntime")
    skl2onnx = pytest.importorskip("skl2onnx")
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import FunctionTransformer

    fitted_model, X, _ = fitted
    rows = np.vstack([X[:50], [[-3.0, 0.1, 0.0, 0.0], [0.0, 0.0, 1.0, -2.0], [1e4, 2, 1, 5]]])
    # The fitted λ, and those where the graph's general form divides by 0
    # (log(1 + x) at λ = 0, on negative values at λ = 2).
    for lam in (fitted_model.input_lambdas_[0], 0.0, 2.0):
        model = copy.deepcopy(fitted_model)
        model.input_lambdas_ = np.array([lam, np.nan, np.nan, np.nan])
        expected = model.predict(rows)
        pipeline = make_pipeline(FunctionTransformer(), model)
        protos = {
            "to_onnx float64": (model.to_onnx(), np.float64, 1e-10),
            "to_onnx float32": (model.to_onnx(dtype=np.float32), np.float32, 1e-4),
            "skl2onnx pipeline": (
                skl2onnx.to_onnx(pipeline, X[:1].astype(np.float32)),
                np.float32,
                1e-4,
            ),
        }
        for name, (proto, dtype, tol) in protos.items():
            session = ort.InferenceSession(proto.SerializeToString())
            feed = {session.get_inputs()[0].name: rows.astype(dtype)}
            got = session.run(None, feed)[0].ravel()
            np.testing.assert_allclose(got, expected, rtol=tol, atol=tol, err_msg=f"{name} {lam}")


def test_rows_outside_the_fitted_range_give_finite_outputs_or_a_clear_error(fitted):
    model, X, _ = fitted
    lam = model.input_lambdas_[0]
    # Below the fitted range (negative, in a column that was not): the
    # Yeo-Johnson branch for negative values, continuous at 0.
    low = np.array([[-0.5, 0.0, 0.0, 0.0], [-1e-12, 0.0, 0.0, 0.0], [0.0, 0.0, 0.0, 0.0]])
    by_hand = -((1.0 - low[:, 0]) ** (2.0 - lam) - 1.0) / (2.0 - lam)
    transformed = _transform.apply(low, model.input_lambdas_)[:, 0]
    np.testing.assert_allclose(transformed, by_hand, rtol=1e-12, atol=1e-15)
    outputs = model.predict(low)
    assert np.isfinite(outputs).all()
    assert abs(outputs[1] - outputs[2]) < 1e-9
    # A value whose transform overflows is refused on every path, naming it.
    huge = np.array([[1.0, 0.0, 0.0, 0.0], [-1e300, 0.0, 0.0, 0.0]])
    calls = [
        lambda: model.predict(huge),
        lambda: model.predict(huge.tolist()),
        lambda: model.predict(huge, return_std=True),
        lambda: kelvane.predict(
            model.layers_, model.weights_, huge, input_lambdas=model.input_lambdas_
        ),
    ]
    for call in calls:
        with pytest.raises(ValueError, match="sample 1, input 0.*power transform"):
            call()
    with pytest.raises(ValueError, match="NaN"):
        model.predict(np.where(huge < -1, np.nan, huge))


def test_files_keep_the_transform_and_older_files_load_without_one(fitted, tmp_path):
    model, X, _ = fitted
    model.save(tmp_path / "m.npz")
    loaded = kelvane.load(tmp_path / "m.npz")
    np.testing.assert_array_equal(loaded.input_lambdas_, model.input_lambdas_)
    np.testing.assert_array_equal(loaded.predict(X), model.predict(X))
    # A file of the previous version: no transform member, version 4.
    untransformed = MLPRegressor((3,), random_state=0, max_iter=5, input_scaling="gap")
    untransformed.fit(X, X[:, 1])
    untransformed.save(tmp_path / "new.npz")
    with zipfile.ZipFile(tmp_path / "new.npz") as archive:
        members = {i.filename: archive.read(i) for i in archive.infolist()}
    del members["input_lambdas.npy"]
    # Such a file holds the covariance as its matrix.
    members = {k: v for k, v in members.items() if not k.startswith("covariance_")}
    for name, value in (("version", np.array(4)), ("covariance", np.zeros((0, 0)))):
        buffer = io.BytesIO()
        np.save(buffer, value)
        members[f"{name}.npy"] = buffer.getvalue()
    with zipfile.ZipFile(tmp_path / "old.npz", "w") as archive:
        for name, raw in members.items():
            archive.writestr(name, raw)
    old = kelvane.load(tmp_path / "old.npz")
    assert old.input_lambdas_ is None
    np.testing.assert_array_equal(old.predict(X), untransformed.predict(X))


def test_a_logarithmic_effect_is_fitted_better_than_under_standard_scaling():
    # A linear model (no hidden layer) can only fit log(1 + x) on the
    # transformed input: the difference is forced, not a seed's luck.
    X, y = _table(400, seed=3)
    X_test, y_test = _table(400, seed=4)
    scores = {
        scaling: MLPRegressor((), random_state=0, input_scaling=scaling)
        .fit(X, y)
        .score(X_test, y_test)
        for scaling in ("auto", "standard")
    }
    assert scores["auto"] > 0.97
    assert scores["auto"] > scores["standard"] + 0.05


def test_streams_and_warm_starts_keep_the_fits_transform(fitted):
    model, X, y = fitted
    lambdas = model.input_lambdas_.copy()
    # A warm start and a stream continue the network on the inputs it was
    # trained on, even where the new rows alone are not skewed.
    warm = MLPRegressor((5,), random_state=0, max_iter=3, warm_start=True)
    warm.fit(X, y)
    first = warm.input_lambdas_.copy()
    calm = np.column_stack([np.full(50, 7.0), X[:50, 1:]])
    warm.fit(np.vstack([calm, calm + 0.5]), np.r_[y[:50], y[:50]])
    np.testing.assert_array_equal(warm.input_lambdas_, first)
    streamed = copy.deepcopy(model)
    streamed.partial_fit(X[:20], y[:20])
    np.testing.assert_array_equal(streamed.input_lambdas_, lambdas)
    np.testing.assert_allclose(streamed.predict(X), _forward(streamed, X), rtol=1e-10, atol=1e-10)
    # A stream of its own has none, as the Dask estimator's fits have none.
    assert MLPRegressor((5,), random_state=0).partial_fit(X, y).input_lambdas_ is None
    # A later fit without a transform drops the earlier one.
    refit = copy.deepcopy(model).set_params(input_scaling="standard").fit(X, y)
    assert refit.input_lambdas_ is None


@pytest.mark.parametrize("lam", [0.0, 1e-12, 1e-6, 1e-4, 1e-3, 3e-3, 1e-2, 0.1, 0.5, 1.0, 2.0])
def test_onnx_transform_agrees_with_predict_at_every_lambda(lam):
    """A linear model of weight 1 and bias 0 outputs the transform itself,
    on inputs from 1e-12 to 1e6 of both signs, where log(1 + x) and
    exp(z) - 1 cancel."""
    ort = pytest.importorskip("onnxruntime")
    X = np.random.default_rng(0).normal(size=(20, 1))
    model = MLPRegressor(hidden_layer_sizes=(), max_iter=1).fit(X, X[:, 0])
    model.weights_ = np.array([0.0, 1.0])  # the bias, then the weight
    model.input_lambdas_ = np.array([lam])
    magnitudes = np.concatenate([[0.0], np.logspace(-12, 6, 37)])
    rows = np.concatenate([magnitudes, -magnitudes])[:, None]
    for dtype, rtol in ((np.float64, 1e-9), (np.float32, 1e-5)):
        session = ort.InferenceSession(model.to_onnx(dtype=dtype).SerializeToString())
        fed = rows.astype(dtype)
        got = session.run(None, {session.get_inputs()[0].name: fed})[0].ravel()
        # predict on the inputs the graph sees, in float64.
        expected = model.predict(fed.astype(np.float64))
        np.testing.assert_allclose(got, expected, rtol=rtol, atol=0, err_msg=str(dtype))
