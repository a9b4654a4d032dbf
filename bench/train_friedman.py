"""Training on multi-input data: scikit-learn's make_friedman1 (10 inputs,
5,000 training and 5,000 held-out samples, fixed seed), layers (10, 16), the
same initial weights for every contender. Reports held-out R^2 and time."""

import os

import numpy as np
from trainers import all_contenders

from common import num_parameters, table, write_result

BUDGET = float(os.environ.get("BENCH_BUDGET", 60))


def main():
    from sklearn.datasets import make_friedman1

    x, y = make_friedman1(n_samples=10_000, n_features=10, noise=0.0, random_state=0)
    x_train, x_test = x[:5000], x[5000:]
    y_train, y_test = y[:5000], y[5000:]
    layers = [10, 16]
    w0 = np.random.default_rng(0).normal(0.0, 0.5, num_parameters(layers))

    def r2(prediction):
        return 1.0 - np.sum((prediction - y_test) ** 2) / np.sum((y_test - y_test.mean()) ** 2)

    rows, runs = [], []
    for make in all_contenders(layers, w0, x_train, y_train, BUDGET):
        run = make()
        runs.append(run)
        score = r2(run.predict(x_test))
        train_mse = float(np.mean((run.predict(x_train) - y_train) ** 2))
        rows.append([run.name, f"{score:.5f}", f"{train_mse:.3g}", f"{run.seconds:.1f}", run.note])
        print(rows[-1], flush=True)
    text = [
        "## Training: make_friedman1, layers (10, 16)",
        "",
        f"10 inputs, 193 weights, 5,000 training and 5,000 held-out "
        f"samples (noise-free, random_state 0), same start for all, at "
        f"most {BUDGET:.0f} s each. Held-out R² of the final weights.",
        "",
        table(["contender", "held-out R²", "training MSE", "time (s)", "stopped by"], rows),
    ]
    write_result("train_friedman", "\n".join(text))


if __name__ == "__main__":
    main()
