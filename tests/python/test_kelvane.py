import subprocess
import sys
import threading

import kelvane
import numpy as np
import pytest
from _native_s_gpu_ import ann_evaluate
from conftest import forward, num_parameters


@pytest.fixture
def smooth(rng):
    x = rng.uniform(-2, 2, size=(600, 3))
    y = np.sin(x[:, 0]) * x[:, 1] + 0.5 * x[:, 2] ** 2 + 10.0
    return [3, 8], x, y


def test_result_reproduced_by_independent_forward_pass(smooth):
    layers, x, y = smooth
    seen = []
    result = kelvane.fit(layers, x, y, random_state=0, max_iter=15, n_init=1, callback=seen.append)
    assert result.weights.dtype == np.float64
    assert result.weights.shape == (num_parameters(layers),)
    assert result.layers == layers
    outputs = forward(layers, result.weights, x)
    mse = np.mean((outputs - y) ** 2)
    # Scaling is folded back: raw inputs, raw targets.
    assert result.mse == pytest.approx(mse, rel=1e-9)
    assert result.history[-1].mse == pytest.approx(mse, rel=1e-9)
    assert mse < 0.05 * np.var(y)
    np.testing.assert_allclose(ann_evaluate(layers, result.weights, x), outputs, rtol=0, atol=1e-12)
    np.testing.assert_allclose(
        kelvane.predict(layers, result.weights, x), outputs, rtol=0, atol=1e-12
    )
    # The callback saw every record of the (only) start, iteration 0 first,
    # and none of the penalty's cross-validation (the data are scarce).
    assert {r.phase for r in seen} == {"final fit"}
    assert [r.iteration for r in seen] == list(range(result.n_iter + 1))
    assert [r.mse for r in seen] == [r.mse for r in result.history]
    assert all(r.seconds >= 0 and r.damping >= 0 for r in seen)
    assert isinstance(result.message, str) and result.message


@pytest.mark.parametrize("batch_size", [None, 128])
def test_same_seed_same_weights_for_any_thread_count(smooth, batch_size):
    layers, x, y = smooth
    runs = [
        kelvane.fit(
            layers, x, y, random_state=7, threads=t, n_init=2, max_iter=5, batch_size=batch_size
        ).weights
        for t in (1, 2, 3)
    ]
    assert np.array_equal(runs[0], runs[1]) and np.array_equal(runs[0], runs[2])
    other = kelvane.fit(layers, x, y, random_state=8, max_iter=5, batch_size=batch_size).weights
    assert not np.array_equal(runs[0], other)


@pytest.mark.many_fits
def test_fits_sinc_to_high_accuracy():
    x = np.linspace(-1, 1, 5000)
    y = np.sinc(10 * x)
    result = kelvane.fit([1, 20], x, y, random_state=2, max_iter=200)
    assert result.mse < 1e-7


def test_warm_start_continues_from_given_weights(smooth):
    layers, x, y = smooth
    first = kelvane.fit(layers, x, y, random_state=1, max_iter=5, batch_size=None)
    more = kelvane.fit(layers, x, y, weights=first.weights, max_iter=5, batch_size=None)
    assert more.history[0].mse == pytest.approx(first.mse, rel=1e-12)
    assert more.mse <= first.mse


def test_n_init_never_worse_than_its_first_start(smooth):
    layers, x, y = smooth
    one = kelvane.fit(layers, x, y, random_state=3, max_iter=4, batch_size=None)
    four = kelvane.fit(layers, x, y, random_state=3, max_iter=4, n_init=4, batch_size=None)
    assert four.loss <= one.loss


def test_robust_loss_resists_outliers(rng):
    x = rng.uniform(-1, 1, 400)
    y = np.sin(3 * x)
    noisy = y.copy()
    noisy[::20] += 30.0
    errors = {}
    for loss in ("squared_error", "huber", "soft_l1", "cauchy", "arctan", "tukey"):
        r = kelvane.fit(
            [1, 6],
            x,
            noisy,
            loss=loss,
            loss_scale=0.1,
            random_state=0,
            max_iter=60,
            batch_size=None,
        )
        errors[loss] = np.sqrt(np.mean((forward([1, 6], r.weights, x) - y) ** 2))
    for loss in ("huber", "soft_l1", "cauchy", "arctan", "tukey"):
        assert errors[loss] < 0.2 * errors["squared_error"], errors


