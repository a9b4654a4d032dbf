"""
Choosing the penalty
====================

On a small noisy table, scikit-learn's diabetes data (442 patients, 10
inputs), a network without a penalty fits the noise. ``alpha="auto"`` chooses
the penalty from the data (here by cross-validation, since the data are scarce
for the network); the plot compares it with fixed penalties on held-out data.
"""

import matplotlib.pyplot as plt
from kelvane import MLPRegressor
from sklearn.datasets import load_diabetes
from sklearn.model_selection import train_test_split

X, y = load_diabetes(return_X_y=True)
X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.25, random_state=0)

alphas = [0.0, 0.1, 1.0, 10.0, 100.0]
scores = []
for alpha in alphas:
    model = MLPRegressor((10,), alpha=alpha, random_state=0)
    scores.append(model.fit(X_train, y_train).score(X_test, y_test))
    print(f"alpha={alpha:<6} held-out R² {scores[-1]:.3f}")

auto = MLPRegressor((10,), random_state=0).fit(X_train, y_train)
auto_score = auto.score(X_test, y_test)
print(f"alpha='auto' chose {auto.alpha_:.3g}: held-out R² {auto_score:.3f}")
print(f"weights the data determine: {auto.effective_parameters_:.1f} of {auto.weights_.size}")

fig, ax = plt.subplots()
ax.plot([a if a > 0 else 0.01 for a in alphas], scores, "o-", label="fixed alpha")
ax.axhline(auto_score, color="C1", linestyle="--", label="alpha='auto'")
ax.set_xscale("log")
ax.set_xlabel("alpha (0 drawn at 0.01)")
ax.set_ylabel("held-out R²")
ax.legend()
plt.show()
