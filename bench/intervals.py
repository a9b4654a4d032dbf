"""Intervals at each width: the time the covariance adds to a fit (the same
fit with and without it, one thread), the time of return_std on 2,000 rows,
the 90 % intervals' coverage of 2,000 fresh noisy points (σ = 0.2), and the
model file's size, at alpha 10 on 1,000 rows. Runs against whichever
kelvane is importable (PYTHONPATH picks another build).

    python bench/intervals.py

Writes results/intervals.json.
"""

from __future__ import annotations

import os
import tempfile
import time
import warnings

import numpy as np
from kelvane import MLPRegressor, _core
from kelvane._settings import Settings

from common import table, write_result

CASES = [((10,), 10), ((40,), 60), ((100,), 10), ((100,), 60)]
ROWS = 1000


def problem(rng: np.random.Generator, rows: int, inputs: int) -> tuple[np.ndarray, np.ndarray]:
    x = rng.uniform(-1, 1, (rows, inputs))
    return x, np.sin(2 * x[:, 0]) + x[:, 1] * x[:, 2] + 0.2 * rng.normal(size=rows)


def covariance_seconds(layers: list[int], x: np.ndarray, y: np.ndarray) -> tuple[float, float]:
    """Seconds of one fit (alpha 10, one start, one thread) with and without
    the covariance."""
    seconds = []
    for uncertainty in (True, False):
        options = Settings(alpha=10.0, max_iter=60, n_init=1, threads=1).options(layers, 1, 0)
        options.uncertainty = uncertainty
        start = time.perf_counter()
        _core.train(options, x, y)
        seconds.append(time.perf_counter() - start)
    return seconds[0], seconds[1]


def case(hidden: tuple[int, ...], inputs: int) -> list[str]:
    rng = np.random.default_rng(0)
    x, y = problem(rng, ROWS, inputs)
    fresh, observed = problem(rng, 2000, inputs)
    with_, without = covariance_seconds([inputs, *hidden], x, y)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model = MLPRegressor(hidden, alpha=10.0, n_init=1, max_iter=60, random_state=0)
        model.fit(x, y)
    row = [str(hidden), str(inputs), f"{model.weights_.size:,}", f"{with_:.2f}", f"{without:.2f}"]
    covariance = model.covariance_
    if covariance is None:
        return row + ["no intervals", "", "", ""]
    start = time.perf_counter()
    mean, std = model.predict(fresh, return_std=True)
    predict_seconds = time.perf_counter() - start
    covered = float(np.mean(np.abs(observed - mean) < 1.6449 * std))
    columns = (
        covariance.shape[0] if isinstance(covariance, np.ndarray) else covariance.vectors.shape[1]
    )
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "model.npz")
        model.save(path)
        size = os.path.getsize(path)
    return row + [f"{predict_seconds:.3f}", f"{covered:.3f}", f"{columns:,}", f"{size / 1e6:.2f}"]


def main() -> None:
    header = ["width", "inputs", "weights", "fit with covariance s", "fit without s"]
    header += ["return_std s", "coverage", "factor columns", "file MB"]
    rows = [case(hidden, inputs) for hidden, inputs in CASES]
    text = [
        "## Intervals: their cost at each width",
        "",
        f"A fit of {ROWS:,} rows (alpha 10, one start, 60 iterations at most, one thread) "
        "with and without the covariance; `return_std` on 2,000 fresh rows, the share of "
        "their noisy targets (σ = 0.2) inside the 90 % interval, the columns of the "
        "covariance's factor and the model file's size.",
        "",
        table(header, rows),
    ]
    write_result("intervals", "\n".join(text))


if __name__ == "__main__":
    main()
