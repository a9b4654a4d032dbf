"""
ONNX export
===========

Export a fitted model and a whole scikit-learn pipeline to ONNX and run them
with ONNX Runtime, in float64 and float32, against ``predict``.
"""

import matplotlib.pyplot as plt
import numpy as np
import onnxruntime as ort
from kelvane import MLPRegressor
from skl2onnx import to_onnx
from sklearn.datasets import make_friedman1
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

X, y = make_friedman1(n_samples=1000, noise=0.1, random_state=0)
model = MLPRegressor((16,), random_state=0).fit(X, y)


def run(proto, inputs):
    session = ort.InferenceSession(proto.SerializeToString(), providers=["CPUExecutionProvider"])
    return session.run(None, {"X": inputs})[0].ravel()


expected = model.predict(X)
errors = {}
for dtype in (np.float64, np.float32):
    name = np.dtype(dtype).name
    got = run(model.to_onnx(dtype=dtype), X.astype(dtype))
    errors[name] = np.abs(got - expected) / np.abs(expected).max()
    print(f"{name}: largest relative difference {errors[name].max():.1e}")

# A pipeline ending in the estimator exports whole, in the precision of X[:1].
pipeline = make_pipeline(StandardScaler(), MLPRegressor((16,), random_state=0))
pipeline.fit(X, y)
proto = to_onnx(pipeline, X[:1].astype(np.float32))
got = run(proto, X.astype(np.float32))
print(f"pipeline, float32: largest difference {np.abs(got - pipeline.predict(X)).max():.1e}")

fig, ax = plt.subplots()
for name, error in errors.items():
    ax.hist(np.log10(error + 1e-18), bins=40, alpha=0.6, label=name)
ax.set_xlabel("log10 relative difference from predict")
ax.set_ylabel("samples")
ax.legend()
plt.show()