def test_arguments_convert_like_numpy(smooth):
    layers, x, y = smooth
    reference = kelvane.fit(layers, x, y, random_state=4, max_iter=3).weights
    big = np.zeros((x.shape[0], 6))
    big[:, ::2] = x
    for inputs, targets, lay in [
        (x.tolist(), y.tolist(), tuple(layers)),
        (np.asfortranarray(x), y[:, None], np.array(layers)),
        (big[:, ::2], np.stack([y, y], axis=1)[:, 0], layers),
    ]:
        got = kelvane.fit(lay, inputs, targets, random_state=4, max_iter=3).weights
        np.testing.assert_array_equal(got, reference)
    x32 = kelvane.fit(layers, x.astype(np.float32), y, random_state=4, max_iter=3)
    assert x32.weights.dtype == np.float64


def test_predict_precisions_and_views(rng):
    layers = [5, 8, 6]
    w = rng.normal(0, 0.5, num_parameters(layers))
    x = rng.normal(size=(1300, 5))
    expected = forward(layers, w, x)
    out = kelvane.predict(layers, w, x, threads=3)
    assert out.dtype == np.float64
    np.testing.assert_allclose(out, expected, rtol=0, atol=1e-12)
    single = kelvane.predict(layers, w.astype(np.float32), x.astype(np.float32))
    assert single.dtype == np.float32
    np.testing.assert_allclose(single, expected, rtol=0, atol=1e-4)
    np.testing.assert_allclose(
        kelvane.predict(layers, w, x.T.copy().T[::-1]), expected[::-1], rtol=0, atol=1e-12
    )
    np.testing.assert_allclose(
        kelvane.predict([1, 3], np.ones(10), [0.5, 1.0]), forward([1, 3], np.ones(10), [0.5, 1.0])
    )


@pytest.mark.parametrize("dtype, rtol", [(np.float64, 1e-12), (np.float32, 1e-5)])
@pytest.mark.parametrize(
    "layers, outputs, rows",
    [
        ([8, 32, 32], 1, 1),
        ([5, 16, 48], 1, 1029),
        ([7, 13, 5], 3, 1),
        ([7, 13, 5], 3, 513),
        ([6, 19], 4, 513),
        ([6, 19], 5, 513),
        ([1], 2, 7),
        ([7, 13, 5], 2, 20011),
    ],
)
def test_predict_matches_numpy_on_every_path(rng, dtype, rtol, layers, outputs, rows):
    # One row, widths of whole vector registers (the panel product, with
    # partial tiles of samples and of units) and odd widths, several outputs
    # (up to four by dot products, more by a matrix product), a linear model
    # and a batch large enough for the thread pool; inputs in either
    # precision.
    w = rng.normal(0, 0.5, kelvane.num_parameters(layers, outputs)).astype(dtype)
    x = rng.normal(size=(rows, layers[0]))
    expected = forward(layers, w, x, outputs)
    scale = np.abs(expected).max()
    for inputs in (x, x.astype(np.float32)):
        out = kelvane.predict(layers, w, inputs, threads=1, n_outputs=outputs)
        assert out.dtype == dtype and out.shape == expected.shape
        reference = forward(layers, w, inputs, outputs)
        np.testing.assert_allclose(out, reference, rtol=rtol, atol=rtol * scale)
        # The same blocks whatever the threads: the same outputs, bit for bit.
        for threads in (2, None):
            np.testing.assert_array_equal(
                kelvane.predict(layers, w, inputs, threads=threads, n_outputs=outputs), out
            )
    # The full checks take the same native path: equal bit for bit.
    slow = kelvane.predict(list(map(np.int64, layers)), w.tolist(), x.tolist(), n_outputs=outputs)
    fast = kelvane.predict(layers, w.astype(np.float64), x, n_outputs=outputs)
    np.testing.assert_array_equal(slow, fast)


