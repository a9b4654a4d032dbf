#!/usr/bin/env bash
# Runs every benchmark and writes bench/RESULTS.md with the plots beside it.
# Installs what it needs first. Takes about 75 minutes; not part of the
# tests. BENCH_BUDGET (seconds per training contender, default 60) shortens
# the training comparisons.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
venv="${KELVANE_VENV:-$root/.venv}"
export PATH="$venv/bin:$PATH"

# PyTorch's CPU build first (see the machine notes): a plain "torch"
# requirement would fetch a GPU build of several GB.
python -c "import torch" 2>/dev/null ||
  python -m pip install -q --disable-pip-version-check torch==2.13.0
python -m pip install -q --disable-pip-version-check -r "$root/bench/requirements.txt"

echo "== building: extension (native), extension (portable), C++ benchmarks"
python -m pip install -q --disable-pip-version-check --no-build-isolation "$root"
cmake -S "$root" -B "$root/build/bench-portable" -G Ninja -DKELVANE_NATIVE=OFF \
  -DKELVANE_BUILD_PYTHON=ON -Dpybind11_DIR="$(python -m pybind11 --cmakedir)" \
  -DPython_EXECUTABLE="$(command -v python)" >/dev/null
cmake --build "$root/build/bench-portable"
cmake -S "$root" -B "$root/build/bench" -G Ninja -DKELVANE_BUILD_PYTHON=OFF \
  -DKELVANE_BUILD_BENCH=ON >/dev/null
cmake --build "$root/build/bench"

cd "$root/bench"
rm -rf results && mkdir -p results
echo "== fast trainer and fast prediction against the peers"
python fast_trainer.py
echo "== the core's hot paths (--compare DIR: side by side with another build)"
python hot_paths.py
echo "== stop latency and mini-batch step cost"
python stop_latency.py
echo "== the scikit-learn estimator against scikit-learn's MLPRegressor"
python estimator.py
echo "== accuracy with defaults and tuned on the data users bring"
python accuracy.py
echo "== accuracy on real tables shipped in packages (about 3 hours on 2 shared cores)"
python tables.py
echo "== wide networks: matrix-free steps"
python large_networks.py
echo "== several outputs and ONNX in float32"
python multi_output.py
echo "== training on a Dask cluster"
python dask_cluster.py
echo "== evaluation throughput"
python eval_throughput.py --portable-dir "$root/build/bench-portable"
echo "== training: sinc"
python train_sinc.py
echo "== training: friedman1"
python train_friedman.py
echo "== scaling"
python scaling.py
echo "== solver settings and tanh"
python -c "from train_sinc import initial_weights; import numpy as np; \
np.savetxt('results/sinc_w0.txt', initial_weights())"
"$root/build/bench/bench/solver_variants" "${BENCH_BUDGET:-30}" results/sinc_w0.txt \
  > results/solver_variants.table
"$root/build/bench/bench/tanh_throughput" > results/tanh.table
python assemble.py
echo "wrote $root/bench/RESULTS.md"
