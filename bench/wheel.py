"""The wheel against the build it replaces, side by side in one run.

The wheel (scripts/wheel.sh: kernels for three instruction-set levels,
chosen at import) against a source build of an earlier commit compiled
for this machine alone (-march=native, that commit's default): prediction
in float64 and float32 for (8, 32, 32) and (64, 128, 128) at 10^6 and
10^3 samples, and full-batch training iterations (dense steps on
(8, 32, 32), matrix-free steps on (64, 128, 128)), 2 threads. Each build
runs in three fresh interpreters, alternating; a case's time is its best
over all repeats. Also the wheel at the AVX2 level (KELVANE_SIMD=avx2),
what a processor without AVX-512 runs, and the wheel's size and install
times.

    python bench/wheel.py [--native-rev REV] [--rounds 3]

builds what it needs into build/bench-wheel (the wheel with
scripts/wheel.sh unless dist/ holds one, the native build with
pip install --target) and writes bench/results/wheel.json. Self-contained:
it needs only the project's .venv.
"""

import argparse
import glob
import json
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
WORK = os.path.join(ROOT, "build", "bench-wheel")

CASES = r"""
import json, sys, time
sys.path.insert(0, sys.argv[1])
import numpy as np
import kelvane

def best(f, repeats):
    f()
    times = []
    for _ in range(repeats):
        start = time.perf_counter(); f(); times.append(time.perf_counter() - start)
    return min(times)

rng = np.random.default_rng(0)
out = {}
for layers in ([8, 32, 32], [64, 128, 128]):
    w = rng.normal(size=kelvane.num_parameters(layers)) / np.sqrt(layers[1])
    for n in (10**6, 10**3):
        x = rng.uniform(-1, 1, (n, layers[0]))
        for dtype in (np.float64, np.float32):
            wd, xd = w.astype(dtype), x.astype(dtype)
            inner = 1 if n == 10**6 else 200
            def call():
                for _ in range(inner):
                    kelvane.predict(layers, wd, xd, threads=2)
            name = f"predict {tuple(layers)}, {n:.0e} samples, {np.dtype(dtype).name}"
            out[name] = best(call, 3) / inner
for layers, n, solver in (([8, 32, 32], 20000, "dense"), ([64, 128, 128], 4000, "cg")):
    X = rng.uniform(-1, 1, (n, layers[0]))
    y = np.sin(3 * X[:, 0]) * X[:, 1] + 0.1 * X[:, 2:].sum(axis=1)
    w0 = rng.normal(size=kelvane.num_parameters(layers)) / np.sqrt(layers[1])
    def fit():
        kelvane.fit(layers, X, y, weights=w0, max_iter=3, tol=0, batch_size=None,
                    alpha=1e-3, linear_solver=solver, threads=2)
    out[f"fit {tuple(layers)}, {n} samples, 3 full-batch {solver} iterations"] = best(fit, 2)
out["level"] = kelvane.show_config(mode="dicts")["simd"]["level"] if hasattr(
    kelvane, "show_config") else "native"
print(json.dumps(out))
"""


def python():
    return os.path.join(ROOT, ".venv", "bin", "python")


def sh(*args, **kwargs):
    return subprocess.run(args, check=True, **kwargs)


def build_native(rev):
    """The earlier commit's default build (-march=native), installed into a
    folder of its own."""
    target = os.path.join(WORK, f"native-{rev}")
    if not os.path.exists(os.path.join(target, "kelvane")):
        source = tempfile.mkdtemp(prefix="kelvane-native-")
        archive = subprocess.run(
            ["git", "-C", ROOT, "archive", rev], check=True, capture_output=True
        )
        sh("tar", "-x", "-C", source, input=archive.stdout)
        sh(
            python(),
            "-m",
            "pip",
            "install",
            "-q",
            "--no-deps",
            "--no-build-isolation",
            "--target",
            target,
            source,
        )
        shutil.rmtree(source)
    return target


