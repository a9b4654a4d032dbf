"""Property-based tests: random topologies, weights, dtypes, shapes, memory
orders and byte orders. Valid input agrees with an independent NumPy forward
pass; anything else raises only the documented exception types."""

import numpy as np
from _native_s_gpu_ import ann_evaluate, ann_train
from conftest import forward, num_parameters
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

DOCUMENTED = (TypeError, ValueError, RuntimeError, IndexError, MemoryError)
SETTINGS = settings(
    max_examples=150, deadline=None, derandomize=True, suppress_health_check=[HealthCheck.too_slow]
)

layer_lists = st.lists(st.integers(0, 5), min_size=1, max_size=4)
weight_dtypes = st.sampled_from(["f8", "f4", ">f8", "<f8", "f2", "i4", "c16"])
data_dtypes = st.sampled_from(["f8", "f4", "u2", ">f4", "i8", "u4", "b1", "c8", "O"])
orders = st.sampled_from(["C", "F", "transposed", "stepped", "reversed"])


def arrange(values, order, shape):
    """values laid out in `shape`, in one of several memory orders whose C
    order reading is always `values`."""
    a = values.reshape(shape)
    if order == "F":
        return np.asfortranarray(a)
    if order == "transposed":
        return np.ascontiguousarray(a.T).T
    if order == "stepped":
        wide = np.zeros((a.shape[0], 2 * a.shape[1]) if a.ndim == 2 else 2 * a.shape[0], a.dtype)
        if a.ndim == 2:
            wide[:, ::2] = a
            return wide[:, ::2]
        wide[::2] = a
        return wide[::2]
    if order == "reversed":
        return np.ascontiguousarray(a[::-1])[::-1]
    return a


def valid_weights(dtype):
    return np.dtype(dtype) in (np.dtype("f8"), np.dtype("f4")) and np.dtype(dtype).isnative


def valid_data(dtype):
    return (
        np.dtype(dtype) in (np.dtype("f8"), np.dtype("f4"), np.dtype("u2"))
        and np.dtype(dtype).isnative
    )


@SETTINGS
@given(
    layers=layer_lists,
    wtype=weight_dtypes,
    dtype=data_dtypes,
    batch=st.integers(0, 70),
    extra=st.sampled_from([0, 0, 0, 1, -1]),
    order=orders,
    two_d=st.booleans(),
    seed=st.integers(0, 2**16),
)
def test_evaluate_property(layers, wtype, dtype, batch, extra, order, two_d, seed):
    rng = np.random.default_rng(seed)
    p = num_parameters(layers) + extra
    w = rng.normal(0, 1, max(p, 0)).astype(wtype)
    n0 = layers[0]
    raw = (
        (rng.uniform(0, 3, batch * n0) * 1000).astype(dtype)
        if dtype != "O"
        else np.zeros(batch * n0, object)
    )
    shape = (batch, n0) if two_d else (batch * n0,)
    data = arrange(raw, order, shape) if raw.size or two_d else raw
    before = np.array(data, copy=True)

    ok = valid_weights(wtype) and extra == 0 and valid_data(dtype) and n0 > 0 and batch > 0
    try:
        out = ann_evaluate(layers, w, data)
    except DOCUMENTED:
        assert not ok
    else:
        assert ok, (layers, wtype, dtype, batch, extra)
        precision = np.float64 if np.dtype(wtype) == np.float64 else np.float32
        assert out.dtype == precision and out.shape == (batch,)
        values = np.ascontiguousarray(data).astype(precision).ravel()
        expected = forward(layers, w, values)
        scale = max(1.0, float(np.abs(expected).max()))
        tol = 1e-11 if precision == np.float64 else 5e-5
        np.testing.assert_allclose(out, expected, rtol=tol, atol=tol * scale)
    np.testing.assert_array_equal(data, before)


@SETTINGS
@given(
    layers=st.lists(st.integers(0, 4), min_size=1, max_size=3),
    batch=st.integers(0, 40),
    extra=st.sampled_from([0, 0, 0, 1, -1]),
    targets_extra=st.sampled_from([0, 0, 0, 1]),
    order=orders,
    loss=st.integers(0, 6),
    threads=st.integers(0, 3),
    seed=st.integers(0, 2**16),
)
def test_train_property(layers, batch, extra, targets_extra, order, loss, threads, seed):
    rng = np.random.default_rng(seed)
    p = num_parameters(layers) + extra
    w = rng.normal(0, 1, max(p, 0))
    n0 = layers[0]
    x = (
        arrange(rng.normal(size=batch * n0), order, (batch, n0))
        if batch * n0
        else np.zeros((batch, n0))
    )
    y = rng.normal(size=batch + targets_extra)
    lines = []

    def callback(line):
        lines.append(line)
        return False  # stop after iteration 0: the weights come back as given

    ok = extra == 0 and n0 > 0 and batch > 0 and targets_extra == 0
    try:
        weights, report = ann_train(layers, w, x, y, loss, 0.5, threads, 10, callback)
    except DOCUMENTED:
        assert not ok
        assert lines == []
    else:
        assert ok
        assert isinstance(report, str) and weights.dtype == np.float64
        np.testing.assert_array_equal(weights, w)
        if threads >= 1:
            assert len(lines) == 1
            if loss in (0, 6):
                residuals = forward(layers, w, np.ascontiguousarray(x)) - y
                cost = float(lines[0].split()[2])
                expected = 0.5 * float(np.sum(residuals**2))
                assert abs(cost - expected) <= 1e-5 * max(expected, 1e-300)
        else:
            assert lines == []
