"""Runs every path of the module once, on tiny inputs, for memcheck: valid
evaluation in both precisions and all sample types, every refusal, training
with each loss, stopping and raising callbacks, failure statuses (with a loss
function that no problem took) and the solver's own refusal."""
import numpy as np

from _native_s_gpu_ import ann_evaluate, ann_train, get_cuda_count


def expect(error, fn, *args):
    try:
        fn(*args)
    except error:
        return
    raise AssertionError(f"{fn.__name__}{args!r:.80} did not raise {error}")


def main():
    assert get_cuda_count() == 0
    rng = np.random.default_rng(0)
    w = rng.normal(size=13)
    x = rng.normal(size=(70, 2))
    for wtype in (np.float64, np.float32):
        for dtype in (np.float64, np.float32, np.uint16):
            ann_evaluate([2, 3], w.astype(wtype), x.astype(dtype))
        ann_evaluate([2, 3], w.astype(wtype), x.T)          # copied view
    ann_evaluate([2, 0], np.ones(1), x)
    for args, error in [
            (([2, 3], w.astype(np.int32), x), RuntimeError),
            (([2, 3], w[:12], x), RuntimeError),
            (([2, 3], w, np.zeros(7)), RuntimeError),
            (([2, 3], w, x.astype(np.int64)), RuntimeError),
            (([2, 3], w, np.zeros((0, 2))), IndexError),
            (([1], np.zeros(2), np.array(1.0)), IndexError),
            (([2**62], w, x), MemoryError),
            (([], w, x), ValueError),
            (([2, 3], list(w), x), TypeError)]:
        expect(error, ann_evaluate, *args)

    xs = np.linspace(-1, 1, 64)
    ys = np.sin(3 * xs)
    w0 = rng.normal(size=10)
    for loss in range(7):
        ann_train([1, 3], w0, xs, ys, loss, 0.5, 1 + loss % 2, 3,
                  lambda line: None)
    ann_train([1, 3], w0, xs, ys, 0, 1.0, 1, 5, lambda line: True)
    ann_train([1, 3], w0, xs, ys, 1, 0.5, 0, 5, lambda line: None)

    def raising(line):
        raise ValueError("stop")

    expect(ValueError, ann_train, [1, 3], w0, xs, ys, 2, 0.5, 2, 5, raising)
    for args, error in [
            (([1, 3], w0[:9], xs, ys), RuntimeError),    # loss not taken
            (([0, 3], w0, xs, ys), RuntimeError),
            (([1, 3], w0, xs, ys[:10]), RuntimeError),
            ((np.zeros((1, 0)), w0, xs, ys), RuntimeError),
            (([1, 3], np.zeros(0), xs, ys), IndexError),
            (([1, 2**62], w0, xs, ys), RuntimeError),
            (([1, 2**63], w0, xs, ys), MemoryError)]:
        expect(error, ann_train, *args, 3, 0.5, 1, 5, print)
    expect(RuntimeError, ann_train, [1, 3], w0, xs, ys, 1, 0.5, 2000, 5,
           print)
    print("exercised every path")


if __name__ == "__main__":
    main()
