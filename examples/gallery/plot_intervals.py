"""
Prediction intervals
====================

``predict(X, return_std=True)`` gives the standard deviation of a new
observation at each point: the noise plus the weights' uncertainty, which
grows where the data are thin. Here the samples leave a gap in the middle and
the noise differs nowhere, so the band widens only in the gap and beyond the
data. The share of new points inside the 90 % band is printed.
"""

import matplotlib.pyplot as plt
import numpy as np
from kelvane import MLPRegressor

rng = np.random.default_rng(1)
x = np.concatenate([rng.uniform(-3, -0.5, 150), rng.uniform(1, 3, 150)])
y = np.sin(1.5 * x) + 0.15 * rng.normal(size=x.size)
model = MLPRegressor((8,), random_state=0).fit(x.reshape(-1, 1), y)

# Coverage on new points drawn like the training data.
x_new = np.concatenate([rng.uniform(-3, -0.5, 500), rng.uniform(1, 3, 500)])
y_new = np.sin(1.5 * x_new) + 0.15 * rng.normal(size=x_new.size)
mean, std = model.predict(x_new.reshape(-1, 1), return_std=True)
inside = np.abs(y_new - mean) <= 1.645 * std
print(f"noise standard deviation estimated: {np.sqrt(model.noise_variance_):.3f} (true 0.15)")
print(f"new points inside the 90 % interval: {inside.mean():.1%}")

grid = np.linspace(-4, 4, 300).reshape(-1, 1)
mean, std = model.predict(grid, return_std=True)
fig, ax = plt.subplots()
ax.scatter(x, y, s=5, color="0.6", label="samples")
ax.plot(grid[:, 0], mean, label="prediction")
ax.fill_between(grid[:, 0], mean - 1.645 * std, mean + 1.645 * std, alpha=0.3, label="90 %")
ax.legend(loc="lower left")
plt.show()