def install_wheel():
    """The wheel installed into a folder of its own; its size, and the time
    to install it alone and with its dependencies into a fresh venv."""
    wheels = glob.glob(os.path.join(ROOT, "dist", "kelvane-*.whl"))
    if not wheels:
        sh("bash", os.path.join(ROOT, "scripts", "wheel.sh"))
        wheels = glob.glob(os.path.join(ROOT, "dist", "kelvane-*.whl"))
    wheel = wheels[0]
    target = os.path.join(WORK, "wheel")
    shutil.rmtree(target, ignore_errors=True)
    start = time.perf_counter()
    sh(python(), "-m", "pip", "install", "-q", "--no-deps", "--target", target, wheel)
    alone = time.perf_counter() - start
    with tempfile.TemporaryDirectory() as venv:
        sh(sys.executable, "-m", "venv", venv)
        start = time.perf_counter()
        sh(
            os.path.join(venv, "bin", "python"),
            "-m",
            "pip",
            "install",
            "-q",
            "--disable-pip-version-check",
            wheel,
        )
        with_dependencies = time.perf_counter() - start
    facts = {
        "wheel": os.path.basename(wheel),
        "size": os.path.getsize(wheel),
        "install alone": alone,
        "install with dependencies": with_dependencies,
    }
    return target, facts


def run_cases(folder, env=None):
    out = subprocess.run(
        [python(), "-c", CASES, folder],
        check=True,
        capture_output=True,
        text=True,
        cwd=WORK,
        env={**os.environ, **(env or {})},
    )
    return json.loads(out.stdout.strip().splitlines()[-1])


def best_of(runs):
    return {case: min(r[case] for r in runs) for case in runs[0] if case != "level"}


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--native-rev", default="0828fdb", help="commit of the native build")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    os.makedirs(WORK, exist_ok=True)
    native = build_native(args.native_rev)
    wheel, facts = install_wheel()
    builds = {
        "native": (native, None),
        "wheel": (wheel, None),
        "wheel, avx2": (wheel, {"KELVANE_SIMD": "avx2"}),
    }
    runs = {name: [] for name in builds}
    levels = {}
    for _ in range(args.rounds):
        for name, (folder, env) in builds.items():
            result = run_cases(folder, env)
            levels[name] = result["level"]
            runs[name].append(result)
    times = {name: best_of(r) for name, r in runs.items()}
    rows = []
    for case, seconds in times["native"].items():
        wheel_s, avx2_s = times["wheel"][case], times["wheel, avx2"][case]
        rows.append(
            [
                case,
                f"{seconds:.4g}",
                f"{wheel_s:.4g}",
                f"{seconds / wheel_s:.2f}",
                f"{avx2_s:.4g}",
                f"{seconds / avx2_s:.2f}",
            ]
        )
    header = [
        "case",
        "native (s)",
        f"wheel, {levels['wheel']} (s)",
        "wheel speed / native",
        "wheel, avx2 (s)",
        "avx2 speed / native",
    ]
    text = [
        "## The wheel against the -march=native build",
        "",
        f"Run {time.strftime('%Y-%m-%d')} with `python bench/wheel.py` on {cpu()}, "
        f"Python {platform.python_version()}; native build of commit {args.native_rev}; "
        f"best of {args.rounds} alternating interpreter runs per build, 2 threads. "
        "Speed ratios above 1 mean the wheel is faster.",
        "",
        table(header, rows),
        "",
        f"Wheel `{facts['wheel']}`: {facts['size'] / 2**20:.1f} MiB; "
        f"`pip install` of the wheel alone {facts['install alone']:.1f} s, into a fresh "
        f"virtual environment with its dependencies {facts['install with dependencies']:.1f} s "
        "(from pip's cache).",
    ]
    sys.path.insert(0, HERE)
    from common import write_result

    write_result("wheel", "\n".join(text), {"rows": rows, "facts": facts})


def cpu():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return platform.processor()


if __name__ == "__main__":
    main()
