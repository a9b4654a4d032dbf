"""Shared helpers of the benchmarks: timing, machine facts, result files
(see README.md beside this file for the convention)."""

import importlib.metadata
import json
import math
import os
import platform
import statistics
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
RESULTS = os.path.join(HERE, "results")


def median_time(fn, repeats=5, warmup=1):
    """Median wall time of fn() over `repeats` runs, after `warmup` runs."""
    for _ in range(warmup):
        fn()
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def cpu_model():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return platform.processor()


# Distributions whose versions a result records when they are installed
# (read from their metadata, without importing them).
DISTRIBUTIONS = (
    "kelvane",
    "numpy",
    "scipy",
    "scikit-learn",
    "torch",
    "torch-levenberg-marquardt",
    "onnx",
    "onnxruntime",
    "skl2onnx",
    "dask",
    "distributed",
    "pandas",
)


def versions():
    """Python's version and those of the installed distributions above."""
    found = {"python": platform.python_version()}
    for name in DISTRIBUTIONS:
        try:
            found[name] = importlib.metadata.version(name)
        except importlib.metadata.PackageNotFoundError:
            pass
    try:
        found["ceres"] = ceres_version()
    except Exception:
        pass
    return found


def ceres_version():
    from _native_s_gpu_ import ann_train

    _, report = ann_train(
        [1], np.zeros(2), np.zeros(1), np.zeros(1), 0, 1.0, 1, 0, lambda line: None
    )
    line = next(l for l in report.splitlines() if "Solver Summary" in l)
    return line.split("(v ", 1)[1].rstrip()[:-1]


# Paths from the repository's root whose changes can move the figures.
MEASURED = (":/src", ":/python", ":/bench", ":/CMakeLists.txt", ":/pyproject.toml")


def _git(*args):
    try:
        return subprocess.run(
            ["git", *args], cwd=HERE, capture_output=True, text=True, check=True
        ).stdout.strip()
    except Exception:
        return None


def git_commit():
    return _git("rev-parse", "--short", "HEAD") or "unknown"


def machine():
    """What the figures were measured on."""
    with open("/proc/meminfo") as f:
        total = next(int(l.split()[1]) for l in f if l.startswith("MemTotal"))
    os_name = platform.system()
    if os.path.exists("/etc/os-release"):
        with open("/etc/os-release") as f:
            fields = dict(l.rstrip().split("=", 1) for l in f if "=" in l)
        os_name = fields.get("PRETTY_NAME", os_name).strip('"')
    return {
        "cpu": cpu_model(),
        "cores": os.cpu_count(),
        "cores_usable": len(os.sched_getaffinity(0)),
        "memory_gib": round(total / 2**20, 1),
        "os": os_name,
        "kernel": platform.release(),
        "glibc": platform.libc_ver()[1],
    }


def command():
    """The command line that ran this benchmark, as typed from the
    repository's root, with the BENCH_* settings it ran under."""
    script = os.path.relpath(os.path.abspath(sys.argv[0]), os.path.dirname(HERE))
    settings = [f"{k}={v}" for k, v in sorted(os.environ.items()) if k.startswith("BENCH_")]
    return " ".join([*settings, "python", script, *sys.argv[1:]])


def run_metadata():
    """Date, commit, command, machine and versions of this run."""
    # Uncommitted changes to what is measured (the sources, the build, the
    # benchmarks' code) mean the commit alone does not say what ran.
    status = _git("status", "--porcelain", "--untracked-files=no", "--", *MEASURED) or ""
    changed = [l for l in status.splitlines() if l.endswith((".py", ".cc", ".h", ".txt", ".toml"))]
    return {
        "date": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
        "commit": git_commit(),
        "modified": bool(changed),
        "command": command(),
        # Other work on the machine slows every contender: the 1, 5 and
        # 15 minute load averages as the run ends.
        "load_average": [round(v, 1) for v in os.getloadavg()],
        "machine": machine(),
        "versions": versions(),
    }


def cell_value(cell):
    """A table cell as a number where it is one ("1,201", "0.948",
    "3.4e-07"), else the text."""
    try:
        value = float(cell.replace(",", ""))
    except ValueError:
        return cell
    return value if math.isfinite(value) else cell


