"""
The fixed module: _native_s_gpu_
================================

``ann_evaluate`` runs a network given as a layer list and a flat weight
vector; ``ann_train`` fits the weights through Ceres Solver and reports one
progress line per iteration. The worked example's network (layers (2, 3), 13
weights) is checked against a hand computation first.
"""

import _native_s_gpu_ as ann
import matplotlib.pyplot as plt
import numpy as np

layers = [2, 3]
w = np.linspace(-1.0, 1.0, 13)
x = np.array([[0.0, 0.0], [1.0, -1.0], [0.5, 2.0]])
by_hand = w[9] + np.tanh(w[0:3] + x[:, :1] * w[3:6] + x[:, 1:] * w[6:9]) @ w[10:13]
print("ann_evaluate:", ann.ann_evaluate(layers, w, x))
print("by hand:     ", by_hand)
print("float32:     ", ann.ann_evaluate(layers, w.astype(np.float32), x))
print("devices:", ann.get_cuda_count())

# Training: layers (1, 8) on sin(3x), the progress lines collected.
x = np.linspace(-1.0, 1.0, 500)
y = np.sin(3.0 * x)
w0 = np.random.default_rng(0).normal(0.0, 1.0, 8 * 2 + 9)
lines = []
weights, report = ann.ann_train([1, 8], w0, x, y, 0, 1.0, 1, 30, lines.append)
print(lines[0])
print(lines[-1])
print(report.splitlines()[-1])
costs = [float(line.split("f:")[1].split()[0]) for line in lines]

fig, ax = plt.subplots()
ax.semilogy(costs, ".-")
ax.set_xlabel("iteration")
ax.set_ylabel("cost (½ Σ squared residuals)")
plt.show()