def test_concurrent_and_forked_predictions_agree(rng):
    # Calls from several threads share or build thread pools; a forked
    # child has none of its parent's threads and must build its own.
    import multiprocessing

    layers = [6, 40, 40]
    w = rng.normal(0, 0.3, kelvane.num_parameters(layers))
    x = rng.normal(size=(30000, 6))
    expected = kelvane.predict(layers, w, x, threads=2)
    results = [None] * 4

    def run(k):
        results[k] = kelvane.predict(layers, w, x, threads=2 + k % 2)

    workers = [threading.Thread(target=run, args=(k,)) for k in range(4)]
    for t in workers:
        t.start()
    for t in workers:
        t.join()
    for got in results:
        np.testing.assert_array_equal(got, expected)
    with multiprocessing.get_context("fork").Pool(1) as pool:
        child = pool.apply(kelvane.predict, (layers, w, x), dict(threads=2))
    np.testing.assert_array_equal(child, expected)


NAN = float("nan")


@pytest.mark.parametrize(
    "change, error, text",
    [
        (dict(layers=[]), ValueError, "layer list is empty"),
        (dict(layers=[0, 3]), ValueError, "at least one input"),
        (dict(layers=[3, -1]), ValueError, "must not be negative"),
        (dict(layers=[2, 3]), ValueError, r"shape \(n_samples, 2\)"),
        (dict(inputs=np.zeros((0, 3)), targets=np.zeros(0)), ValueError, "No samples"),
        (dict(targets=np.zeros(5)), ValueError, "targets 5 values"),
        (dict(inputs=np.full((10, 3), NAN)), ValueError, "inputs contain NaN"),
        (dict(targets=np.full(10, np.inf)), ValueError, "targets contain NaN"),
        (dict(weights=np.full(41, NAN)), ValueError, "weights contain NaN"),
        (dict(weights=np.zeros(40)), ValueError, "weights has 40 values"),
        (dict(inputs=[["a"] * 3] * 10), ValueError, "inputs must be numeric"),
        (
            dict(max_iter=-1),
            ValueError,
            r"'max_iter' parameter of fit must be an int in the range \[0, inf\)",
        ),
        (dict(validation_data=np.zeros(3)), ValueError, "validation_data must be a pair"),
        (
            dict(validation_data=(np.zeros((4, 3)), np.zeros(3))),
            ValueError,
            "validation inputs hold 4",
        ),
        (
            dict(validation_data=(np.zeros((4, 2)), np.zeros(4))),
            ValueError,
            r"validation inputs must have shape",
        ),
        (
            dict(validation_data=(np.zeros((4, 3)), np.full(4, NAN))),
            ValueError,
            r"validation targets contain NaN or infinity \(sample 0\)",
        ),
        (dict(random_state="x"), ValueError, "random_state"),
        (dict(layers=[3, 2**40]), MemoryError, None),
        (dict(layers=[3, 2**63]), MemoryError, None),
        (dict(layers=[3, 2**20], linear_solver="dense"), MemoryError, None),
        (dict(layers=[3, 2**34]), MemoryError, None),
    ],
)
def test_fit_refusals(change, error, text):
    args = dict(layers=[3, 8], inputs=np.zeros((10, 3)), targets=np.zeros(10))
    args.update(change)
    positional = [args.pop(k) for k in ("layers", "inputs", "targets")]
    with pytest.raises(error, match=text):
        kelvane.fit(*positional, max_iter=args.pop("max_iter", 2), **args)


