"""
Training on a Dask cluster
==========================

``DaskMLPRegressor`` keeps the partitions on the workers and reduces each
iteration's normal equations over them. A cluster in this process stands in
for a real one here; with a scheduler elsewhere, pass ``Client("tcp://...")``.
"""

import warnings

import dask.array as da
import matplotlib.pyplot as plt
import numpy as np
from distributed import Client, LocalCluster
from kelvane.dask import DaskMLPRegressor
from sklearn.exceptions import ConvergenceWarning

# The fit below stops after 30 iterations to keep the example short.
warnings.simplefilter("ignore", ConvergenceWarning)

cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=False, dashboard_address=None)
client = Client(cluster)

rng = np.random.default_rng(0)
x = rng.uniform(-2, 2, size=(20_000, 2))
y = np.sin(2 * x[:, 0]) * np.cos(x[:, 1]) + 0.05 * rng.normal(size=20_000)
X = da.from_array(x, chunks=(5_000, 2))  # four partitions
Y = da.from_array(y, chunks=5_000)

model = DaskMLPRegressor(hidden_layer_sizes=(16,), max_iter=30, random_state=0).fit(X, Y)
print(f"R² on the cluster: {model.score(X, Y):.4f} after {model.n_iter_} iterations")
prediction = model.predict(X)  # lazy
print(type(prediction).__name__, prediction.chunks[0])

local = model.to_local()  # a plain MLPRegressor
print(f"R² of the local copy: {local.score(x, y):.4f}")

fig, ax = plt.subplots()
ax.semilogy(model.loss_curve_)
ax.set_xlabel("iteration")
ax.set_ylabel("training objective")
plt.show()

client.close()
cluster.close()
