import numpy as np
import pytest
from _native_s_gpu_ import ann_evaluate
from conftest import forward, num_parameters

TOPOLOGIES = [[3], [4, 1], [2, 0], [2, 3], [5, 8, 6]]
BATCHES = [1, 63, 64, 65, 129]


def random_problem(rng, layers, batch):
    w = rng.normal(0.0, 1.0, num_parameters(layers))
    x = rng.normal(0.0, 2.0, (batch, layers[0]))
    return w, x


@pytest.mark.parametrize("batch", BATCHES)
@pytest.mark.parametrize("layers", TOPOLOGIES, ids=str)
def test_double_matches_numpy(rng, layers, batch):
    w, x = random_problem(rng, layers, batch)
    out = ann_evaluate(layers, w, x)
    assert out.dtype == np.float64 and out.shape == (batch,)
    np.testing.assert_allclose(out, forward(layers, w, x), rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("batch", BATCHES)
@pytest.mark.parametrize("layers", TOPOLOGIES, ids=str)
def test_float_matches_numpy(rng, layers, batch):
    w, x = random_problem(rng, layers, batch)
    w32, x32 = w.astype(np.float32), x.astype(np.float32)
    out = ann_evaluate(layers, w32, x32)
    assert out.dtype == np.float32 and out.shape == (batch,)
    expected = forward(layers, w32, x32)
    np.testing.assert_allclose(
        out, expected, rtol=1e-5, atol=1e-5 * max(1.0, np.abs(expected).max())
    )


def test_worked_example_and_shapes(rng):
    w = np.arange(13.0) / 10.0
    x = rng.normal(size=(5, 2))
    expected = forward([2, 3], w, x)
    np.testing.assert_allclose(ann_evaluate([2, 3], w, x), expected, rtol=1e-14)
    # Only element counts matter: weights (13, 1), flat data, tuple layers.
    np.testing.assert_array_equal(
        ann_evaluate((2, 3), w.reshape(13, 1), x.ravel()), ann_evaluate([2, 3], w, x)
    )
    # float32 weights select single precision and narrow float64 data.
    out = ann_evaluate([2, 3], w.astype(np.float32), x)
    assert out.dtype == np.float32
    np.testing.assert_allclose(
        out, forward([2, 3], w.astype(np.float32), x.astype(np.float32)), rtol=1e-5
    )


@pytest.mark.parametrize("wtype", [np.float64, np.float32])
def test_sample_conversions(wtype):
    w = np.array([0.5, 2.0], dtype=wtype)  # y = 0.5 + 2 x, exactly
    for data in (
        np.array([0, 65535], dtype=np.uint16),
        np.array([0, 65535], dtype=np.float32),
        np.array([0, 65535], dtype=np.float64),
    ):
        out = ann_evaluate([1], w, data)
        assert out.dtype == wtype
        np.testing.assert_array_equal(out, [0.5, 131070.5])
    # float64 values beyond the single-precision range become infinities.
    out = ann_evaluate([1], np.array([0.0, 1.0], np.float32), np.array([1e300, -1e300]))
    np.testing.assert_array_equal(out, [np.inf, -np.inf])


def test_float32_data_widened_exactly_in_double():
    x = np.array([0.1, 1 / 3, 1e-30], dtype=np.float32)
    out = ann_evaluate([1], np.array([0.0, 1.0]), x)
    np.testing.assert_array_equal(out, x.astype(np.float64))


W13 = np.zeros(13)
X52 = np.zeros((5, 2))


@pytest.mark.parametrize(
    "layers, weights, data, error, message",
    [
        ([2, 3], W13.astype(np.int32), X52, RuntimeError, "Unsupported weights type"),
        ([2, 3], W13.astype(np.float16), X52, RuntimeError, "Unsupported weights type"),
        ([2, 3], W13.astype(">f8"), X52, RuntimeError, "Unsupported weights type"),
        ([2, 3], np.zeros(12), X52, RuntimeError, "Wrong number of weights, got 12, expect 13"),
        (
            [2, 3],
            np.zeros(12),
            np.zeros(7),
            RuntimeError,
            "Wrong number of weights, got 12, expect 13",
        ),
        ([0], np.array(1.0), X52, IndexError, "too many indices for an array: 1 (ndim = 0)"),
        ([2, 3], W13, np.zeros(7), RuntimeError, "Inconsitent data size"),
        ([2, 3], W13, np.zeros(7, np.int64), RuntimeError, "Inconsitent data size"),
        ([2, 3], W13, X52.astype(np.int64), RuntimeError, "Unsupported data type: i"),
        ([2, 3], W13, X52.astype(np.uint32), RuntimeError, "Unsupported data type: u"),
        ([2, 3], W13, X52.astype(np.float16), RuntimeError, "Unsupported data type: f"),
        ([2, 3], W13, X52.astype(">f8"), RuntimeError, "Unsupported data type: f"),
        ([2, 3], W13, X52.astype(np.complex128), RuntimeError, "Unsupported data type: c"),
        ([2, 3], W13, X52.astype(bool), RuntimeError, "Unsupported data type: b"),
        ([2, 3], W13, X52.astype(object), RuntimeError, "Unsupported data type: O"),
        ([2, 3], W13, np.zeros((5, 2), "U1"), RuntimeError, "Unsupported data type: U"),
        (
            [1],
            np.zeros(2),
            np.array(1.0),
            IndexError,
            "too many indices for an array: 1 (ndim = 0)",
        ),
        (
            [2, 3],
            W13,
            np.zeros((0, 2)),
            IndexError,
            "index 0 is out of bounds for axis 0 with size 0",
        ),
        (
            [2, 3],
            W13,
            np.zeros((2, 0)),
            IndexError,
            "index 0 is out of bounds for axis 0 with size 0",
        ),
        (
            [0],
            np.zeros(1),
            np.zeros((3, 0)),
            IndexError,
            "index 0 is out of bounds for axis 0 with size 0",
        ),
        ([2**62], np.zeros(1), X52, MemoryError, None),
        ([2**40, 2**40], np.zeros(1), X52, MemoryError, None),
        ([2**64 - 1, 0], np.zeros(1), X52, MemoryError, None),
        # The network fits (hidden width 0), the 64-sample input block does not.
        ([2**57, 0], np.zeros(1), np.zeros((1, 0)), MemoryError, None),
        ([], np.zeros(1), X52, ValueError, "layer list is empty"),
    ],
    ids=lambda v: None if isinstance(v, (np.ndarray, list)) else str(v),
)
def test_failures(layers, weights, data, error, message):
    with pytest.raises(error) as caught:
        ann_evaluate(layers, weights, data)
    if message is not None and error is not ValueError:
        assert str(caught.value) == message
    elif message is not None:
        assert message in str(caught.value)


@pytest.mark.parametrize(
    "args",
    [
        ([2, 3], list(W13), X52),
        ([2, 3], W13, X52.tolist()),
        ("23", W13, X52),
        ([2.0, 3], W13, X52),
        ([-1, 3], W13, X52),
        ([2**64, 3], W13, X52),
        (None, W13, X52),
    ],
)
def test_arguments_that_do_not_convert(args):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        ann_evaluate(*args)


def test_layers_accepts_integer_arrays_and_index_objects():
    class Two:
        def __index__(self):
            return 2

    expected = ann_evaluate([2, 3], W13 + 0.25, X52)
    for layers in ([Two(), 3], np.array([2, 3]), np.array([2, 3], np.uint64)):
        np.testing.assert_array_equal(ann_evaluate(layers, W13 + 0.25, X52), expected)


def views(base):
    """Views that are not C-contiguous, each with its contiguous copy."""
    yield base.T
    yield base[::2]
    yield base[::-1]
    yield np.broadcast_to(base[:1], base.shape)
    raw = np.zeros(base.nbytes + 1, np.uint8)
    unaligned = np.frombuffer(raw.data, base.dtype, base.size, 1)
    unaligned[:] = base.ravel()
    yield unaligned.reshape(base.shape)


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.uint16])
def test_views_are_read_in_c_order(rng, dtype):
    layers = [4, 3]
    w = rng.normal(size=num_parameters(layers))
    base = (rng.uniform(0, 100, (8, 4))).astype(dtype)
    for view in views(base):
        got = ann_evaluate(layers, w, view)
        np.testing.assert_array_equal(got, ann_evaluate(layers, w, np.ascontiguousarray(view)))
        np.testing.assert_allclose(got, forward(layers, w, np.ravel(view)), rtol=1e-12, atol=1e-12)


def test_weight_views_are_read_in_c_order(rng):
    layers = [2, 3]
    x = rng.normal(size=(6, 2))
    base = rng.normal(size=26).reshape(2, 13)
    for view in (base[0], base[:, ::2].T.ravel()[:13], base.T[:, 1], base[0, ::-1]):
        np.testing.assert_allclose(
            ann_evaluate(layers, view, x), forward(layers, np.ravel(view), x), rtol=1e-12
        )


def test_arguments_are_not_written(rng):
    w = rng.normal(size=13)
    x = rng.normal(size=(70, 2))
    w_copy, x_copy = w.copy(), x.copy()
    w.flags.writeable = False
    x.flags.writeable = False
    ann_evaluate([2, 3], w, x)
    ann_evaluate([2, 3], w.astype(np.float32), x)
    np.testing.assert_array_equal(w, w_copy)
    np.testing.assert_array_equal(x, x_copy)


def test_large_batch_streams_in_blocks(rng):
    layers = [8, 32, 32]
    w = rng.normal(0, 0.3, num_parameters(layers))
    x = rng.normal(size=(10_000, 8))
    np.testing.assert_allclose(
        ann_evaluate(layers, w, x), forward(layers, w, x), rtol=1e-11, atol=1e-12
    )
