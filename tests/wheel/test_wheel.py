"""The installed wheel, run from a fresh environment outside the source tree
(scripts/check_wheel.sh installs it and copies this file out): it imports
no library from outside the wheel and the manylinux policy, kelvane maps no
Ceres, the estimator fits, and every instruction-set level this processor
runs computes what the baseline level does.
"""

import json
import os
import subprocess
import sys
import sysconfig

import numpy as np
import pytest

# Libraries a manylinux wheel may take from the system (the policy's list,
# PEP 600), and the dynamic loader.
POLICY = {
    "libc.so.6",
    "libm.so.6",
    "libdl.so.2",
    "librt.so.1",
    "libpthread.so.0",
    "libutil.so.1",
    "libnsl.so.1",
    "libresolv.so.2",
    "libgcc_s.so.1",
    "libstdc++.so.6",
    "ld-linux-x86-64.so.2",
}
SITE = sysconfig.get_paths()["purelib"]

# Prints the shared objects an import adds to the process, after NumPy's.
MAPPED = """
import json, sys
import numpy
def mapped():
    with open("/proc/self/maps") as maps:
        return {line.split(None, 5)[5].strip() for line in maps
                if len(line.split(None, 5)) == 6 and ".so" in line}
before = mapped()
exec(sys.argv[1])
print(json.dumps(sorted(mapped() - before)))
"""


def run(code, *args, env=None):
    out = subprocess.run(
        [sys.executable, "-c", code, *args],
        capture_output=True,
        text=True,
        env={**os.environ, **(env or {})},
        check=False,
    )
    assert out.returncode == 0, out.stderr
    return out.stdout


def added_libraries(statement):
    return json.loads(run(MAPPED, statement).splitlines()[-1])


def test_kelvane_comes_from_the_installed_wheel():
    import kelvane

    assert kelvane.__file__.startswith(SITE)
    assert not os.path.exists(os.path.join(os.path.dirname(kelvane.__file__), "..", "src"))


def ceres_or_its_dependencies(paths):
    """Ceres, glog or gflags from anywhere, or any library the wheel carries
    for the fixed surface (all but SLEEF: LAPACK, SuiteSparse, ...)."""
    found = []
    for path in paths:
        name = os.path.basename(path).lower()
        ours = "kelvane.libs" in path and "sleef" not in name
        if ours or any(library in name for library in ("ceres", "glog", "gflags")):
            found.append(path)
    return found


def from_the_policy(path):
    return any(os.path.basename(path).startswith(name) for name in POLICY)


@pytest.mark.parametrize("module", ["kelvane", "_native_s_gpu_"])
def test_imports_map_only_the_wheels_libraries_and_the_policys(module):
    added = added_libraries(f"import {module}")
    ours = [p for p in added if os.path.basename(p).startswith(("_core.", "_native_s_gpu_."))]
    assert ours, added
    for path in added:
        # The wheel's files, the interpreter's own, or the policy's.
        inside = path.startswith(SITE) or path.startswith(sys.base_prefix)
        assert inside or from_the_policy(path), path
    vendored = [p for p in added if "kelvane.libs" in p]
    assert any("sleef" in p for p in vendored)
    if module == "kelvane":
        assert not ceres_or_its_dependencies(added)
    else:
        assert any("ceres" in p or "glog" in p for p in ceres_or_its_dependencies(added))


def test_the_estimator_maps_no_ceres():
    statement = (
        "import kelvane; kelvane.MLPRegressor(hidden_layer_sizes=(3,), max_iter=2)"
        ".fit([[0.0], [1.0], [2.0], [3.0]], [0, 1, 0, 1]).predict([[0.5]])"
    )
    added = added_libraries(statement)
    assert any(os.path.basename(p).startswith("_core.") for p in added)
    assert not ceres_or_its_dependencies(added)


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
def test_estimator_fits_and_predicts():
    from kelvane import MLPRegressor

    rng = np.random.default_rng(0)
    X = rng.uniform(-1, 1, (400, 2))
    y = np.sin(3 * X[:, 0]) * X[:, 1]
    model = MLPRegressor(hidden_layer_sizes=(10,), random_state=0).fit(X, y)
    assert model.score(X, y) > 0.95
    assert model.predict(X[:5]).shape == (5,)


