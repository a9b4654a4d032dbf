"""
Streaming with partial_fit
==========================

``partial_fit`` updates a model with one pass of the trainer over each batch,
under the standardisation fixed by the first batch. Here Friedman #1 arrives
in batches of 250 samples; the held-out R² after each batch approaches that
of one ``fit`` on all the data.
"""

import matplotlib.pyplot as plt
from kelvane import MLPRegressor
from sklearn.datasets import make_friedman1

X, y = make_friedman1(n_samples=3000, noise=0.5, random_state=0)
X_train, y_train, X_test, y_test = X[:2500], y[:2500], X[2500:], y[2500:]

model = MLPRegressor((10,), alpha=1.0, random_state=0)
scores = []
for _pass in range(2):
    for start in range(0, 2500, 250):
        model.partial_fit(X_train[start : start + 250], y_train[start : start + 250])
        scores.append(model.score(X_test, y_test))
full = MLPRegressor((10,), alpha=1.0, random_state=0).fit(X_train, y_train)
print(f"after {model.n_iter_} batches: held-out R² {scores[-1]:.3f}")
print(f"one fit on all samples: held-out R² {full.score(X_test, y_test):.3f}")

fig, ax = plt.subplots()
ax.plot(range(1, len(scores) + 1), scores, "o-", label="partial_fit")
ax.axhline(full.score(X_test, y_test), color="C1", linestyle="--", label="fit")
ax.set_xlabel("batches seen")
ax.set_ylabel("held-out R²")
ax.set_ylim(0, 1)
ax.legend()
plt.show()
