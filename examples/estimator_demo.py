"""kelvane.MLPRegressor with its defaults, next to gradient boosting.

1. scikit-learn's diabetes table (it ships inside scikit-learn): 442
   patients, 10 measurements each, and the progression of their disease a
   year later.
2. Friedman #1: a smooth function of 5 inputs, 5 more inputs of pure noise,
   unit Gaussian noise on the target, 2,000 rows.

Each is split 75 / 25 (random_state=0). On the held-out quarter: the R² of
kelvane's defaults, of scikit-learn's HistGradientBoostingRegressor (the
usual first choice for a table) and of a ridge regression, each fitted on
one thread (its time shown too), and the share of
held-out targets inside kelvane's 90 % prediction intervals. Then a picture
(predicted against measured, PNG) and what to try next.
"""

import os
import time

import kelvane
import numpy as np
from sklearn.datasets import load_diabetes, make_friedman1
from sklearn.ensemble import HistGradientBoostingRegressor
from sklearn.linear_model import RidgeCV
from sklearn.metrics import r2_score
from sklearn.model_selection import train_test_split
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from threadpoolctl import threadpool_limits

OUT_DIR = os.environ.get("KELVANE_DEMO_DIR", os.path.join(os.getcwd(), "build", "demo"))
Z90 = 1.6448536269514722  # the standard normal's 95th percentile

STOPS = {
    "tol": "progress per iteration fell below tol",
    "gradient": "the gradient vanished",
    "no_progress": "no step lowered the objective",
    "max_iter": "max_iter reached",
    "time_limit": "time_limit reached",
    "validation": "the validation score stopped rising",
}


def diabetes():
    data = load_diabetes(scaled=False)
    print("1. The diabetes table (ships inside scikit-learn): 442 patients; inputs")
    print("   age, sex, body mass index, blood pressure and six blood serum values;")
    print("   target: the disease's progression a year later. The first rows:\n")
    names = [*data.feature_names, "target"]
    print("   " + " ".join(f"{name:>6s}" for name in names))
    for row in np.c_[data.data, data.target][:3]:
        print("   " + " ".join(f"{value:6g}" for value in row))
    return data.data, data.target


def friedman():
    print("\n2. Friedman #1: y = 10 sin(pi x1 x2) + 20 (x3 - 1/2)² + 10 x4 + 5 x5 + noise,")
    print("   x1..x10 uniform on [0, 1] (x6..x10 unused), unit Gaussian noise, 2,000 rows")
    return make_friedman1(n_samples=2000, noise=1.0, random_state=0)


def timed_fit(model, X, y):
    # One thread each (OpenMP's and BLAS's too): the same resources for
    # every model, and times that hold on a busy machine.
    start = time.perf_counter()
    with threadpool_limits(1):
        model.fit(X, y)
    return time.perf_counter() - start


def describe(model):
    widths = model.hidden_layer_sizes_
    members = model.layers_[1] // widths[0] if widths else 1
    layers = " -> ".join([f"{model.n_features_in_} inputs", *(f"{w} tanh" for w in widths), "1"])
    what = f"a network ({layers} output)"
    if members > 1:
        what = f"a committee of {members} networks ({layers} output), averaged"
    print(f"   fitted: {what};")
    print(
        f"   {model.weights_.size} weights, the data determine "
        f"{model.effective_parameters_:.1f} of them under penalties chosen from the data"
    )
    why = STOPS.get(model.stop_reason_, model.stop_reason_)
    print(f"   (the largest {model.alpha_:.3g}); {model.n_iter_} iterations, stopped: {why}")


def compare(X, y):
    X_train, X_test, y_train, y_test = train_test_split(X, y, random_state=0)
    print(f"\n   {len(y_train)} rows to fit, {len(y_test)} held out")
    models = [
        ("kelvane.MLPRegressor()", kelvane.MLPRegressor(random_state=0, threads=1, verbose=1)),
        ("HistGradientBoostingRegressor()", HistGradientBoostingRegressor(random_state=0)),
        ("ridge regression (RidgeCV)", make_pipeline(StandardScaler(), RidgeCV())),
    ]
    seconds = [timed_fit(model, X_train, y_train) for _, model in models]
    ours, boosting = models[0][1], models[1][1]
    describe(ours)
    print(f"\n   {'held out, one thread each':34s} {'R²':>7s} {'fit s':>7s}")
    for (name, model), fit in zip(models, seconds):
        print(f"   {name:34s} {model.score(X_test, y_test):7.3f} {fit:7.2f}")
    mean, std = ours.predict(X_test, return_std=True)
    inside = np.mean(np.abs(y_test - mean) <= Z90 * std)
    print(f"   held-out targets inside kelvane's 90 % intervals: {inside:.0%}")
    return y_test, mean, std, boosting.predict(X_test)


def plot(panels):
    try:
        import matplotlib
    except ImportError:
        print("\n3. No picture: matplotlib is missing (pip install matplotlib).")
        return
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(1, len(panels), figsize=(6 * len(panels), 5))
    for ax, (title, (measured, mean, std, boosted)) in zip(axes, panels):
        ax.errorbar(
            measured,
            mean,
            yerr=Z90 * std,
            fmt="o",
            ms=3,
            lw=0.6,
            color="C3",
            alpha=0.6,
            label="kelvane, with its 90 % interval",
        )
        ax.plot(measured, boosted, "x", ms=4, color="C0", alpha=0.6, label="HistGradientBoosting")
        ends = [measured.min(), measured.max()]
        ax.plot(ends, ends, color="0.4", lw=1, label="predicted = measured")
        ax.set_xlabel("measured (held out)")
        ax.set_ylabel("predicted")
        ax.set_title(
            f"{title}: held-out R² kelvane {r2_score(measured, mean):.3f}, "
            f"boosting {r2_score(measured, boosted):.3f}"
        )
        ax.legend(loc="upper left")
    fig.tight_layout()
    os.makedirs(OUT_DIR, exist_ok=True)
    path = os.path.join(OUT_DIR, "estimator_demo.png")
    fig.savefig(path, dpi=90)
    print(f"\n3. Picture: {path}")
    print("   (held-out predictions against the measured targets, both tables)")


def next_steps():
    print("""
4. Next:
   - your own table: kelvane.MLPRegressor().fit(X, y) takes arrays and DataFrames,
     in Pipeline, GridSearchCV and cross_val_score like any scikit-learn estimator;
   - predict(X, return_std=True) for intervals, save("m.npz") / kelvane.load,
     to_onnx() (pip install "kelvane[onnx]");
   - the user guide and a gallery of examples: bash scripts/docs.sh, then open
     build/docs/html/index.html (the examples are in examples/gallery/);
   - kelvane.show_config() for the kernels and threads in use;
   - the fixed module _native_s_gpu_'s demos: bash scripts/demo.sh --native""")


def main():
    print(f"kelvane {kelvane.__version__}: small tanh networks fitted by Levenberg-Marquardt\n")
    panels = [("diabetes", compare(*diabetes())), ("Friedman #1", compare(*friedman()))]
    plot(panels)
    next_steps()


if __name__ == "__main__":
    main()
