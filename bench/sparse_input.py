"""Sparse against dense input on one-hot tables: the same estimator fitted on
the OneHotEncoder(sparse_output=True) matrix and on its dense equivalent,
alternating in one process; fit time, R² on a held-out quarter, and whether
the two models agree.

Both take the core's sums over non-zeros for the first layer's JᵀJ; a third
side, "whole rows", fits the dense table with every indicator column shifted
by one: the same standardised inputs (so the same model) without zeros, so
the core forms JᵀJ by rank updates of whole Jacobian rows, as it did for
every table before.

    python sparse_input.py            # Wage (defaults) and a synthetic 8,000 x 371 table
    python sparse_input.py --quick    # smaller synthetic table, fewer repeats

Writes results/sparse_input.json.
"""

from __future__ import annotations

import argparse
import time

import numpy as np
import scipy.sparse as sp

from common import table, write_result


def _wage():
    import tables
    from sklearn.compose import ColumnTransformer
    from sklearn.preprocessing import OneHotEncoder

    X, y = tables._wage()
    categorical = [c for c in X.columns if X[c].dtype == object]
    numeric = [c for c in X.columns if c not in categorical]
    encoder = ColumnTransformer(
        [
            ("numeric", "passthrough", numeric),
            ("categorical", OneHotEncoder(sparse_output=True), categorical),
        ],
        sparse_threshold=1.0,
    )
    return sp.csr_matrix(encoder.fit_transform(X).astype(np.float64)), y, {}


def _synthetic(rows, blocks, levels):
    """rows x (2 + blocks * levels): two numeric inputs and `blocks` one-hot
    factors of `levels` levels, the target a smooth function of the numbers
    plus an effect per level of a few factors, and noise."""
    rng = np.random.default_rng(0)
    numbers = rng.normal(size=(rows, 2))
    codes = rng.integers(0, levels, size=(rows, blocks))
    effects = rng.normal(size=(blocks, levels)) * (np.arange(blocks) < 4)[:, None]
    y = np.sin(numbers[:, 0]) + 0.5 * numbers[:, 1] ** 2
    y += effects[np.arange(blocks), codes].sum(axis=1) + 0.3 * rng.normal(size=rows)
    cols = (codes + levels * np.arange(blocks)).ravel()
    onehot = sp.csr_matrix(
        (np.ones(rows * blocks), (np.repeat(np.arange(rows), blocks), cols)),
        shape=(rows, blocks * levels),
    )
    settings = dict(hidden_layer_sizes=(2,), n_init=1, alpha=1e-2, max_iter=30)
    return sp.hstack([sp.csr_matrix(numbers), onehot]).tocsr(), y, settings


def _fit(model, X, y):
    """(wall seconds, CPU seconds of this process) of one fit: on a shared
    machine the CPU time is the steadier of the two."""
    wall, cpu = time.perf_counter(), time.process_time()
    model.fit(X, y)
    return time.perf_counter() - wall, time.process_time() - cpu


def compare(name, X, y, settings, repeats):
    """Per side (sparse, dense): median fit seconds and R², alternating the
    order each repeat."""
    import kelvane
    from sklearn.metrics import r2_score

    cut = X.shape[0] * 3 // 4
    dense = X.toarray()
    shifted = dense.copy()
    indicators = np.all((dense == 0) | (dense == 1), axis=0)
    shifted[:, indicators] += 1.0
    sides = {"sparse": X, "dense": dense, "whole rows": shifted}
    times = {side: [] for side in sides}
    models = {}
    for repeat in range(repeats):
        order = tuple(sides) if repeat % 2 == 0 else tuple(reversed(sides))
        for side in order:
            model = kelvane.MLPRegressor(random_state=0, threads=1, **settings)
            times[side].append(_fit(model, sides[side][:cut], y[:cut]))
            models[side] = model
    r2 = {side: r2_score(y[cut:], models[side].predict(sides[side][cut:])) for side in sides}
    predicted = {side: models[side].predict(sides[side][cut:]) for side in sides}
    gap = float(np.max(np.abs(predicted["sparse"] - predicted["dense"])))
    rows_gap = float(np.max(np.abs(predicted["sparse"] - predicted["whole rows"])))
    seconds = {side: float(np.median([t[0] for t in times[side]])) for side in sides}
    cpu = {side: float(np.median([t[1] for t in times[side]])) for side in sides}
    return {
        "table": name,
        "shape": list(X.shape),
        "density": X.nnz / (X.shape[0] * X.shape[1]),
        "settings": settings or "defaults",
        "seconds": seconds,
        "cpu_seconds": cpu,
        "times": times,
        "r2": r2,
        "ratio": seconds["sparse"] / seconds["dense"],
        "cpu_ratio": cpu["sparse"] / cpu["dense"],
        "whole_rows_ratio": seconds["sparse"] / seconds["whole rows"],
        "whole_rows_cpu_ratio": cpu["sparse"] / cpu["whole rows"],
        "max_prediction_gap": gap,
        "max_whole_rows_gap": rows_gap,
        "iterations": {side: int(models[side].n_iter_) for side in sides},
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    rows = 2_000 if args.quick else 8_000
    cases = [("Wage (defaults)", *_wage(), 1 if args.quick else 2)]
    cases.append((f"synthetic one-hot {rows} x 371", *_synthetic(rows, 41, 9), 2))
    results = [compare(name, X, y, settings, repeats) for name, X, y, settings, repeats in cases]
    rows_md = [
        [
            r["table"],
            f"{r['shape'][0]} x {r['shape'][1]}",
            f"{r['density']:.3f}",
            f"{r['seconds']['sparse']:.2f}",
            f"{r['seconds']['dense']:.2f}",
            f"{r['ratio']:.2f}",
            f"{r['cpu_seconds']['sparse']:.2f}",
            f"{r['cpu_seconds']['dense']:.2f}",
            f"{r['cpu_ratio']:.2f}",
            f"{r['seconds']['whole rows']:.2f}",
            f"{r['whole_rows_ratio']:.2f}",
            f"{r['r2']['sparse']:.4f}",
            f"{r['r2']['dense']:.4f}",
            f"{r['max_prediction_gap']:.1e}",
            f"{r['max_whole_rows_gap']:.1e}",
        ]
        for r in results
    ]
    header = ["table", "shape", "density", "sparse s", "dense s", "ratio"]
    header += ["sparse CPU s", "dense CPU s", "CPU ratio", "whole rows s", "sparse / whole rows"]
    header += ["R² sparse", "R² dense", "gap", "gap to whole rows"]
    markdown = (
        "## Sparse input\n\n"
        "The same fit on a one-hot table given as a CSR matrix and as its dense "
        "equivalent, alternating in one process on one thread (median seconds; "
        "R² on a held-out quarter; the largest gap between the two models' "
        "predictions). Whole rows: the dense table with its indicators shifted "
        "by one, which the core fits by rank updates of whole Jacobian rows "
        "(the same model).\n\n" + table(header, rows_md)
    )
    write_result("sparse_input", markdown, results)


if __name__ == "__main__":
    main()
