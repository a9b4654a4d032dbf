import subprocess
import sys
import threading

import numpy as np
import pytest
from _native_s_gpu_ import ann_evaluate, ann_train
from conftest import forward, num_parameters


def chunk_sums(residuals, num_threads):
    """Sum of squared residuals of each chunk: 8 chunks per thread (8 for one
    thread), N // K samples each, the last one taking the remainder."""
    count = 8 * num_threads if num_threads > 1 else 8
    size = len(residuals) // count
    bounds = [k * size for k in range(count)] + [len(residuals)]
    squares = np.asarray(residuals) ** 2
    return np.array([squares[a:b].sum() for a, b in zip(bounds, bounds[1:])])


def rho(loss, a, s):
    """The robust losses as functions of a chunk's sum of squares s."""
    b = a * a
    if loss == 1:
        return np.where(s <= b, s, 2 * np.sqrt(b * s) - b)
    if loss == 2:
        return 2 * b * (np.sqrt(1 + s / b) - 1)
    if loss == 3:
        return b * np.log1p(s / b)
    if loss == 4:
        return a * np.arctan2(s, a)
    if loss == 5:
        return np.where(s <= b, b / 3 * (1 - (1 - s / b) ** 3), b / 3)
    return s


def first_cost(line):
    assert line[4:8] == ": f:", line
    return float(line.split()[2])


@pytest.fixture
def problem(rng):
    layers = [2, 3]
    x = rng.normal(size=(100, 2))
    y = np.sin(x[:, 0]) * x[:, 1]
    w = rng.normal(0.0, 0.5, num_parameters(layers))
    return layers, w, x, y


def stop_after_first(lines):
    def callback(line):
        lines.append(line)
        return False

    return callback


@pytest.mark.parametrize(
    "loss, scale", [(0, 1.0), (1, 0.5), (2, 0.7), (3, 0.3), (4, 2.0), (5, 1.5), (6, 0.5)]
)
def test_first_progress_line_is_the_chunked_objective(problem, loss, scale):
    layers, w, x, y = problem
    residuals = forward(layers, w, x) - y
    costs = {}
    for threads in (1, 2):
        lines = []
        ann_train(layers, w, x, y, loss, scale, threads, 10, stop_after_first(lines))
        expected = 0.5 * rho(loss, scale, chunk_sums(residuals, threads)).sum()
        assert first_cost(lines[0]) == pytest.approx(expected, rel=2e-6)
        costs[threads] = expected
    if loss in (1, 2, 3, 4, 5):
        assert abs(costs[1] - costs[2]) > 1e-4 * costs[1]
    else:
        assert costs[1] == pytest.approx(costs[2], rel=1e-12)


@pytest.mark.parametrize("answer", [True, False, 0, 1, "", "stop", []])
def test_any_answer_but_none_stops_after_iteration_zero(problem, answer):
    layers, w, x, y = problem
    calls = []

    def callback(line):
        calls.append(line)
        return answer

    weights, report = ann_train(layers, w, x, y, 0, 1.0, 1, 50, callback)
    assert len(calls) == 1 and calls[0].startswith("   0: f:")
    np.testing.assert_array_equal(weights, w)
    assert weights.dtype == np.float64 and weights.shape == (13,)
    assert "User callback returned SOLVER_TERMINATE_SUCCESSFULLY" in report


def test_training_reduces_the_error(rng):
    layers = [1, 8]
    x = np.linspace(-1, 1, 400)
    y = np.sinc(3 * x)
    w = rng.uniform(-3, 3, num_parameters(layers))
    lines = []
    weights, report = ann_train(layers, w, x, y, 0, 1.0, 2, 100, lambda line: lines.append(line))
    assert 1 < len(lines) <= 101
    mse = np.mean((ann_evaluate(layers, weights, x) - y) ** 2)
    assert mse < 1e-4 < np.mean((forward(layers, w, x) - y) ** 2)
    # The last line's cost is the solver's final cost, half the sum of squares.
    final = float(report.split("Final")[1].split()[0])
    assert final == pytest.approx(0.5 * mse * x.size, rel=1e-6)
    assert "Linear solver" in report and "DENSE_QR" in report


