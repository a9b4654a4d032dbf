"""What a user of a fresh interpreter does with the installed wheel: imports
both modules, fits and predicts with the estimator, evaluates and trains
with the fixed surface, prints the configuration, and loads a model file
that another Python saved (scripts/wheel_roots.sh runs it inside each clean
root; ``--save DIR`` writes that file and its predictions first).

Exits non-zero, with the failing check, on any fault.
"""

import sys
import warnings

import numpy as np


def forward(layers, w, x):
    """A one-hidden-layer network's outputs, from its flat weights."""
    inputs, hidden = layers
    bias = w[:hidden]
    weights = w[hidden : hidden + inputs * hidden].reshape(inputs, hidden)
    rest = w[hidden + inputs * hidden :]
    return rest[0] + np.tanh(x @ weights + bias) @ rest[1:]


def sample():
    rng = np.random.default_rng(0)
    x = rng.uniform(-1, 1, (300, 2))
    return x, np.sin(3 * x[:, 0]) * x[:, 1]


def save(folder):
    import kelvane

    x, y = sample()
    model = kelvane.MLPRegressor(hidden_layer_sizes=(6,), random_state=0).fit(x, y)
    model.save(f"{folder}/model.npz")
    np.save(f"{folder}/expected.npy", model.predict(x))


def check_estimator(kelvane):
    x, y = sample()
    model = kelvane.MLPRegressor(hidden_layer_sizes=(10,), random_state=0).fit(x, y)
    assert model.score(x, y) > 0.95, model.score(x, y)
    assert model.predict(x[:5]).shape == (5,)


def check_fixed_surface():
    import _native_s_gpu_ as fixed

    rng = np.random.default_rng(1)
    layers = [2, 3]
    w = rng.normal(0, 0.7, 13)
    x = rng.uniform(-1, 1, (50, 2))
    got = fixed.ann_evaluate(layers, w, x)
    assert np.allclose(got, forward(layers, w, x), rtol=1e-13, atol=1e-13)

    y = forward(layers, rng.normal(0, 1, 13), x)
    lines = []
    fitted, report = fixed.ann_train(layers, w, x.ravel(), y, 0, 1.0, 1, 30, lines.append)
    before = np.sum((forward(layers, w, x) - y) ** 2)
    after = np.sum((forward(layers, fitted, x) - y) ** 2)
    assert lines and report, (lines, report)
    assert np.all(np.isfinite(fitted)) and after < 0.01 * before, (before, after)


def check_saved_model(kelvane):
    x, _ = sample()
    model = kelvane.load("model.npz")
    expected = np.load("expected.npy")
    assert np.allclose(model.predict(x), expected, rtol=1e-10, atol=1e-12)


def main():
    warnings.simplefilter("ignore")  # convergence notes of the small fits
    if sys.argv[1:2] == ["--save"]:
        save(sys.argv[2])
        return
    import kelvane

    print("Python", sys.version.split()[0], "kelvane", kelvane.__version__)
    check_estimator(kelvane)
    check_fixed_surface()
    kelvane.show_config()
    check_saved_model(kelvane)
    print("root check: all passed")


if __name__ == "__main__":
    main()
