"""Held-out accuracy with defaults and tuned, on the data users bring.

Data sets: diabetes; Friedman #1 (noise 1), #2 (noise 125), #3 (noise 0.1),
2,000 samples each; the "peaks" surface on a 60 x 60 grid with noise 0.05;
and two of our own: a damped oscillation in one input (300 samples, noise
0.1) and an additive function of 8 inputs of which 3 are irrelevant (800
samples, noise 0.3). Each on 5 random 75/25 splits.

Contenders, with their defaults: kelvane.MLPRegressor, scikit-learn's
MLPRegressor (adam, its default, and lbfgs), RidgeCV, HistGradientBoosting
and GaussianProcessRegressor (RBF + white noise, normalize_y). Tuned: a
3-fold grid search on the training part for kelvane (widths x alpha),
scikit-learn's lbfgs MLP (widths x alpha) and HistGradientBoosting; RidgeCV
and the Gaussian process tune themselves. Reported: mean held-out R² (and
its spread), mean fit seconds of the default, the tuned R², and for
kelvane and the Gaussian process the share of held-out points inside their
90 % prediction intervals.

Writes results/accuracy.md. BENCH_SPLITS: splits (default 5).
"""

import os
import time
import warnings

import kelvane
import numpy as np
from sklearn.datasets import load_diabetes, make_friedman1, make_friedman2, make_friedman3
from sklearn.ensemble import HistGradientBoostingRegressor
from sklearn.gaussian_process import GaussianProcessRegressor
from sklearn.gaussian_process.kernels import RBF, ConstantKernel, WhiteKernel
from sklearn.linear_model import RidgeCV
from sklearn.model_selection import GridSearchCV, train_test_split
from sklearn.neural_network import MLPRegressor as SkMLP
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

from common import table, write_result

SPLITS = int(os.environ.get("BENCH_SPLITS", 5))
Z90 = 1.6449


def data_sets():
    rng = np.random.default_rng(0)
    g = np.linspace(-3, 3, 60)
    grid = np.array([(a, b) for a in g for b in g])
    a, b = grid[:, 0], grid[:, 1]
    peaks = (
        3 * (1 - a) ** 2 * np.exp(-(a**2) - (b + 1) ** 2)
        - 10 * (a / 5 - a**3 - b**5) * np.exp(-(a**2) - b**2)
        - np.exp(-((a + 1) ** 2) - b**2) / 3
    )
    x1 = rng.uniform(-3, 3, (300, 1))
    x8 = rng.uniform(-1, 1, (800, 8))
    return {
        "diabetes": load_diabetes(return_X_y=True),
        "Friedman #1": make_friedman1(2000, noise=1.0, random_state=0),
        "Friedman #2": make_friedman2(2000, noise=125.0, random_state=0),
        "Friedman #3": make_friedman3(2000, noise=0.1, random_state=0),
        "peaks surface": (grid, peaks + 0.05 * rng.normal(size=len(peaks))),
        "damped oscillation": (
            x1,
            np.exp(-(x1[:, 0] ** 2) / 4) * np.sin(3 * x1[:, 0]) + 0.1 * rng.normal(size=300),
        ),
        "additive, 8 inputs": (
            x8,
            x8[:, 0] * x8[:, 1]
            + np.sin(np.pi * x8[:, 2])
            + x8[:, 3] ** 2
            - x8[:, 4]
            + 0.3 * rng.normal(size=800),
        ),
    }


def scaled(model):
    return make_pipeline(StandardScaler(), model)


