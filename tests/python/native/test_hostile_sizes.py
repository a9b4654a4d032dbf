"""Sizes and counts that no network could have: each ends in a Python
exception (MemoryError or the documented error), never a crash, an
out-of-bounds read, a hang or a silent wrong answer."""

import numpy as np
import pytest
from _native_s_gpu_ import ann_evaluate, ann_train

HUGE_LAYERS = [
    [2**40],
    [2**62],
    [2**63],
    [2**64 - 1],
    [2**40, 2**40],
    [2**32, 2**32],
    [3, 2**62],
    [2**64 - 1, 0],
    [1, 2**64 - 1],
    [1, 2**40, 2**40],
]


@pytest.mark.parametrize("layers", HUGE_LAYERS, ids=str)
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_evaluate_huge_layers(layers, dtype):
    with pytest.raises(MemoryError):
        ann_evaluate(layers, np.zeros(13, dtype), np.zeros((4, 2)))


@pytest.mark.parametrize("layers", HUGE_LAYERS, ids=str)
def test_train_huge_layers(layers):
    n0 = layers[0]
    x = np.zeros((4, n0)) if n0 < 100 else np.zeros((4, 2))
    if n0 >= 2**31:
        with pytest.raises(RuntimeError, match="^Invalid number of inputs$"):
            ann_train(layers, np.zeros(13), x, np.zeros(4), 0, 1.0, 1, 5, print)
    else:
        with pytest.raises(MemoryError):
            ann_train(layers, np.zeros(13), x, np.zeros(4), 0, 1.0, 1, 5, print)


def test_train_wide_hidden_layer_reports_weight_count():
    with pytest.raises(RuntimeError, match="Wrong weights size, got 13, exepected 4398046511105"):
        ann_train([2, 2**40], np.zeros(13), np.zeros((4, 2)), np.zeros(4), 0, 1.0, 1, 5, print)


def test_zero_width_hidden_layers_give_the_output_bias():
    # layers (3, 0, 0): every value after the inputs is a bias.
    w = np.array([0.75])
    out = ann_evaluate([3, 0, 0], w, np.ones((5, 3)))
    np.testing.assert_array_equal(out, np.full(5, 0.75))
    weights, _ = ann_train(
        [3, 0, 0], w, np.ones((5, 3)), np.full(5, 2.0), 0, 1.0, 1, 20, lambda line: None
    )
    np.testing.assert_allclose(weights, [2.0])


def broadcast(count, dtype=np.float64):
    return np.broadcast_to(np.zeros(1, dtype), (count,))


def test_evaluate_data_views_too_large_to_copy():
    with pytest.raises(MemoryError):
        ann_evaluate([1], np.zeros(2), broadcast(2**40))
    with pytest.raises(MemoryError):
        ann_evaluate([2], np.zeros(3), np.broadcast_to(np.zeros(1), (2**38, 2)))


def test_evaluate_huge_weight_view_is_counted_not_read():
    with pytest.raises(RuntimeError, match="Wrong number of weights, got 1099511627776, expect 13"):
        ann_evaluate([2, 3], broadcast(2**40), np.zeros((4, 2)))


@pytest.mark.parametrize("position", [0, 1, 2, 3])
@pytest.mark.parametrize("count", [2**40, 2**59])
def test_train_array_views_too_large_to_read(position, count):
    args = [np.array([2.0, 3.0]), np.zeros(13), np.zeros((4, 2)), np.zeros(4)]
    args[position] = broadcast(count, np.uint64 if position == 0 else np.float64)
    with pytest.raises(MemoryError):
        ann_train(*args, 0, 1.0, 1, 5, print)


@pytest.mark.parametrize("threads", [1025, 10**5, 2**31 - 1, 2**63, 2**64 - 1])
def test_train_thread_counts_beyond_any_machine(threads):
    shown = min(threads, 2**31 - 1)
    with pytest.raises(
        RuntimeError, match=f"Too many threads: {shown}, at most 1024 are supported"
    ):
        ann_train([2, 3], np.zeros(13), np.zeros((4, 2)), np.zeros(4), 0, 1.0, threads, 5, print)


def test_train_many_threads_within_the_limit_still_train():
    x = np.linspace(-1, 1, 50)
    weights, report = ann_train([1, 2], np.full(7, 0.1), x, x**2, 0, 1.0, 64, 3, lambda line: None)
    assert weights.shape == (7,)
    assert "Residual blocks                           512" in report


@pytest.mark.parametrize("iterations", [2**31, 2**32 + 1, 2**64 - 1])
def test_train_iteration_counts_are_clamped(iterations):
    calls = []

    def callback(line):
        calls.append(line)
        return None if len(calls) < 3 else False

    x = np.linspace(-1, 1, 40)
    ann_train([1, 2], np.full(7, 0.1), x, np.sin(3 * x), 0, 1.0, 1, iterations, callback)
    assert len(calls) == 3


def test_counts_beyond_64_bits_do_not_convert():
    with pytest.raises(TypeError):
        ann_train([2, 3], np.zeros(13), np.zeros((4, 2)), np.zeros(4), 0, 1.0, 2**64, 5, print)
    with pytest.raises(TypeError):
        ann_evaluate([2**64], np.zeros(13), np.zeros((4, 2)))


EMPTY_FORMS = [np.array(0.0), np.zeros(0), np.zeros((0, 3)), np.zeros((3, 0))]


@pytest.mark.parametrize("form", range(len(EMPTY_FORMS)))
@pytest.mark.parametrize("position", [1, 2])
def test_evaluate_empty_and_scalar_arguments(position, form):
    args = [[2, 3], np.zeros(13), np.zeros((4, 2))]
    args[position] = EMPTY_FORMS[form]
    with pytest.raises((IndexError, RuntimeError)):
        ann_evaluate(*args)


@pytest.mark.parametrize("form", range(len(EMPTY_FORMS)))
@pytest.mark.parametrize("position", [0, 1, 2, 3])
def test_train_empty_and_scalar_arguments(position, form):
    args = [np.array([2.0, 3.0]), np.zeros(13), np.zeros((4, 2)), np.zeros(4)]
    args[position] = EMPTY_FORMS[form]
    with pytest.raises((IndexError, RuntimeError)):
        ann_train(*args, 0, 1.0, 1, 5, print)
