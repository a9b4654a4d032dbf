"""
Quick start: a noisy curve
==========================

Fit :class:`kelvane.MLPRegressor` to 400 noisy samples of a curve and plot
the fit with its 90 % prediction interval.
"""

import matplotlib.pyplot as plt
import numpy as np
from kelvane import MLPRegressor

rng = np.random.default_rng(0)
X = rng.uniform(-3, 3, size=(400, 1))
y = np.sin(2 * X[:, 0]) + 0.1 * rng.normal(size=400)

model = MLPRegressor(hidden_layer_sizes=(10,), random_state=0).fit(X, y)
print(f"R² on the training data: {model.score(X, y):.3f}")
print(f"stopped after {model.n_iter_} iterations ({model.stop_reason_})")

grid = np.linspace(-3, 3, 200).reshape(-1, 1)
mean, std = model.predict(grid, return_std=True)
fig, ax = plt.subplots()
ax.scatter(X[:, 0], y, s=6, color="0.6", label="samples")
ax.plot(grid[:, 0], mean, label="prediction")
ax.fill_between(grid[:, 0], mean - 1.645 * std, mean + 1.645 * std, alpha=0.3, label="90 %")
ax.legend()
plt.show()
