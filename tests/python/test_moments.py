"""The moments the scaling of Dask partitions and of streams is built from:
exact for constant columns and unmoved by an offset common to the rows."""

import numpy as np
import pytest
from kelvane import _moments

# Eighths, exact at every offset below 2**50, with a constant column; rows
# weighted 1, 2, 3, and an uneven split into parts.
BASE = ((np.arange(600) * 7) % 23) / 8.0
X = np.column_stack([BASE, np.full(600, 0.1)])
W = 1.0 + (np.arange(600) % 3)
SPLITS = {"one part": (0, 600), "four parts": (0, 7, 250, 251, 600)}


@pytest.mark.parametrize("split", SPLITS.values(), ids=SPLITS.keys())
@pytest.mark.parametrize("offset", [0.0, 1e6, 1e12, 1e15])
def test_moments_ignore_a_common_offset(offset, split):
    y = BASE + offset
    bounds = zip(split[:-1], split[1:])
    parts = [_moments.moments(X[a:b], y[a:b], W[a:b]) for a, b in bounds]
    n, mean_x, var_x, mean_y, var_y = _moments.combine(parts)
    # Against the weighted moments of the values without the offset; parts
    # merge their means, each rounded at the offset's precision.
    mean = np.average(BASE, weights=W)
    variance = np.average((BASE - mean) ** 2, weights=W)
    assert n == W.sum()
    np.testing.assert_allclose(var_y, [variance], rtol=1e-12 if len(parts) == 1 else 1e-4)
    np.testing.assert_allclose(mean_y - offset, [mean], rtol=0, atol=np.spacing(offset) + 1e-14)
    np.testing.assert_allclose(var_x[0], variance, rtol=1e-12)
    assert var_x[1] == 0.0 and mean_x[1] == 0.1
    # A stream's scaling scales the targets by their spread, however far off.
    _, scaling = _moments.scaling(parts, neutral=True)
    np.testing.assert_allclose(scaling.target_scale, [1 / np.sqrt(variance)], rtol=1e-4)