def test_raising_callback_reraises_its_exception(problem):
    layers, w, x, y = problem
    error = ValueError("stop here")
    calls = []

    def callback(line):
        calls.append(line)
        if len(calls) == 3:
            raise error

    with pytest.raises(ValueError) as caught:
        ann_train(layers, w, x, y, 1, 0.5, 2, 50, callback)
    assert caught.value is error
    assert len(calls) == 3
    assert caught.traceback[-1].name == "callback"


def test_callback_runs_on_the_calling_thread(problem):
    layers, w, x, y = problem
    seen = set()
    ann_train(layers, w, x, y, 0, 1.0, 2, 5, lambda line: seen.add(threading.get_ident()))
    assert seen == {threading.get_ident()}


def sinc_problem(samples=20000):
    x = np.linspace(-1, 1, samples)
    w = np.random.default_rng(1).uniform(-10, 10, 61)
    w[40:] /= 20
    return [1, 20], w, x, np.sinc(10 * x)


def test_lock_is_released_during_training():
    layers, w, x, y = sinc_problem(5000)
    counter = [0]
    done = threading.Event()

    def spin():
        while not done.is_set():
            counter[0] += 1

    thread = threading.Thread(target=spin)
    thread.start()
    try:
        before = counter[0]
        # A built-in callback runs no bytecode, so the spinning thread gets
        # the lock only where training releases it.
        ann_train(layers, w, x, y, 0, 1.0, 1, 10, [].append)
        progressed = counter[0] - before
    finally:
        done.set()
        thread.join()
    assert progressed > 1000


def test_concurrent_runs_match_sequential_ones(rng):
    jobs = []
    for seed in range(2):
        r = np.random.default_rng(seed)
        x = r.normal(size=(300, 3))
        y = np.tanh(x @ [0.5, -1.0, 2.0])
        jobs.append(([3, 4], r.normal(0, 0.5, 21), x, y))
    expected = [ann_train(*job, 0, 1.0, 1, 30, lambda line: None)[0] for job in jobs]
    results = [None, None]

    def run(i):
        results[i] = ann_train(*jobs[i], 0, 1.0, 1, 30, lambda line: None)[0]

    threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for got, want in zip(results, expected):
        np.testing.assert_array_equal(got, want)


def test_arguments_are_copied_before_training(problem):
    layers, w, x, y = problem
    baseline = ann_train(layers, w, x, y, 0, 1.0, 1, 10, lambda line: None)[0]
    w2, x2, y2 = w.copy(), x.copy(), y.copy()

    def vandal(line):
        w2[:] = 0
        x2[:] = 1e6
        y2[:] = -5

    got = ann_train(layers, w2, x2, y2, 0, 1.0, 1, 10, vandal)[0]
    np.testing.assert_array_equal(got, baseline)
    # The caller's arrays are never written by the call itself.
    copies = w.copy(), x.copy(), y.copy()
    ann_train(layers, w, x, y, 3, 0.5, 2, 10, lambda line: None)
    for before, after in zip(copies, (w, x, y)):
        np.testing.assert_array_equal(before, after)


def test_argument_forms_are_equivalent(problem):
    layers, w, x, y = problem

    def run(*args):
        return ann_train(*args, 0, 1.0, 1, 10, lambda line: None)[0]

    expected = run(layers, w, x, y)
    strided = np.zeros((200, 4))
    strided[::2, 1:3] = x
    for args in (
        (np.array(layers, np.uint64), w, x, y),
        (np.array([2.0, 3.0]), w, x.ravel(), y),
        (tuple(layers), list(w), x.tolist(), y.reshape(10, 10)),
        (layers, w, strided[::2, 1:3], y[::-1].copy()[::-1]),
        (layers, w, np.asfortranarray(x), y),
    ):
        np.testing.assert_array_equal(run(*args), expected)
    # A transposed view is read in C order, as its contiguous copy would be.
    np.testing.assert_array_equal(
        run(layers, w, x.T, y), run(layers, w, np.ascontiguousarray(x.T), y)
    )


@pytest.mark.parametrize("loss", [0, 6, -1, 2**31 - 1])
def test_unknown_losses_are_plain_least_squares(problem, loss):
    layers, w, x, y = problem
    lines = []
    ann_train(layers, w, x, y, loss, 0.5, 2, 10, stop_after_first(lines))
    residuals = forward(layers, w, x) - y
    assert first_cost(lines[0]) == pytest.approx(0.5 * (residuals**2).sum(), rel=2e-6)


