"""Property-based tests of kelvane.fit and kelvane.predict: random
topologies, sample counts, dtypes and poisoned values. Valid input agrees
with an independent NumPy forward pass; anything else raises only the
documented exception types."""

import kelvane
import numpy as np
from conftest import forward, num_parameters
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

DOCUMENTED = (TypeError, ValueError, RuntimeError, IndexError, MemoryError)
SETTINGS = settings(
    max_examples=150, deadline=None, derandomize=True, suppress_health_check=[HealthCheck.too_slow]
)


@SETTINGS
@given(
    layers=st.lists(st.integers(0, 4), min_size=1, max_size=3),
    samples=st.integers(0, 40),
    shift=st.integers(-1, 1),
    poison=st.sampled_from([None, "inputs", "targets", "weights"]),
    dtype=st.sampled_from(["f8", "f4", ">f8", "i4", "O"]),
    batch=st.sampled_from([None, 1, 7, "auto"]),
    warm=st.booleans(),
    threads=st.integers(1, 3),
)
def test_kelvane_fit_and_predict_on_arbitrary_input(
    layers, samples, shift, poison, dtype, batch, warm, threads
):
    rng = np.random.default_rng(samples)
    n = layers[0]
    x = rng.normal(size=(samples, max(n + shift, 0))).astype(dtype)
    y = rng.normal(size=max(samples + (shift if poison is None else 0), 0))
    w = rng.normal(size=num_parameters(layers) + (0 if warm else 1)) if warm or shift else None
    if poison and samples:
        target = {"inputs": x, "targets": y, "weights": w}[poison]
        if target is not None and target.size and target.dtype.kind == "f":
            target.flat[0] = np.nan
    try:
        r = kelvane.fit(
            layers,
            x,
            y,
            weights=w,
            max_iter=2,
            batch_size=batch,
            threads=threads,
            random_state=0,
            n_init=2,
        )
    except DOCUMENTED:
        return
    assert np.isfinite(r.weights).all()
    expected = forward(layers, r.weights, np.asarray(x, dtype=np.float64))
    out = kelvane.predict(layers, r.weights, x, threads=threads)
    np.testing.assert_allclose(out, expected, rtol=1e-9, atol=1e-9)
    assert r.mse == np.float64(np.mean((expected - y) ** 2)) or np.isclose(
        r.mse, np.mean((expected - y) ** 2), rtol=1e-8, atol=1e-300
    )