@pytest.mark.parametrize(
    "layers, weights, inputs, error, text",
    [
        ([], np.zeros(1), np.zeros((2, 1)), ValueError, "layer list is empty"),
        ([2, 3], np.zeros(12), np.zeros((2, 2)), ValueError, "weights has 12 values"),
        ([2, 3], np.full(13, NAN), np.zeros((2, 2)), ValueError, "weights contain NaN"),
        ([2, 3], np.zeros(13), np.zeros((2, 3)), ValueError, r"shape \(n_samples, 2\)"),
        ([2, 2**62], np.zeros(13), np.zeros((2, 2)), MemoryError, "cannot be allocated"),
        ([2, 2**63], np.zeros(13), np.zeros((2, 2)), MemoryError, None),
    ],
)
def test_predict_refusals(layers, weights, inputs, error, text):
    with pytest.raises(error, match=text):
        kelvane.predict(layers, weights, inputs)


def test_predict_rejects_too_many_threads():
    with pytest.raises(
        ValueError, match=r"'threads' parameter of predict must be an int in the range \[1, 1024\]"
    ):
        kelvane.predict([1], np.zeros(2), np.zeros(3), threads=2000)


def test_callback_true_stops_and_exceptions_propagate(smooth):
    layers, x, y = smooth
    stopped = kelvane.fit(
        layers,
        x,
        y,
        random_state=0,
        max_iter=50,
        callback=lambda r: r.phase == "final fit" and r.iteration == 2,
    )
    assert stopped.reason == "callback" and stopped.n_iter == 2
    assert len(stopped.history) == 3

    class Boom(Exception):
        pass

    def explode(record):
        if record.iteration == 1:
            raise Boom()

    for n_init in (1, 3):
        with pytest.raises(Boom):
            kelvane.fit(layers, x, y, random_state=0, n_init=n_init, threads=2, callback=explode)


def test_callback_runs_on_the_calling_thread_and_lock_is_released(smooth):
    layers, x, y = smooth
    threads, ticks = set(), []
    done = threading.Event()

    def spin():
        while not done.is_set():
            ticks.append(1)

    spinner = threading.Thread(target=spin)
    spinner.start()
    try:
        kelvane.fit(
            [3, 30],
            np.tile(x, (20, 1)),
            np.tile(y, 20),
            n_init=2,
            threads=2,
            max_iter=5,
            random_state=0,
            callback=lambda r: threads.add(threading.get_ident()),
        )
    finally:
        done.set()
        spinner.join()
    assert threads == {threading.get_ident()}
    assert len(ticks) > 1000


STOP_SCRIPT = """
import os, signal, sys, threading
import numpy as np
import kelvane
batch = None if sys.argv[1] == "none" else int(sys.argv[1])
rng = np.random.default_rng(0)
x = rng.uniform(-1, 1, (int(sys.argv[2]), 4))
y = np.sin(x @ np.arange(1.0, 5.0))
# A shell may start background jobs with SIGINT ignored.
signal.signal(signal.SIGINT, signal.default_int_handler)
started = threading.Event()
# The interrupt comes right after the first record: within iteration 1.
threading.Thread(target=lambda: (started.wait(), os.kill(os.getpid(), signal.SIGINT)),
                 daemon=True).start()
seen = []
def callback(record):
    seen.append(record.iteration)
    started.set()
try:
    kelvane.fit([4, 32], x, y, batch_size=batch, max_iter=10**6, tol=0, threads=2,
                n_init=1, random_state=0, callback=callback)
except KeyboardInterrupt:
    print("interrupted after records", seen)
"""


