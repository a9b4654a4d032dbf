"""Train networks with ann_train and show how well they fit.

1. Layers (1, 20) fitted to y = sinc(10 x) on 20,000 points of [-1, 1], with a
   live progress display fed by the training callback.
2. scikit-learn's diabetes data (it ships inside the package): a small
   network against a plain linear least-squares fit on a held-out fifth.
3. A plot of the fitted curve and of the cost per iteration, saved as PNG.
"""

import os
import sys
import time

import numpy as np
from _native_s_gpu_ import ann_evaluate, ann_train

OUT_DIR = os.environ.get("KELVANE_DEMO_DIR", os.path.join(os.getcwd(), "build", "demo"))


class Progress:
    """The training callback: keeps every progress line and shows the
    latest one, in place on a terminal, every 25th iteration elsewhere."""

    def __init__(self, num_samples):
        self.num_samples = num_samples
        self.costs = []
        self.start = time.perf_counter()
        self.live = sys.stdout.isatty()

    def __call__(self, line):
        cost = float(line.split()[2])
        self.costs.append(cost)
        mse = 2 * cost / self.num_samples
        text = f"  {line[:21]}  mse {mse:9.3e}  {time.perf_counter() - self.start:5.1f} s"
        if self.live:
            print("\r" + text, end="", flush=True)
        elif len(self.costs) % 25 == 1:
            print(text, flush=True)
        return None  # None: go on training

    def finish(self):
        if self.live:
            print()


def sinc_fit():
    layers = [1, 20]
    x = np.linspace(-1.0, 1.0, 20_000)
    y = np.sinc(10 * x)  # sin(10 pi x) / (10 pi x)
    # Start with the hidden units' kinks spread evenly over [-1, 1].
    rng = np.random.default_rng(3)
    centres = np.linspace(-1.0, 1.0, 20)
    slopes = 20.0 * rng.choice([-1.0, 1.0], 20)
    w0 = np.concatenate([-slopes * centres, slopes, [0.0], rng.uniform(-0.1, 0.1, 20)])

    print(f"1. sinc(10 x): layers {layers}, {w0.size} weights, {x.size:,} samples, 2 threads")
    progress = Progress(x.size)
    start = time.perf_counter()
    weights, report = ann_train(layers, w0, x, y, 0, 1.0, 2, 200, progress)
    seconds = time.perf_counter() - start
    progress.finish()
    fit = ann_evaluate(layers, weights, x)
    mse = np.mean((fit - y) ** 2)
    print(
        f"   {len(progress.costs) - 1} iterations in {seconds:.1f} s, "
        f"final cost {progress.costs[-1]:.4e}, mse {mse:.3e}, "
        f"max error {np.abs(fit - y).max():.2e}"
    )
    print(f"   solver: {stop_text(report, 200)}")
    return x, y, fit, progress.costs


def stop_text(report, max_iterations):
    """Why Ceres stopped, in words: its NO_CONVERGENCE means the iteration
    limit came before its tolerances, not that the fit failed."""
    termination = report.split("Termination:")[1].strip().split()[0]
    if termination == "NO_CONVERGENCE":
        return (
            f"ran the {max_iterations} iterations allowed; Ceres calls this stop NO_CONVERGENCE:\n"
            "   the limit came before its tolerances (not a failure: the errors above measure it)"
        )
    if termination == "CONVERGENCE":
        return "met Ceres's tolerances (CONVERGENCE)"
    return f"Ceres reports {termination}"


def diabetes_fit():
    from sklearn.datasets import load_diabetes

    features, target = load_diabetes(return_X_y=True)
    order = np.random.default_rng(0).permutation(target.size)
    cut = int(0.8 * target.size)
    train, test = order[:cut], order[cut:]
    mean, std = features[train].mean(0), features[train].std(0)
    x = (features - mean) / std
    t_mean, t_std = target[train].mean(), target[train].std()
    t = (target - t_mean) / t_std

    def rmse(prediction):
        return np.sqrt(np.mean((prediction * t_std + t_mean - target[test]) ** 2))

    design = np.c_[np.ones(target.size), x]
    coef = np.linalg.lstsq(design[train], t[train], rcond=None)[0]
    linear = rmse(design[test] @ coef)

    # Few data: an average of five small networks, each stopped early.
    layers = [10, 2]
    start = time.perf_counter()
    predictions = []
    for seed in range(5):
        w0 = np.random.default_rng(seed).normal(0.0, 0.3, 25)
        weights, _ = ann_train(layers, w0, x[train], t[train], 0, 1.0, 1, 20, lambda line: None)
        predictions.append(ann_evaluate(layers, weights, x[test]))
    seconds = time.perf_counter() - start
    network = rmse(np.mean(predictions, axis=0))
    print(f"\n2. diabetes ({train.size} training, {test.size} held-out samples, 10 inputs)")
    print(f"   held-out RMSE  linear least squares: {linear:6.2f}")
    print(f"   held-out RMSE  5 x layers {layers}:   {network:6.2f}   (trained in {seconds:.2f} s)")


def plot(x, y, fit, costs):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    os.makedirs(OUT_DIR, exist_ok=True)
    path = os.path.join(OUT_DIR, "train_demo.png")
    fig, (left, right) = plt.subplots(1, 2, figsize=(11, 4))
    left.plot(x, y, lw=3, color="0.75", label="sinc(10 x)")
    left.plot(x, fit, lw=1, color="C3", label="network (1, 20)")
    left.set_xlabel("x")
    left.legend()
    left.set_title("fitted curve")
    right.semilogy(costs, color="C0")
    right.set_xlabel("iteration")
    right.set_ylabel("cost (half the sum of squares)")
    right.set_title("cost per iteration")
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    print(f"\n3. plot saved to {path}")


def main():
    x, y, fit, costs = sinc_fit()
    diabetes_fit()
    plot(x, y, fit, costs)


if __name__ == "__main__":
    main()