def test_fixed_surface_evaluates():
    from _native_s_gpu_ import ann_evaluate

    w = np.linspace(-1, 1, 13)
    x = np.array([[0.5, -0.25]])
    hidden = np.tanh(w[3:9].reshape(2, 3).T @ x[0] + w[:3])
    assert ann_evaluate([2, 3], w, x)[0] == pytest.approx(w[9] + w[10:] @ hidden, rel=1e-14)


# What one level computes: predictions in both precisions, one full-batch
# iteration by each linear solver, the fixed surface's evaluation, and what
# show_config prints.
LEVEL_RUN = """
import contextlib, io, json, sys
import numpy as np
import kelvane
from _native_s_gpu_ import ann_evaluate

rng = np.random.default_rng(1)
layers = [6, 24, 16]
w = rng.normal(0, 0.5, kelvane.num_parameters(layers))
x = rng.uniform(-2, 2, (1000, 6))
out = {
    "float64": kelvane.predict(layers, w, x, threads=2).tolist(),
    "float32": kelvane.predict(layers, w.astype(np.float32), x.astype(np.float32),
                               threads=2).tolist(),
    "fixed": ann_evaluate(layers, w, x).tolist(),
}
X = rng.uniform(-1, 1, (3000, 3))
y = np.sin(2 * X[:, 0]) + X[:, 1] * X[:, 2]
w0 = rng.normal(0, 0.3, kelvane.num_parameters([3, 8]))
for solver in ("dense", "cg"):
    fit = kelvane.fit([3, 8], X, y, weights=w0, max_iter=1, batch_size=None, alpha=1e-3,
                      linear_solver=solver, threads=2)
    out[solver] = fit.weights.tolist()
out["start"] = w0.tolist()
text = io.StringIO()
with contextlib.redirect_stdout(text):
    kelvane.show_config()
out["config"] = kelvane.show_config(mode="dicts")["simd"]
out["printed"] = text.getvalue()
print(json.dumps(out))
"""


def level_run(level):
    return json.loads(run(LEVEL_RUN, env={"KELVANE_SIMD": level}).splitlines()[-1])


def runnable_levels():
    from kelvane import _core

    config = _core.build_config()
    order = ["baseline", "avx2", "avx512"]
    top = order.index(config["simd_supported"])
    return [level for level in order[: top + 1] if level in config["simd_compiled"]]


def test_every_level_agrees_with_the_baseline():
    levels = runnable_levels()
    assert levels[0] == "baseline"
    baseline = level_run("baseline")
    for level in levels:
        got = baseline if level == "baseline" else level_run(level)
        assert got["config"]["level"] == level
        assert f"level: {level}" in got["printed"]
        lanes = {"baseline": 2, "avx2": 4, "avx512": 8}[level]
        assert got["config"]["float64 lanes"] == lanes
        # Relative to the largest value: single weights near zero carry
        # the rounding of the larger ones.
        for key, rtol in [
            ("float64", 1e-12),
            ("fixed", 1e-12),
            ("float32", 1e-5),
            ("dense", 1e-12),
            ("cg", 1e-12),
        ]:
            expected = np.asarray(baseline[key])
            atol = rtol * np.abs(expected).max()
            np.testing.assert_allclose(got[key], expected, rtol=rtol, atol=atol, err_msg=key)
        for key in ("dense", "cg"):
            assert not np.allclose(got[key], got["start"], rtol=1e-3)


@pytest.mark.parametrize("value", ["avx3", "sse2"])
def test_an_unknown_level_is_refused(value):
    message = f"KELVANE_SIMD must be baseline, avx2 or avx512, not '{value}'"
    env = {**os.environ, "KELVANE_SIMD": value}
    # kelvane chooses at import; the fixed surface, whose start-up stays as
    # it was, on its first evaluation.
    for code in (
        "import kelvane",
        "import numpy as np; from _native_s_gpu_ import ann_evaluate; "
        "ann_evaluate([1], np.array([0.0, 1.0]), np.array([[2.0]]))",
    ):
        out = subprocess.run(
            [sys.executable, "-c", code], capture_output=True, text=True, env=env, check=False
        )
        assert out.returncode != 0
        assert message in out.stderr