def test_zero_threads_returns_initial_weights(problem):
    layers, w, x, y = problem
    weights, report = ann_train(layers, w, x, y, 1, 0.5, 0, 10, lambda line: None)
    np.testing.assert_array_equal(weights, w)
    assert "num_threads" in report


def test_huge_counts_do_not_wrap(problem):
    layers, w, x, y = problem
    calls = []

    def callback(line):
        calls.append(line)
        return None if len(calls) < 4 else True

    # 2**32 + 1 iterations must not become 1 iteration.
    ann_train(layers, w, x, y, 0, 1.0, 1, 2**32 + 1, callback)
    assert len(calls) == 4


E0 = "index 0 is out of bounds for axis 0 with size 0"
NDIM = "too many indices for an array: 1 (ndim = 0)"
W13, X, Y = np.zeros(13), np.zeros((4, 2)), np.zeros(4)


@pytest.mark.parametrize(
    "args, error, message",
    [
        (([2, 3], np.zeros(12), X, Y), RuntimeError, "Wrong weights size, got 12, exepected 13"),
        (
            ([2, 3], W13, np.zeros(7), Y),
            RuntimeError,
            "Inconsisten number of parameters INPUTS(2)*SAMPLES(4) != INPUTS_SIZE(7",
        ),
        (([0, 4], W13, X, Y), RuntimeError, "Invalid number of inputs"),
        ((np.zeros((1, 0)), W13, X, Y), RuntimeError, "AAN layers are not provided"),
        (([2, 3], W13, X, np.zeros((1, 0))), RuntimeError, "No samples provided"),
        ((2, W13, X, Y), IndexError, NDIM),
        ((np.array(2), np.zeros(0), X, Y), IndexError, NDIM),
        (([2, 3], np.zeros(0), X, Y), IndexError, E0),
        (([2, 3], W13, np.float64(1.0), Y), IndexError, NDIM),
        (([2, 3], W13, X, np.zeros((0, 3))), IndexError, E0),
        (([], W13, X, Y), IndexError, E0),
        (([2**62, 3], W13, X, Y), RuntimeError, "Invalid number of inputs"),
        (([2, 2**62], W13, X, Y), MemoryError, None),
    ],
    ids=lambda v: None if isinstance(v, tuple) else str(v)[:30],
)
def test_failures(args, error, message):
    calls = []
    with pytest.raises(error) as caught:
        ann_train(*args, 1, 0.5, 1, 10, calls.append)
    if message is not None:
        assert str(caught.value) == message
    assert calls == []


@pytest.mark.parametrize(
    "args",
    [
        ([2, 3], W13, X, Y, 0, 1.0, -1, 10, print),
        ([2, 3], W13, X, Y, 0, 1.0, 1, -10, print),
        ([2, 3], W13, X, Y, 0, 1.0, 1, 10, 5),
        ([2, 3], W13, X, Y, 0, 1.0, 1, 10),
        ([2, 3], W13, X, Y, "0", 1.0, 1, 10, print),
        ([2, 3], "abc", X, Y, 0, 1.0, 1, 10, print),
        ([2, 3], W13, X, Y, 0, 1.0, 1.5, 10, print),
    ],
)
def test_arguments_that_do_not_convert(args):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        ann_train(*args)


def test_keyboard_interrupt_stops_training_with_builtin_callback():
    # The progress lines counted when the interrupt was sent and when it
    # was raised: it takes effect at the next iteration.
    script = """
import os, signal, threading
import numpy as np
from _native_s_gpu_ import ann_train
x = np.linspace(-1, 1, 20000)
w = np.random.default_rng(1).uniform(-10, 10, 61)
w[40:] /= 20
signal.signal(signal.SIGINT, signal.default_int_handler)
lines, sent = [], []
def interrupt():
    sent.append(len(lines))
    os.kill(os.getpid(), signal.SIGINT)
threading.Timer(0.5, interrupt).start()
try:
    ann_train([1, 20], w, x, np.sinc(10 * x), 0, 1.0, 1, 100000, lines.append)
except KeyboardInterrupt:
    print("interrupted", sent[0], len(lines))
"""
    out = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=120
    )
    assert out.returncode == 0, out.stderr
    word, at_signal, at_stop = out.stdout.split()
    assert word == "interrupted"
    assert 0 < int(at_signal) and int(at_stop) - int(at_signal) <= 1