@pytest.mark.parametrize("batch, samples", [("none", 200_000), ("1", 20_000)])
def test_ctrl_c_stops_within_an_iteration(batch, samples):
    # One full-batch iteration (or one pass of single-sample steps) is far
    # longer than the interrupt takes to arrive, yet no further record is
    # seen: the stop took effect between blocks of samples or steps.
    out = subprocess.run(
        [sys.executable, "-c", STOP_SCRIPT, batch, str(samples)],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "interrupted after records [0]"


@pytest.mark.parametrize("batch, samples", [(None, 200_000), (1, 20_000)])
def test_time_limit_returns_the_best_weights_reached(rng, batch, samples):
    x = rng.uniform(-1, 1, (samples, 4))
    y = np.sin(x @ np.arange(1.0, 5.0))
    start = kelvane.fit([4, 32], x, y, random_state=0, max_iter=0)
    assert start.n_iter == 0 and start.reason == "max_iter"
    # The limit falls within the first iteration (or pass), which is not
    # waited for; the start's weights are the best reached.
    r = kelvane.fit(
        [4, 32],
        x,
        y,
        weights=start.weights,
        time_limit=0.01,
        max_iter=10**6,
        tol=0,
        batch_size=batch,
    )
    assert r.reason == "time_limit" and r.n_iter == 0
    np.testing.assert_allclose(r.weights, start.weights, rtol=1e-9, atol=1e-12)


def _misaligned(array):
    """The same values at an address no float64 may have (as arrays arrive
    from a serialisation)."""
    raw = np.zeros(array.nbytes + 1, dtype=np.uint8)
    out = np.frombuffer(raw.data, dtype=array.dtype, count=array.size, offset=1)
    out = out.reshape(array.shape)
    out[...] = array
    assert not out.flags.aligned
    return out


def test_misaligned_arrays_give_the_aligned_results(smooth):
    from kelvane import _core

    layers, x, y = smooth
    fitted = kelvane.fit(layers, x, y, random_state=0, max_iter=3, batch_size=None)
    again = kelvane.fit(
        layers, _misaligned(x), _misaligned(y), random_state=0, max_iter=3, batch_size=None
    )
    np.testing.assert_array_equal(again.weights, fitted.weights)
    expected = kelvane.predict(layers, fitted.weights, x)
    np.testing.assert_array_equal(
        kelvane.predict(layers, _misaligned(fitted.weights), _misaligned(x)), expected
    )
    scaling = _core.standard_scaling([0.0] * x.shape[1], [1.0] * x.shape[1], [0.0], [1.0])
    sums = [
        _core.Partition(layers, xs, ys, scaling, "squared_error", 1.0, 1).equations(w)
        for w, xs, ys in (
            (fitted.weights, x, y),
            (_misaligned(fitted.weights), _misaligned(x), _misaligned(y)),
        )
    ]
    for a, b in zip(*sums):
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("magnitude", [1e155, 1e300, 1e-300])
def test_inputs_of_any_finite_magnitude_are_scaled(magnitude):
    # A straight line in inputs whose squares overflow (or underflow): the
    # fit is exact and the weights finite.
    x = np.linspace(-1, 1, 10)
    result = kelvane.fit([1], x * magnitude, 2 * x + 1, random_state=0)
    assert np.isfinite(result.weights).all()
    np.testing.assert_allclose(
        forward([1], result.weights, x * magnitude), 2 * x + 1, rtol=0, atol=1e-9
    )
    assert result.mse < 1e-18


@pytest.mark.parametrize(
    "change, text",
    [
        (dict(targets=np.linspace(-1, 1, 10) * 1e200), "targets' standard deviation.*large"),
        # Noise variances and intervals in these units would underflow to 0.
        (dict(targets=np.linspace(-1, 1, 10) * 1e-200), "targets' standard deviation.*small"),
        (dict(loss="soft_l1", loss_scale=1e-200), "'loss_scale' parameter of fit"),
        (dict(loss="cauchy", loss_scale=1e200), "'loss_scale' parameter of fit"),
    ],
)
def test_magnitudes_beyond_double_precision_are_refused(change, text):
    args = dict(targets=np.linspace(0, 1, 10), loss="squared_error", loss_scale=1.0)
    args.update(change)
    with pytest.raises(ValueError, match=text):
        kelvane.fit([1, 2], np.linspace(-1, 1, 10), args.pop("targets"), **args)


def test_robust_losses_stay_finite_at_extreme_accepted_scales(smooth):
    layers, x, y = smooth
    for loss in ("huber", "soft_l1", "cauchy", "arctan", "tukey"):
        for scale in (1e-150, 1e150):
            try:
                r = kelvane.fit(
                    layers, x, y, loss=loss, loss_scale=scale, max_iter=3, random_state=0
                )
            except ValueError as error:  # refused, saying why
                assert "loss_scale" in str(error)
            else:
                assert np.isfinite(r.loss) and np.isfinite(r.weights).all()


def test_arrays_changed_during_the_fit_are_an_error_not_a_result(smooth):
    layers, x, y = smooth
    x = x.copy()

    def spoil(record):
        if record.phase == "final fit" and record.iteration == 1:
            x[5, 1] = np.nan

    with pytest.raises(ValueError, match="non-finite"):
        kelvane.fit(layers, x, y, random_state=0, max_iter=20, batch_size=None, callback=spoil)


@pytest.mark.parametrize(
    "column",
    [
        np.full(600, 3.0),  # a stuck sensor
        np.zeros(600),  # a one-hot column, empty here
        0.1 * np.ones(600) + np.linspace(0, 1, 600) * 1e-15,  # varying in its last digits
    ],
)
def test_columns_without_spread_carry_no_information(smooth, column):
    layers, x, y = smooth
    x = np.column_stack([x, column])
    fitted = kelvane.fit([4, 8], x, y, random_state=0, max_iter=30)
    assert np.abs(fitted.weights).max() < 1e3
    shifted = x.copy()
    for delta in (-1.0, 1e-12, 1.0):
        shifted[:, 3] = column + delta
        for dtype in (np.float64, np.float32):
            np.testing.assert_allclose(
                kelvane.predict([4, 8], fitted.weights.astype(dtype), shifted.astype(dtype)),
                kelvane.predict([4, 8], fitted.weights.astype(dtype), x.astype(dtype)),
                rtol=0,
                atol=0,
            )
    # A warm start from weights that did use the column keeps its outputs.
    used = fitted.weights.copy()
    used[8 + 3 * 8 : 8 + 4 * 8] = 0.5
    again = kelvane.fit([4, 8], x, y, weights=used, max_iter=0)
    np.testing.assert_allclose(
        forward([4, 8], again.weights, x), forward([4, 8], used, x), rtol=1e-9, atol=1e-9
    )


@pytest.mark.parametrize(
    "call",
    [
        lambda: kelvane.fit(
            [1, 40_000], np.zeros(10), np.zeros(10), threads=2, linear_solver="dense"
        ),
        lambda: kelvane.fit(
            [1, 3000], np.zeros(10), np.zeros(10), threads=64, linear_solver="dense"
        ),
        # Matrix-free steps need no P x P matrix, but still a few P-vectors.
        lambda: kelvane.fit([1, 2**34], np.zeros(10), np.zeros(10)),
        lambda: kelvane.fit([3, 2**62], np.zeros((10, 3)), np.zeros(10)),
    ],
)
def test_sizes_beyond_the_machine_are_refused_before_allocating(call):
    with pytest.raises(MemoryError, match="needs about|cannot be allocated"):
        call()


def test_predict_refuses_nan_inputs():
    with pytest.raises(ValueError, match=r"inputs contain NaN or infinity \(sample 1, input 0\)"):
        kelvane.predict([2, 3], np.zeros(13), np.array([[0.0, 1.0], [np.nan, 0.0]]))
    with pytest.raises(ValueError, match="NaN or infinity"):
        kelvane.predict([2], np.zeros(3, np.float32), np.array([[np.inf, 1.0]], np.float32))


def test_show_config_tells_the_level_in_use(capsys):
    config = kelvane.show_config(mode="dicts")
    simd = config["simd"]
    assert config["kelvane"] == kelvane.__version__
    assert simd["level"] in simd["compiled"]
    levels = ["baseline", "avx2", "avx512"]
    assert levels.index(simd["level"]) <= levels.index(simd["processor"])
    assert simd["float64 lanes"] == {"baseline": 2, "avx2": 4, "avx512": 8}[simd["level"]]
    assert kelvane.show_config() is None
    printed = capsys.readouterr().out
    assert f"level: {simd['level']}" in printed
    assert "SLEEF" in printed
    with pytest.raises(ValueError, match="mode must be"):
        kelvane.show_config(mode="json")
