"""Runs every path of the module once, on tiny inputs, for memcheck: valid
evaluation in both precisions and all sample types, every refusal, training
with each loss, stopping and raising callbacks, failure statuses (with a loss
function that no problem took) and the solver's own refusal."""

import kelvane
import numpy as np
from _native_s_gpu_ import ann_evaluate, ann_train, get_cuda_count
from kelvane._settings import Settings


def expect(error, fn, *args, **kwargs):
    try:
        fn(*args, **kwargs)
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
        ann_evaluate([2, 3], w.astype(wtype), x.T)  # copied view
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
        (([2, 3], list(w), x), TypeError),
    ]:
        expect(error, ann_evaluate, *args)

    xs = np.linspace(-1, 1, 64)
    ys = np.sin(3 * xs)
    w0 = rng.normal(size=10)
    for loss in range(7):
        ann_train([1, 3], w0, xs, ys, loss, 0.5, 1 + loss % 2, 3, lambda line: None)
    ann_train([1, 3], w0, xs, ys, 0, 1.0, 1, 5, lambda line: True)
    ann_train([1, 3], w0, xs, ys, 1, 0.5, 0, 5, lambda line: None)

    def raising(line):
        raise ValueError("stop")

    expect(ValueError, ann_train, [1, 3], w0, xs, ys, 2, 0.5, 2, 5, raising)
    for args, error in [
        (([1, 3], w0[:9], xs, ys), RuntimeError),  # loss not taken
        (([0, 3], w0, xs, ys), RuntimeError),
        (([1, 3], w0, xs, ys[:10]), RuntimeError),
        ((np.zeros((1, 0)), w0, xs, ys), RuntimeError),
        (([1, 3], np.zeros(0), xs, ys), IndexError),
        (([1, 2**62], w0, xs, ys), RuntimeError),
        (([1, 2**63], w0, xs, ys), MemoryError),
    ]:
        expect(error, ann_train, *args, 3, 0.5, 1, 5, print)
    expect(RuntimeError, ann_train, [1, 3], w0, xs, ys, 1, 0.5, 2000, 5, print)
    exercise_kelvane(rng)
    print("exercised every path")


def exercise_kelvane(rng):
    """The fast trainer and predictor: full batch, mini-batch with polishing,
    several starts on several threads, every loss, callbacks that stop and
    raise, and refusals."""
    x = rng.normal(size=(300, 2))
    y = np.sin(x[:, 0]) + x[:, 1]
    r = kelvane.fit([2, 4], x, y, max_iter=3, batch_size=None, random_state=0)
    kelvane.fit([2, 4], x, y, max_iter=4, batch_size=64, n_init=3, threads=2, random_state=0)
    for loss in kelvane._core.LOSSES:
        kelvane.fit([2, 4], x, y, max_iter=2, loss=loss, loss_scale=0.5, weights=r.weights)
    kelvane.fit([2, 4], x, y, n_init=2, threads=2, callback=lambda rec: True)
    kelvane.fit(
        [2, 4],
        x[:200],
        y[:200],
        max_iter=4,
        n_init=2,
        threads=2,
        alpha=0.5,
        relative_tol=False,
        validation_data=(x[200:], y[200:]),
    )
    expect(ValueError, kelvane.fit, [2, 4], x, y, validation_data=(x[:5], np.full(5, np.inf)))
    expect(
        ZeroDivisionError,
        kelvane.fit,
        [2, 4],
        x,
        y,
        n_init=2,
        threads=2,
        callback=lambda rec: 1 / 0 if rec.iteration else None,
    )
    for wtype in (np.float64, np.float32):
        for xtype in (np.float64, np.float32):
            kelvane.predict([2, 4], r.weights.astype(wtype), x.astype(xtype), threads=2)
    # The chosen penalty (cross-validated on scarce data, the evidence
    # otherwise), screened starts, sample weights and intervals.
    auto = kelvane.fit(
        [2, 4], x[:100], y[:100], max_iter=6, threads=2, sample_weight=np.arange(100) % 3
    )
    kelvane.predict(
        [2, 4], auto.weights, x, covariance=auto.covariance, noise_variance=auto.noise_variance
    )
    kelvane.fit([2, 4], x, y, max_iter=12, batch_size=None)
    # Several outputs: dense and matrix-free steps, intervals per output,
    # and a fixed scaling (partial_fit's).
    ys = np.column_stack([y, x[:, 0] ** 2, -y])
    for solver in ("dense", "cg"):
        several = kelvane.fit([2, 4], x, ys, max_iter=4, threads=2, linear_solver=solver, alpha=0.1)
    kelvane.predict(
        [2, 4],
        several.weights,
        x,
        covariance=several.covariance,
        noise_variance=several.noise_variance,
        threads=2,
        n_outputs=3,
    )
    # Weighted held-out rows, rows of weight 0 (dropped), a robust loss.
    weights = np.where(np.arange(len(y)) % 5 == 0, 0.0, 1.5)
    kelvane.fit(
        [2, 4],
        x,
        y,
        max_iter=3,
        loss="huber",
        sample_weight=weights,
        validation_data=(x, y, weights + 0.5),
    )
    scaling = kelvane._core.standard_scaling([0.0, 0.0], [1.0, 1.0], [0.0] * 3, [1.0] * 3)
    fixed = Settings(max_iter=2, n_init=1, alpha=0.0, batch_size=None, threads=1)
    kelvane._core.train(fixed.options([2, 4], 3, 0), x, ys, scaling=scaling)
    exercise_external(x, y)
    bad = x.copy()
    bad[3, 1] = np.nan
    expect(ValueError, kelvane.fit, [2, 4], bad, y)
    expect(MemoryError, kelvane.fit, [2, 2**40], x, y)
    expect(ValueError, kelvane.predict, [2, 4], r.weights[:5], x)


def exercise_external(x, y):
    """Training on normal equations supplied from Python (as a cluster
    supplies them), and a source that fails."""
    from kelvane import _core

    scaling = _core.standard_scaling(
        list(x.mean(0)), list(x.std(0, ddof=1)), [y.mean()], [y.std(ddof=1)]
    )

    class Source:
        def __init__(self, fail=False):
            self.fail = fail

        def _sums(self, w, jacobian):
            if self.fail:
                raise RuntimeError("lost")
            parts = [
                _core.Partition([2, 4], part_x, part_y, scaling, "huber", 0.5, 2)
                for part_x, part_y in ((x[:150], y[:150]), (x[150:], y[150:]))
            ]
            halves = [p.equations(w) if jacobian else p.cost(w) for p in parts]
            return tuple(a + b for a, b in zip(*halves))

        def evaluate(self, w):
            return self._sums(w, True)

        def cost(self, w):
            return self._sums(w, False)

    options = Settings(
        n_init=2,
        max_iter=3,
        loss="huber",
        loss_scale=0.5,
        tol=0.0,
        alpha=0.1,
        n_iter_no_change=2,
        relative_tol=False,
        batch_size=None,
        threads=1,
    ).options([2, 4], 1, 0)
    args = (options, Source(), len(y), Source(), len(y), scaling)
    _core.train_external(*args)
    expect(RuntimeError, _core.train_external, options, Source(fail=True), *args[2:])


if __name__ == "__main__":
    main()
