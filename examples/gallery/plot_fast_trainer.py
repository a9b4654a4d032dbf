"""
The fast trainer: kelvane.fit
=============================

:func:`kelvane.fit` takes a layer list and arrays and returns flat weights,
which :func:`kelvane.predict` and ``_native_s_gpu_.ann_evaluate`` evaluate.
The callback sees every iteration; here it records the training error of
sinc(10x) on 20,000 points.
"""

import kelvane
import matplotlib.pyplot as plt
import numpy as np
from _native_s_gpu_ import ann_evaluate

x = np.linspace(-1, 1, 20_000)
y = np.sinc(10 * x)
layers = [1, 20]
print(
    f"{kelvane.num_parameters(layers)} weights; step path and seconds:",
    kelvane.step_cost(layers, x.size),
)

seen = []
result = kelvane.fit(
    layers,
    x,
    y,
    random_state=0,
    max_iter=200,
    callback=lambda record: seen.append((record.seconds, record.mse)),
)
print(f"{result.reason}: {result.message}")
print(f"MSE {result.mse:.2e} after {result.n_iter} iterations, start {result.best_start} won")

ours = kelvane.predict(layers, result.weights, x)
fixed = ann_evaluate(layers, result.weights, x)
print(f"predict against ann_evaluate: largest difference {np.abs(ours - fixed).max():.1e}")

seconds, mse = zip(*seen)
fig, ax = plt.subplots()
ax.semilogy(seconds, mse, ".-")
ax.set_xlabel("seconds")
ax.set_ylabel("training MSE")
plt.show()
