"""Concurrent use: many Python threads evaluating and training at once,
callbacks that call back into the module, garbage collection, and the
interpreter shutting down while training runs."""

import gc
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest
from _native_s_gpu_ import ann_evaluate, ann_train
from conftest import forward, num_parameters


def jobs(count):
    out = []
    for seed in range(count):
        rng = np.random.default_rng(seed)
        layers = [3, 1 + seed % 4]
        x = rng.normal(size=(200 + 10 * seed, 3))
        y = np.tanh(x @ [0.5, -1.0, 2.0])
        w = rng.normal(0, 0.5, num_parameters(layers))
        out.append((layers, w, x, y, seed % 3))
    return out


def train(job):
    layers, w, x, y, loss = job
    # One solver thread: sums over chunks then run in a fixed order, so
    # repeated runs agree to the bit.
    return ann_train(layers, w, x, y, loss, 0.5, 1, 15, lambda line: None)[0]


def test_eight_threads_evaluate_and_train_at_once():
    work = jobs(8)
    expected_train = [train(job) for job in work]
    expected_eval = [ann_evaluate(job[0], job[1], job[2]) for job in work]
    errors = []

    def worker(i):
        try:
            for _ in range(5):
                np.testing.assert_array_equal(train(work[i]), expected_train[i])
                np.testing.assert_array_equal(
                    ann_evaluate(work[i][0], work[i][1], work[i][2]), expected_eval[i]
                )
        except Exception as error:  # reported below, on the main thread
            errors.append(error)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []


def test_callback_may_evaluate_and_collect_garbage():
    layers, w, x, y, _ = jobs(1)[0]
    seen = []

    def callback(line):
        gc.collect()
        seen.append(ann_evaluate(layers, w, x[:5]))

    ann_train(layers, w, x, y, 0, 1.0, 2, 5, callback)
    assert seen
    for out in seen:
        np.testing.assert_allclose(out, forward(layers, w, x[:5]), rtol=1e-12)


def test_garbage_collection_in_another_thread_during_training():
    layers, w, x, y, _ = jobs(1)[0]
    stop = threading.Event()

    def collect():
        while not stop.is_set():
            gc.collect()

    thread = threading.Thread(target=collect)
    thread.start()
    try:
        for _ in range(5):
            ann_train(layers, w, x, y, 0, 1.0, 2, 10, lambda line: None)
    finally:
        stop.set()
        thread.join()


SHUTDOWN = """
import threading, time
import numpy as np
from _native_s_gpu_ import ann_train
x = np.linspace(-1, 1, 20000)
w = np.random.default_rng(1).uniform(-10, 10, 61)
def run():
    ann_train([1, 20], w, x, np.sinc(10 * x), 0, 1.0, {threads}, 100000,
              {callback})
thread = threading.Thread(target=run, daemon=True)
thread.start()
time.sleep({delay})
print("exiting", flush=True)
"""


@pytest.mark.parametrize("callback", ["lambda line: None", "[].append"])
@pytest.mark.parametrize("threads, delay", [(1, 0.3), (2, 0.05)])
def test_interpreter_exit_while_a_daemon_thread_trains(callback, threads, delay):
    script = SHUTDOWN.format(callback=callback, threads=threads, delay=delay)
    for _ in range(3):
        out = subprocess.run(
            [sys.executable, "-c", script], capture_output=True, text=True, timeout=60
        )
        assert out.returncode == 0, out.stderr
        assert out.stdout == "exiting\n"


def test_interpreter_exit_right_after_training():
    script = textwrap.dedent("""
        import numpy as np
        from _native_s_gpu_ import ann_train
        x = np.linspace(-1, 1, 500)
        w, report = ann_train([1, 3], np.full(10, 0.3), x, x**2, 1, 0.5, 2,
                              5, lambda line: None)
        print(w.shape)
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "(10,)\n"
