#!/usr/bin/env bash
# Runs every benchmark, each writing its raw results to bench/results/*.json,
# and then bench/assemble.py, which writes bench/RESULTS.md. Installs the
# pinned benchmark requirements first (bench/requirements.txt). Takes hours
# (tables.py alone about three); not part of the tests. BENCH_BUDGET (seconds per training
# contender) shortens the training comparisons.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
venv="${KELVANE_VENV:-$root/.venv}"
export PATH="$venv/bin:$PATH"

# Pinned, PyTorch's CPU build among them (see the file).
python -m pip install -q --disable-pip-version-check -r "$root/bench/requirements.txt"

echo "== building: extension (every level), extension (baseline level only), C++ benchmarks"
python -m pip install -q --disable-pip-version-check --no-build-isolation "$root"
cmake -S "$root" -B "$root/build/bench-portable" -G Ninja "-DKELVANE_SIMD_LEVELS=baseline" \
  -DKELVANE_BUILD_PYTHON=ON -Dpybind11_DIR="$(python -m pybind11 --cmakedir)" \
  -DPython_EXECUTABLE="$(command -v python)" >/dev/null
cmake --build "$root/build/bench-portable"
cmake -S "$root" -B "$root/build/bench" -G Ninja -DKELVANE_BUILD_PYTHON=OFF \
  -DKELVANE_BUILD_BENCH=ON >/dev/null
cmake --build "$root/build/bench"

cd "$root/bench"
# Each script writes results/<name>.json (see README.md); assemble.py turns
# them into RESULTS.md.
echo "== fast trainer and fast prediction against the peers"
python fast_trainer.py
echo "== the defaults' fixed cost in fit against a single start"
python fixed_cost.py
echo "== the core's hot paths (--compare DIR: side by side with another build)"
python hot_paths.py
echo "== stop latency and mini-batch step cost"
python stop_latency.py
echo "== serving: prediction from one row to a million against ONNX Runtime, NumPy, scikit-learn"
python serving.py
echo "== the scikit-learn estimator against scikit-learn's MLPRegressor"
python estimator.py
echo "== accuracy with defaults and tuned on the data users bring"
python accuracy.py
echo "== accuracy on real tables shipped in packages (about 3 hours on 2 shared cores)"
python tables.py
echo "== where a default fit's time goes, table by table, against boosting and CatBoost"
python phases.py
echo "== streams: partial_fit pass by pass against one full fit"
python stream_passes.py
echo "== robust losses with gross outliers; the cases that once gave wrong models"
python robust_outliers.py
python wrong_models.py
echo "== a default fit on one thread against two"
python cores.py --repeats 3
echo "== sparse input: one-hot rows through their non-zeros"
python sparse_input.py
echo "== intervals: their cost at each width"
python intervals.py
echo "== wide networks: matrix-free steps"
python large_networks.py
echo "== several outputs and ONNX in float32"
python multi_output.py
echo "== training on a Dask cluster"
python dask_cluster.py
echo "== evaluation throughput, and the tanh (C++)"
python eval_throughput.py --portable-dir "$root/build/bench-portable" --tanh "$root/build/bench"
echo "== training: sinc, and the C++ library's solver settings on it"
python train_sinc.py --solver-variants "$root/build/bench"
echo "== training: friedman1"
python train_friedman.py
echo "== scaling"
python scaling.py
python assemble.py
echo "wrote $root/bench/RESULTS.md"
