"""Several outputs, and ONNX export in float32 and float64, in one run.

Multi-output: kelvane.MLPRegressor (defaults; and hidden (20,)) against
scikit-learn's MLPRegressor (adam with its defaults, and lbfgs with
max_iter 2000, both in a StandardScaler pipeline), with RidgeCV and the
training mean as references, on

- load_linnerud (20 samples, 3 inputs, 3 outputs): leave-one-out, R² of the
  pooled held-out predictions, averaged over the outputs;
- make_regression(n_targets=3) made nonlinear (each standardised target z
  becomes sin(z) + z² / 2), 2,000 samples of 10 inputs, 75 / 25 split.

Seconds are the total fit time. R² is the uniform mean over outputs
(scikit-learn's score).

ONNX: a (10, 32, 32) network with 3 outputs on 10^5 samples: kelvane.predict
in float64 and float32, ONNX Runtime on to_onnx(dtype=float64) and on
float32 (default threads), their median seconds and largest error against
float64 predict.

Writes results/multi_output.md.
"""

import time
import warnings

import kelvane
import numpy as np
from sklearn.datasets import load_linnerud, make_regression
from sklearn.dummy import DummyRegressor
from sklearn.linear_model import RidgeCV
from sklearn.model_selection import LeaveOneOut, train_test_split
from sklearn.neural_network import MLPRegressor as SklearnMLP
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

from common import median_time, table, write_result


def contenders():
    return {
        "kelvane defaults": lambda: kelvane.MLPRegressor(random_state=0),
        "kelvane (20,)": lambda: kelvane.MLPRegressor((20,), random_state=0),
        "sklearn adam (defaults)": lambda: make_pipeline(
            StandardScaler(), SklearnMLP(random_state=0)
        ),
        "sklearn lbfgs": lambda: make_pipeline(
            StandardScaler(), SklearnMLP(solver="lbfgs", max_iter=2000, random_state=0)
        ),
        "RidgeCV (linear reference)": lambda: make_pipeline(StandardScaler(), RidgeCV()),
        "training mean (reference)": lambda: DummyRegressor(),
    }


def r2(y, p):
    return float(np.mean(1 - ((y - p) ** 2).mean(0) / y.var(0)))


def linnerud(make):
    X, Y = load_linnerud(return_X_y=True)
    predictions = np.zeros_like(Y, dtype=float)
    begin = time.perf_counter()
    for train, test in LeaveOneOut().split(X):
        predictions[test] = make().fit(X[train], Y[train]).predict(X[test])
    return r2(Y, predictions), time.perf_counter() - begin


def nonlinear(make):
    X, Y = make_regression(2000, 10, n_informative=6, n_targets=3, noise=5.0, random_state=0)
    Z = (Y - Y.mean(0)) / Y.std(0)
    Y = np.sin(Z) + Z**2 / 2
    Xtr, Xte, Ytr, Yte = train_test_split(X, Y, test_size=0.25, random_state=0)
    begin = time.perf_counter()
    model = make().fit(Xtr, Ytr)
    seconds = time.perf_counter() - begin
    return r2(Yte, model.predict(Xte)), seconds


def multi_output_rows():
    rows = []
    for name, make in contenders().items():
        cells = [name]
        for case in (linnerud, nonlinear):
            score, seconds = case(make)
            cells += [f"{score:.3f}", f"{seconds:.2f}"]
        rows.append(cells)
        print(cells, flush=True)
    return rows


def onnx_rows():
    import onnxruntime as ort

    rng = np.random.default_rng(0)
    X = rng.uniform(-2, 2, (3000, 10))
    Y = np.column_stack([np.sin(X[:, 0]) * X[:, 1], X[:, 2] ** 2, np.tanh(X[:, 3] - X[:, 4])])
    model = kelvane.MLPRegressor((32, 32), random_state=0, max_iter=30).fit(X, Y)
    big = rng.uniform(-2, 2, (100_000, 10))
    reference = model.predict(big)
    base = median_time(lambda: kelvane.predict(model.layers_, model.weights_, big, n_outputs=3))
    rows = [["kelvane.predict float64", f"{base:.4f}", "1.00", "0"]]
    w32, x32 = model.weights_.astype(np.float32), big.astype(np.float32)
    out = kelvane.predict(model.layers_, w32, x32, n_outputs=3)
    seconds = median_time(lambda: kelvane.predict(model.layers_, w32, x32, n_outputs=3))
    rows.append(
        [
            "kelvane.predict float32",
            f"{seconds:.4f}",
            f"{seconds / base:.2f}",
            f"{np.abs(out - reference).max() / np.abs(reference).max():.1e}",
        ]
    )
    for dtype in (np.float64, np.float32):
        session = ort.InferenceSession(
            model.to_onnx(dtype=dtype).SerializeToString(), providers=["CPUExecutionProvider"]
        )
        x = big.astype(dtype)
        (out,) = session.run(None, {"X": x})
        seconds = median_time(lambda: session.run(None, {"X": x}))
        error = np.abs(out - reference).max() / np.abs(reference).max()
        rows.append(
            [
                f"ONNX Runtime {np.dtype(dtype).name}",
                f"{seconds:.4f}",
                f"{seconds / base:.2f}",
                f"{error:.1e}",
            ]
        )
        print(rows[-1], flush=True)
    return rows


def main():
    warnings.filterwarnings("ignore")
    text = [
        "## Several outputs",
        "",
        "One network with a linear output per target column against scikit-learn's "
        "MLPRegressor. linnerud: 20 samples, leave-one-out; nonlinear: "
        "make_regression(n_targets=3) with each standardised target z turned into "
        "sin(z) + z²/2, 2,000 × 10, 75/25 split. R² is the mean over outputs; seconds "
        "the total fit time (20 fits for linnerud).",
        "",
        table(
            ["contender", "linnerud R²", "linnerud s", "nonlinear R²", "nonlinear s"],
            multi_output_rows(),
        ),
        "",
        "### ONNX Runtime in float32 and float64 against predict",
        "",
        "(10, 32, 32) with 3 outputs, 10^5 samples, median seconds; error: the largest "
        "deviation from predict relative to the largest output.",
        "",
        table(["path", "seconds", "× predict", "largest relative error"], onnx_rows()),
    ]
    write_result("multi_output", "\n".join(text))


if __name__ == "__main__":
    main()