def markdown_tables(markdown):
    """Every table of a section as {"title", "header", "rows", "values"},
    the title being the heading above it and values the rows with numeric
    cells as numbers."""
    tables, title, lines = [], None, markdown.splitlines()
    i = 0
    while i < len(lines):
        line = lines[i].strip()
        if line.startswith("#"):
            title = line.lstrip("#").strip()
        if line.startswith("|") and i + 1 < len(lines) and lines[i + 1].startswith("|-"):
            header = [c.strip() for c in line.strip("|").split("|")]
            rows, i = [], i + 2
            while i < len(lines) and lines[i].startswith("|"):
                rows.append([c.strip() for c in lines[i].strip().strip("|").split("|")])
                i += 1
            values = [[cell_value(c) for c in row] for row in rows]
            tables.append({"title": title, "header": header, "rows": rows, "values": values})
            continue
        i += 1
    return tables


def write_result(name, markdown, data=None):
    """Writes results/<name>.json: the section as Markdown, its tables, the
    raw measurements in ``data`` (any JSON value), and the run's date,
    commit, command, machine and versions. ``python assemble.py`` turns the
    results into RESULTS.md."""
    result = {
        "name": name,
        "run": run_metadata(),
        "markdown": markdown.rstrip() + "\n",
        "tables": markdown_tables(markdown),
        "data": data,
    }
    save_json(name, result)
    print(markdown)


def save_json(name, result):
    os.makedirs(RESULTS, exist_ok=True)
    path = os.path.join(RESULTS, name + ".json")
    with open(path + ".tmp", "w") as f:
        json.dump(result, f, indent=1, ensure_ascii=False)
        f.write("\n")
    os.replace(path + ".tmp", path)


def table(header, rows):
    out = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    out += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return "\n".join(out)


def num_parameters(layers):
    sizes = list(layers) + [1]
    return sum((a + 1) * b for a, b in zip(sizes, sizes[1:]))


def unpack(layers, weights):
    """The flat vector as (weight matrix, bias) pairs, matrices shaped
    (next, previous) as in the network."""
    sizes = list(layers) + [1]
    out, offset = [], 0
    for a, b in zip(sizes, sizes[1:]):
        bias = weights[offset : offset + b]
        offset += b
        matrix = weights[offset : offset + a * b].reshape(a, b).T
        offset += a * b
        out.append((matrix, bias))
    return out


def numpy_forward(layers, weights, x):
    a = np.asarray(x).reshape(-1, layers[0])
    pairs = unpack(layers, weights)
    for i, (matrix, bias) in enumerate(pairs):
        a = a @ matrix.T + bias
        if i + 1 < len(pairs):
            a = np.tanh(a)
    return a[:, 0]


def run_side(script, pythonpath, args):
    """The JSON a benchmark script prints last when run as its own side
    (``script --inside args``) with this PYTHONPATH (None: the installed
    kelvane), so that two builds are measured in one run."""
    env = dict(os.environ)
    if pythonpath:
        env["PYTHONPATH"] = str(pythonpath)
    else:
        env.pop("PYTHONPATH", None)
    done = subprocess.run(
        [sys.executable, script, "--inside", *args],
        env=env,
        capture_output=True,
        text=True,
        check=True,
    )
    return json.loads(done.stdout.strip().splitlines()[-1])


def build_commit(commit):
    """An earlier commit's package built for PYTHONPATH, into build/before-<commit>
    (kept between runs), for the scripts that compare a build side by side."""
    root = os.path.dirname(HERE)
    source = os.path.join(root, "build", f"before-{commit}-src")
    out = os.path.join(root, "build", f"before-{commit}")
    if not os.path.isdir(os.path.join(out, "kelvane")):
        os.makedirs(source, exist_ok=True)
        archive = subprocess.run(
            ["git", "-C", root, "archive", commit], check=True, capture_output=True
        ).stdout
        subprocess.run(["tar", "-x", "-C", source], input=archive, check=True)
        cmake_dir = subprocess.run(
            [sys.executable, "-m", "pybind11", "--cmakedir"],
            check=True,
            capture_output=True,
            text=True,
        ).stdout.strip()
        subprocess.run(
            ["cmake", "-S", source, "-B", out, "-G", "Ninja"]
            + ["-DCMAKE_BUILD_TYPE=Release", "-DKELVANE_BUILD_PYTHON=ON"]
            + [f"-Dpybind11_DIR={cmake_dir}", f"-DPython_EXECUTABLE={sys.executable}"],
            check=True,
            capture_output=True,
        )
        subprocess.run(["cmake", "--build", out], check=True, capture_output=True)
    return out
