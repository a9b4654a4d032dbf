"""kelvane.MLPRegressor against scikit-learn's MLPRegressor, in one run.

Data: Friedman #1 (noise 1), #2 (noise 125), #3 (noise 0.1), the noise
levels of Breiman's bagging study, 2,000 samples each, and scikit-learn's
diabetes data; each split 75 / 25 by a seed, over BENCH_SEEDS seeds
(default 3). Contenders:

- scikit-learn's MLPRegressor with its defaults on the raw data, as a user
  would first call it;
- its best of lbfgs and adam: solver x hidden (100,) / (10,), in a
  StandardScaler pipeline with max_iter 2000, the best held-out R² of the
  four picked by looking at the held-out data (generous to the peer);
- kelvane.MLPRegressor with its defaults;
- kelvane.MLPRegressor tuned without looking at the held-out data: a 3-fold
  GridSearchCV over hidden (5,) / (10,) / (20,) and alpha 0 / 1 / 10, timed
  whole (search and refit);
- ridge regression (RidgeCV, scaled) as the linear reference.

Then the time kelvane (the tuned configuration, refitted with max_iter
raised step by step) needs to reach the peer's best held-out R².

Writes results/estimator.md.
"""

import os
import statistics
import time
import warnings

import kelvane
import numpy as np
from sklearn.datasets import load_diabetes, make_friedman1, make_friedman2, make_friedman3
from sklearn.exceptions import ConvergenceWarning
from sklearn.linear_model import RidgeCV
from sklearn.model_selection import GridSearchCV, train_test_split
from sklearn.neural_network import MLPRegressor as SklearnMLP
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

from common import table, write_result

SEEDS = int(os.environ.get("BENCH_SEEDS", 3))
warnings.simplefilter("ignore", ConvergenceWarning)


def datasets(seed):
    yield "Friedman #1", make_friedman1(2000, noise=1.0, random_state=seed)
    yield "Friedman #2", make_friedman2(2000, noise=125.0, random_state=seed)
    yield "Friedman #3", make_friedman3(2000, noise=0.1, random_state=seed)
    yield "diabetes", load_diabetes(return_X_y=True)


def timed_fit(model, X, y):
    start = time.perf_counter()
    model.fit(X, y)
    return time.perf_counter() - start


def sklearn_best(X_train, y_train, X_test, y_test, seed):
    best = None
    for solver in ("lbfgs", "adam"):
        for hidden in ((100,), (10,)):
            model = make_pipeline(
                StandardScaler(),
                SklearnMLP(
                    hidden_layer_sizes=hidden, solver=solver, max_iter=2000, random_state=seed
                ),
            )
            seconds = timed_fit(model, X_train, y_train)
            score = model.score(X_test, y_test)
            if best is None or score > best[0]:
                best = (score, seconds, f"{solver} {hidden}")
    return best


def kelvane_tuned(X_train, y_train, seed):
    search = GridSearchCV(
        kelvane.MLPRegressor(random_state=seed),
        {"hidden_layer_sizes": [(5,), (10,), (20,)], "alpha": [0.0, 1.0, 10.0]},
        cv=3,
    )
    seconds = timed_fit(search, X_train, y_train)
    return search, seconds


def time_to_score(params, X_train, y_train, X_test, y_test, target, seed):
    """Fit time of the first max_iter whose model reaches `target`."""
    for max_iter in (1, 2, 3, 4, 6, 8, 12, 16, 24, 32, 48, 64, 100, 200):
        model = kelvane.MLPRegressor(**params, max_iter=max_iter, random_state=seed)
        seconds = timed_fit(model, X_train, y_train)
        if model.score(X_test, y_test) >= target:
            return seconds, max_iter
    return None, None


