"""Evaluation throughput of ann_evaluate against NumPy, PyTorch on the CPU
and ONNX Runtime, on the same networks and weights.

Usage: python eval_throughput.py [--portable-dir DIR] [--tanh BUILD_DIR]
DIR holds a portable build of the module (no -march=native), timed in a
subprocess since both builds share one module name. BUILD_DIR is a CMake
build with -DKELVANE_BUILD_BENCH=ON: its bench/tanh_throughput times the
tanh the double network calls, written to results/tanh_throughput.json.
"""

import argparse
import json
import os
import subprocess
import sys

import numpy as np
from trainers import torch_model

from common import median_time, num_parameters, numpy_forward, table, unpack, write_result

NETWORKS = [[1, 20], [8, 32, 32], [64, 128, 128]]
BATCHES = [1_000, 1_000_000]
DTYPES = [np.float64, np.float32]


def problem(layers, batch, dtype):
    rng = np.random.default_rng(sum(layers) + batch)
    w = rng.normal(0.0, 1.0 / np.sqrt(max(layers)), num_parameters(layers))
    x = rng.normal(size=(batch, layers[0]))
    return w.astype(dtype), x.astype(dtype)


def repeats_for(batch):
    return 5 if batch >= 100_000 else 25


def time_ours(module_dir=None):
    """Seconds per call of ann_evaluate for every case, as a dict."""
    if module_dir:
        sys.path.insert(0, module_dir)
    from _native_s_gpu_ import ann_evaluate

    out = {}
    for layers in NETWORKS:
        for batch in BATCHES:
            for dtype in DTYPES:
                w, x = problem(layers, batch, dtype)
                out[f"{layers}|{batch}|{np.dtype(dtype).name}"] = median_time(
                    lambda: ann_evaluate(layers, w, x), repeats_for(batch)
                )
    return out


def onnx_session(layers, weights, dtype, threads):
    import onnxruntime as ort
    from onnx import TensorProto, helper, numpy_helper

    elem = TensorProto.DOUBLE if dtype == np.float64 else TensorProto.FLOAT
    nodes, inits, name = [], [], "x"
    pairs = unpack(layers, weights.astype(np.float64))
    for i, (matrix, bias) in enumerate(pairs):
        inits.append(numpy_helper.from_array(matrix.T.astype(dtype), f"W{i}"))
        inits.append(numpy_helper.from_array(bias.astype(dtype), f"b{i}"))
        nodes.append(helper.make_node("MatMul", [name, f"W{i}"], [f"m{i}"]))
        nodes.append(helper.make_node("Add", [f"m{i}", f"b{i}"], [f"a{i}"]))
        name = f"a{i}"
        if i + 1 < len(pairs):
            nodes.append(helper.make_node("Tanh", [name], [f"t{i}"]))
            name = f"t{i}"
    graph = helper.make_graph(
        nodes,
        "ann",
        [helper.make_tensor_value_info("x", elem, [None, layers[0]])],
        [helper.make_tensor_value_info(name, elem, [None, 1])],
        inits,
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    options = ort.SessionOptions()
    if threads:
        options.intra_op_num_threads = threads
        options.inter_op_num_threads = 1
    return ort.InferenceSession(
        model.SerializeToString(), options, providers=["CPUExecutionProvider"]
    )


def contenders(layers, w, x, dtype):
    """(name, callable returning outputs) of every available contender."""
    import torch

    yield "NumPy", lambda: numpy_forward(layers, w, x)
    model = torch_model(layers, w, torch.float64 if dtype == np.float64 else torch.float32)
    tx = torch.from_numpy(x)

    def run_torch(threads):
        def run():
            torch.set_num_threads(threads)
            with torch.no_grad():
                return model(tx)[:, 0].numpy()

        return run

    yield "PyTorch, 1 thread", run_torch(1)
    yield f"PyTorch, {os.cpu_count()} threads", run_torch(os.cpu_count())
    try:
        for threads, label in ((1, "1 thread"), (0, "default threads")):
            session = onnx_session(layers, w, dtype, threads)
            yield (f"ONNX Runtime, {label}", lambda s=session: s.run(None, {"x": x})[0][:, 0])
    except Exception as error:  # not every build supports every dtype
        print(f"ONNX Runtime skipped for {np.dtype(dtype).name}: {error}")


def tanh_throughput(build):
    program = os.path.join(build, "bench", "tanh_throughput")
    out = subprocess.run([program], capture_output=True, text=True, check=True).stdout
    text = [
        "## Where double-precision evaluation time goes",
        "",
        "The double network of `ann_evaluate` calls the C library's tanh once per "
        "hidden value; the float network uses Eigen's vectorised tanh.",
        "",
        out.strip(),
    ]
    write_result("tanh_throughput", "\n".join(text))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--portable-dir")
    parser.add_argument("--ours-only", action="store_true")
    parser.add_argument("--tanh", metavar="BUILD_DIR")
    args = parser.parse_args()
    if args.ours_only:
        print(json.dumps(time_ours(args.portable_dir)))
        return
    if args.tanh:
        tanh_throughput(args.tanh)

    import torch
    from _native_s_gpu_ import ann_evaluate

    default_threads = torch.get_num_threads()

    portable = {}
    if args.portable_dir:
        result = subprocess.run(
            [sys.executable, __file__, "--ours-only", "--portable-dir", args.portable_dir],
            capture_output=True,
            text=True,
            check=True,
        )
        portable = json.loads(result.stdout.strip().splitlines()[-1])

    rows = []
    for layers in NETWORKS:
        for batch in BATCHES:
            for dtype in DTYPES:
                name = np.dtype(dtype).name
                w, x = problem(layers, batch, dtype)
                ours = ann_evaluate(layers, w, x)
                reps = repeats_for(batch)
                t_ours = median_time(lambda: ann_evaluate(layers, w, x), reps)
                scale = max(1.0, float(np.abs(ours).max()))
                tol = 1e-9 if dtype == np.float64 else 2e-4
                case = f"{layers}, {batch:,}, {name}"
                rows.append([case, "**ann_evaluate**", f"{batch / t_ours / 1e6:.3f}", "1.00"])
                key = f"{layers}|{batch}|{name}"
                if key in portable:
                    t = portable[key]
                    rows.append(
                        [
                            case,
                            "ann_evaluate, portable build",
                            f"{batch / t / 1e6:.3f}",
                            f"{t_ours / t:.2f}",
                        ]
                    )
                for label, fn in contenders(layers, w, x, dtype):
                    out = np.asarray(fn(), dtype=np.float64)
                    err = float(np.abs(out - ours).max()) / scale
                    if err > tol:
                        raise SystemExit(f"{label} disagrees on {case}: {err}")
                    t = median_time(fn, reps)
                    rows.append([case, label, f"{batch / t / 1e6:.3f}", f"{t_ours / t:.2f}"])
                torch.set_num_threads(default_threads)
                print(rows[-1], flush=True)

    text = [
        "## Evaluation throughput",
        "",
        "Million samples per second (median of 5 timed runs for 10^6 "
        "samples, 25 for 10^3, after one warm-up). *Speed vs ours* is "
        "the contender's throughput divided by ann_evaluate's in the same "
        "row group: below 1 means ann_evaluate is faster. All outputs were "
        "checked against ann_evaluate's before timing (float64 to 1e-9, "
        "float32 to 2e-4 of the output scale).",
        "",
        table(["network, samples, dtype", "contender", "M samples/s", "speed vs ours"], rows),
    ]
    write_result("eval_throughput", "\n".join(text))


if __name__ == "__main__":
    main()
