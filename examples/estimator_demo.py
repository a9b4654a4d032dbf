"""kelvane.MLPRegressor next to what a scikit-learn user would otherwise fit.

1. scikit-learn's diabetes data (442 patients, 10 inputs) and
2. Friedman #1 (10 inputs, 5 of them noise, unit Gaussian noise on the
   target), each split 75 / 25: held-out R² and fit time of kelvane's
   estimator (its progress bar shows while it fits), scikit-learn's
   MLPRegressor in a StandardScaler pipeline, and a ridge regression.
3. y = sinc(10 x) on 20,000 points with layers (1, 20): the fitted curve and
   the loss per iteration, saved as a PNG.
"""

import os
import time
import warnings

import kelvane
import numpy as np
from sklearn.datasets import load_diabetes, make_friedman1
from sklearn.exceptions import ConvergenceWarning
from sklearn.linear_model import RidgeCV
from sklearn.model_selection import train_test_split
from sklearn.neural_network import MLPRegressor as SklearnMLP
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

OUT_DIR = os.environ.get("KELVANE_DEMO_DIR", os.path.join(os.getcwd(), "build", "demo"))


def compare(title, X, y, ours):
    X_train, X_test, y_train, y_test = train_test_split(X, y, random_state=0)
    print(
        f"\n{title}: {len(y_train)} training, {len(y_test)} held-out samples, {X.shape[1]} inputs"
    )
    contenders = [
        (f"kelvane.MLPRegressor{ours.hidden_layer_sizes}, alpha={ours.alpha}", ours),
        (
            "sklearn MLPRegressor(100,) adam, scaled",
            make_pipeline(StandardScaler(), SklearnMLP(max_iter=2000, random_state=0)),
        ),
        (
            "ridge regression (RidgeCV), scaled",
            make_pipeline(StandardScaler(), RidgeCV(alphas=np.logspace(-3, 3, 13))),
        ),
    ]
    for name, model in contenders:
        start = time.perf_counter()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ConvergenceWarning)
            model.fit(X_train, y_train)
        seconds = time.perf_counter() - start
        print(
            f"   {name:48s} held-out R² {model.score(X_test, y_test):7.4f}   fit {seconds:6.3f} s"
        )
    return ours


def sinc():
    x = np.linspace(-1.0, 1.0, 20_000).reshape(-1, 1)
    y = np.sinc(10 * x.ravel())
    model = kelvane.MLPRegressor((20,), random_state=0)
    print(f"\n3. sinc(10 x): layers (1, 20), {len(y):,} samples")
    start = time.perf_counter()
    model.fit(x, y)
    seconds = time.perf_counter() - start
    fit = model.predict(x)
    print(
        f"   {model.n_iter_} iterations in {seconds:.2f} s ({model.stop_reason_}), "
        f"mse {np.mean((fit - y) ** 2):.2e}, max error {np.abs(fit - y).max():.2e}"
    )
    return x.ravel(), y, fit, model


def plot(x, y, fit, model, others):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    os.makedirs(OUT_DIR, exist_ok=True)
    path = os.path.join(OUT_DIR, "estimator_demo.png")
    fig, axes = plt.subplots(1, 4, figsize=(20, 4))
    axes[0].plot(x, y, lw=3, color="0.75", label="sinc(10 x)")
    axes[0].plot(x, fit, lw=1, color="C3", label="MLPRegressor((20,))")
    axes[0].set_xlabel("x")
    axes[0].legend()
    axes[0].set_title("sinc: fitted curve")
    model.plot_loss_curve(ax=axes[1])
    axes[1].set_title("sinc: loss per iteration")
    for ax, (title, other) in zip(axes[2:], others):
        other.plot_loss_curve(ax=ax)
        ax.set_title(f"{title}: loss per iteration")
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    print(f"\n4. plots saved to {path}")


def main():
    X, y = load_diabetes(return_X_y=True)
    # Few, noisy samples: a small network and a penalty keep it from
    # fitting the noise.
    diabetes = compare(
        "1. diabetes", X, y, kelvane.MLPRegressor((4,), alpha=10.0, random_state=0, verbose=1)
    )
    X, y = make_friedman1(n_samples=2000, noise=1.0, random_state=0)
    friedman = compare(
        "2. Friedman #1", X, y, kelvane.MLPRegressor((10,), alpha=1.0, random_state=0, verbose=1)
    )
    x, y, fit, model = sinc()
    plot(x, y, fit, model, [("diabetes", diabetes), ("Friedman #1", friedman)])


if __name__ == "__main__":
    main()
