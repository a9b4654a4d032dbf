"""
Sample weights and robust losses
================================

Two ways to tell the trainer which samples count. Sample weights act as
repeated rows: weight 2 on a sample fits the same model as the sample
twice. A robust loss lets outliers pull less: here a tenth of the targets are
corrupted, and the Huber loss keeps the fit on the clean curve.
"""

import matplotlib.pyplot as plt
import numpy as np
from kelvane import MLPRegressor

rng = np.random.default_rng(0)
X = rng.uniform(-2, 2, size=(300, 1))
y = np.tanh(2 * X[:, 0]) + 0.05 * rng.normal(size=300)

# Integer weights as repeated rows: the two fits agree.
w = rng.integers(0, 3, size=300)
weighted = MLPRegressor((6,), alpha=1.0, random_state=0).fit(X, y, sample_weight=w)
repeated = MLPRegressor((6,), alpha=1.0, random_state=0).fit(
    np.repeat(X, w, axis=0), np.repeat(y, w)
)
grid = np.linspace(-2, 2, 200).reshape(-1, 1)
gap = np.abs(weighted.predict(grid) - repeated.predict(grid)).max()
print(f"largest difference, weights against repeated rows: {gap:.1e}")

# A tenth of the targets corrupted.
y_bad = y.copy()
bad = rng.choice(300, 30, replace=False)
y_bad[bad] += rng.uniform(2, 4, 30)
plain = MLPRegressor((6,), alpha=1.0, random_state=0).fit(X, y_bad)
huber = MLPRegressor((6,), alpha=1.0, loss="huber", loss_scale=0.1, random_state=0).fit(X, y_bad)
truth = np.tanh(2 * grid[:, 0])
for name, model in [("squared_error", plain), ("huber", huber)]:
    error = np.sqrt(np.mean((model.predict(grid) - truth) ** 2))
    print(f"{name:>13}: RMS error against the clean curve {error:.3f}")

fig, ax = plt.subplots()
ax.scatter(X[:, 0], y_bad, s=5, color="0.6", label="samples (10 % corrupted)")
ax.plot(grid[:, 0], plain.predict(grid), label="squared error")
ax.plot(grid[:, 0], huber.predict(grid), label="Huber loss")
ax.legend(loc="upper left")
plt.show()