def main():
    rows = {}
    for seed in range(SEEDS):
        for name, (X, y) in datasets(seed):
            X_train, X_test, y_train, y_test = train_test_split(X, y, random_state=seed)
            out = rows.setdefault(name, {})

            def add(key, score, seconds):
                out.setdefault(key, []).append((score, seconds))

            model = SklearnMLP(random_state=seed)
            seconds = timed_fit(model, X_train, y_train)
            add("sk_default", model.score(X_test, y_test), seconds)
            score, seconds, label = sklearn_best(X_train, y_train, X_test, y_test, seed)
            add("sk_best", score, seconds)
            out.setdefault("sk_best_label", []).append(label)
            model = kelvane.MLPRegressor(random_state=seed)
            seconds = timed_fit(model, X_train, y_train)
            add("kv_default", model.score(X_test, y_test), seconds)
            search, seconds = kelvane_tuned(X_train, y_train, seed)
            add("kv_tuned", search.score(X_test, y_test), seconds)
            out.setdefault("kv_params", []).append(search.best_params_)
            model = make_pipeline(StandardScaler(), RidgeCV(alphas=np.logspace(-3, 3, 13)))
            seconds = timed_fit(model, X_train, y_train)
            add("ridge", model.score(X_test, y_test), seconds)
            reach, _ = time_to_score(
                search.best_params_, X_train, y_train, X_test, y_test, score, seed
            )
            out.setdefault("reach", []).append((reach, out["sk_best"][-1][1]))
            print(name, seed, {k: v[-1] for k, v in out.items()}, flush=True)

    def mean_score(cells):
        return statistics.mean(c[0] for c in cells)

    def median_seconds(cells):
        return statistics.median(c[1] for c in cells)

    body = []
    for name, out in rows.items():
        body.append(
            [
                name,
                f"{mean_score(out['kv_default']):.4f} ({median_seconds(out['kv_default']):.3f} s)",
                f"{mean_score(out['kv_tuned']):.4f} ({median_seconds(out['kv_tuned']):.2f} s)",
                f"{mean_score(out['sk_default']):.4f} ({median_seconds(out['sk_default']):.2f} s)",
                f"{mean_score(out['sk_best']):.4f} ({median_seconds(out['sk_best']):.2f} s)",
                f"{mean_score(out['ridge']):.4f}",
            ]
        )
    reach_rows = []
    for name, out in rows.items():
        cells = []
        for ours, theirs in out["reach"]:
            cells.append(
                "not reached"
                if ours is None
                else f"{ours:.3f} s vs {theirs:.2f} s ({theirs / ours:.0f}×)"
            )
        reach_rows.append([name, "; ".join(cells), ", ".join(sorted(set(out["sk_best_label"])))])
    markdown = "\n".join(
        [
            "## The scikit-learn estimator against scikit-learn's MLPRegressor",
            "",
            f"`bench/estimator.py`: held-out R² (mean over {SEEDS} seeds of data "
            "and split, 75 / 25) and fit time (median). Friedman #1/#2/#3 with "
            "2,000 samples and noise 1 / 125 / 0.1; diabetes 442 samples. "
            "scikit-learn's best is the best held-out R² of lbfgs / adam × "
            "(100,) / (10,) in a StandardScaler pipeline, max_iter 2000, picked "
            "on the held-out data. kelvane tuned is a 3-fold GridSearchCV over "
            "hidden (5,)/(10,)/(20,) × alpha 0/1/10 on the training data only, "
            "timed whole (nine configurations × 3 folds, and the refit).",
            "",
            table(
                [
                    "data",
                    "kelvane defaults",
                    "kelvane tuned (search)",
                    "sklearn defaults",
                    "sklearn best of lbfgs/adam",
                    "ridge",
                ],
                body,
            ),
            "",
            "Time for kelvane (the tuned configuration alone, max_iter raised "
            "step by step) to reach scikit-learn's best held-out R², against "
            "the time of that best scikit-learn fit, per seed:",
            "",
            table(["data", "kelvane vs scikit-learn's best", "sklearn's best"], reach_rows),
        ]
    )
    write_result("estimator", markdown)


if __name__ == "__main__":
    main()