def contenders():
    """name: (default factory, tuned factory or None, gives intervals)."""

    def gp():
        kernel = ConstantKernel() * RBF() + WhiteKernel()
        return GaussianProcessRegressor(kernel, normalize_y=True, random_state=0)

    return {
        "kelvane": (
            lambda: kelvane.MLPRegressor(random_state=0),
            lambda: GridSearchCV(
                kelvane.MLPRegressor(random_state=0),
                {"hidden_layer_sizes": [(5,), (10,), (20,)], "alpha": ["auto", 1.0, 10.0]},
                cv=3,
            ),
            True,
        ),
        "sklearn MLP adam": (lambda: scaled(SkMLP(random_state=0)), None, False),
        "sklearn MLP lbfgs": (
            lambda: scaled(SkMLP(solver="lbfgs", random_state=0)),
            lambda: GridSearchCV(
                scaled(SkMLP(solver="lbfgs", max_iter=1000, random_state=0)),
                {
                    "mlpregressor__hidden_layer_sizes": [(10,), (50,)],
                    "mlpregressor__alpha": [1e-3, 1.0, 10.0],
                },
                cv=3,
            ),
            False,
        ),
        "RidgeCV": (lambda: scaled(RidgeCV()), None, False),
        "HistGradientBoosting": (
            lambda: HistGradientBoostingRegressor(random_state=0),
            lambda: GridSearchCV(
                HistGradientBoostingRegressor(random_state=0),
                {"learning_rate": [0.05, 0.1], "max_leaf_nodes": [15, 31]},
                cv=3,
            ),
            False,
        ),
        "GaussianProcess": (lambda: scaled(gp()), None, True),
    }


def r2(y, p):
    return 1.0 - np.mean((y - p) ** 2) / np.var(y)


def coverage(model, X, y):
    if isinstance(model, kelvane.MLPRegressor):
        mean, std = model.predict(X, return_std=True)
    else:
        mean, std = model[-1].predict(model[0].transform(X), return_std=True)
    return float(np.mean(np.abs(y - mean) < Z90 * std))


def run_set(X, y):
    rows = {name: {"r2": [], "seconds": [], "tuned": [], "cover": []} for name in contenders()}
    for split in range(SPLITS):
        Xtr, Xte, ytr, yte = train_test_split(X, y, test_size=0.25, random_state=split)
        for name, (default, tuned, intervals) in contenders().items():
            start = time.perf_counter()
            model = default().fit(Xtr, ytr)
            rows[name]["seconds"].append(time.perf_counter() - start)
            rows[name]["r2"].append(r2(yte, model.predict(Xte)))
            if intervals:
                rows[name]["cover"].append(coverage(model, Xte, yte))
            if tuned is not None:
                rows[name]["tuned"].append(r2(yte, tuned().fit(Xtr, ytr).predict(Xte)))
            else:
                rows[name]["tuned"].append(rows[name]["r2"][-1])
    return rows


def cells(name, row):
    r2s, tuned = np.array(row["r2"]), np.array(row["tuned"])
    cover = f"{np.mean(row['cover']):.2f}" if row["cover"] else "—"
    return [
        name,
        f"{r2s.mean():.3f} ({r2s.min():.3f}–{r2s.max():.3f})",
        f"{np.mean(row['seconds']):.2f}",
        f"{tuned.mean():.3f}",
        cover,
    ]


def main():
    warnings.filterwarnings("ignore")
    text = [
        "## Accuracy with defaults and tuned",
        "",
        f"Held-out R² over {SPLITS} random 75/25 splits (mean, and the range over "
        "splits), mean fit seconds with defaults, held-out R² tuned (3-fold grid on "
        "the training part), and the share of held-out points inside the 90 % "
        "prediction intervals.",
        "",
    ]
    for name, (X, y) in data_sets().items():
        rows = run_set(X, y)
        text += [
            f"### {name} ({X.shape[0]} samples, {X.shape[1]} inputs)",
            "",
            table(
                ["contender", "R², defaults", "seconds", "R², tuned", "90 % interval coverage"],
                [cells(k, v) for k, v in rows.items()],
            ),
            "",
        ]
        print("\n".join(text[-4:]), flush=True)
    write_result("accuracy", "\n".join(text))


if __name__ == "__main__":
    main()
