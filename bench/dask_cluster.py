"""Training on a Dask cluster against the single-process fast trainer.

Layers (8, 32) (321 weights), N = 10^6 and 10^7 samples (BENCH_DASK_SIZES),
a few full-batch iterations each:

- seconds per iteration: kelvane.fit in this process (2 threads) against
  DaskMLPRegressor on a LocalCluster of 2 worker processes of 1 thread, on
  the same data (generated on the cluster, gathered for the local run);
- the reduction's overhead per iteration: the same fit on 2 partitions of 1
  sample each, where the work is nothing and only the scheduling, the
  P x P transfers and the sums remain;
- peak resident memory per worker;
- on paper, from these figures, an iteration on 100 machines.

Writes results/dask_cluster.md.
"""

import math
import os
import resource
import time
import warnings

import kelvane
import numpy as np

from common import table, write_result

LAYERS = [8, 32]
SIZES = [int(float(s)) for s in os.environ.get("BENCH_DASK_SIZES", "1e6,1e7").split(",")]
ITERATIONS = 3
warnings.simplefilter("ignore")


def per_iteration(records):
    """Median seconds between consecutive iteration records."""
    times = [r.seconds for r in records]
    return float(np.median(np.diff(times)))


def make_data(n, chunk):
    import dask.array as da

    rs = da.random.RandomState(0)
    X = rs.normal(size=(n, 8), chunks=(chunk, 8))
    y = da.sin(X[:, 0]) * X[:, 1] + 0.5 * X[:, 2] ** 2 - X[:, 3] * X[:, 4]
    return X.astype(np.float64), y


def peak_rss_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def main():
    from distributed import Client, LocalCluster
    from kelvane.dask import DaskMLPRegressor

    rows = []
    notes = {}
    with (
        LocalCluster(
            n_workers=2,
            threads_per_worker=1,
            processes=True,
            dashboard_address=None,
            memory_limit="10GiB",
        ) as cluster,
        Client(cluster) as client,
    ):
        # Overhead: two one-sample partitions.
        import dask.array as da

        tiny_x = da.from_array(np.random.default_rng(1).normal(size=(2, 8)), chunks=(1, 8))
        tiny_y = da.from_array(np.array([0.5, -0.5]), chunks=1)
        records = []
        DaskMLPRegressor(
            tuple(LAYERS[1:]), max_iter=10, tol=0.0, random_state=0, callback=records.append
        ).fit(tiny_x, tiny_y)
        overhead = per_iteration(records[1:])
        notes["overhead"] = overhead

        for n in SIZES:
            chunk = max(n // 8, 1)
            X, y = make_data(n, chunk)
            X, y = client.persist([X, y])
            records = []
            start = time.perf_counter()
            DaskMLPRegressor(
                tuple(LAYERS[1:]),
                max_iter=ITERATIONS,
                tol=0.0,
                random_state=0,
                callback=records.append,
            ).fit(X, y)
            cluster_total = time.perf_counter() - start
            cluster_iteration = per_iteration(records)
            worker_rss = client.run(peak_rss_mib)
            x_local, y_local = (np.asarray(a) for a in client.compute([X, y], sync=True))
            del X, y
            local_records = []
            kelvane.fit(
                LAYERS,
                x_local,
                y_local,
                batch_size=None,
                max_iter=ITERATIONS,
                tol=0.0,
                threads=2,
                random_state=0,
                callback=local_records.append,
            )
            local_iteration = per_iteration(local_records)
            del x_local, y_local
            rows.append(
                [
                    f"{n:.0e}",
                    f"{local_iteration:.2f}",
                    f"{cluster_iteration:.2f}",
                    f"{cluster_iteration / local_iteration:.2f}",
                    f"{cluster_total:.1f}",
                    " / ".join(f"{v:.0f}" for v in worker_rss.values()),
                ]
            )
            notes[n] = (local_iteration, cluster_iteration)
            print(rows[-1], flush=True)

    p = kelvane.num_parameters(LAYERS)
    largest = max(SIZES)
    local_iteration, cluster_iteration = notes[largest]
    # Per sample and worker core, from the cluster run (2 workers of 1 core).
    per_sample = (cluster_iteration - overhead) * 2 / largest
    hops = math.ceil(math.log2(100))
    matrix_bytes = p * p * 8
    transfer = matrix_bytes / (10e9 / 8)  # one P x P matrix over 10 Gbit/s
    paper = []
    for n in (1e8, 1e9):
        compute = per_sample * n / 100
        # Evaluate plus one trial cost per accepted iteration; the trial
        # moves three numbers, not the matrix.
        tree = hops * (transfer + overhead / 2)
        paper.append(
            [
                f"{n:.0e}",
                f"{compute:.2f}",
                f"{tree * 1e3:.0f} ms",
                f"{compute + tree + overhead:.2f}",
            ]
        )

    markdown = "\n".join(
        [
            "## Training on a Dask cluster",
            "",
            f"`bench/dask_cluster.py`: layers (8, 32) ({p} weights), full-batch "
            f"iterations (median of {ITERATIONS}), data generated on the cluster "
            "in 8 row chunks and persisted. kelvane.fit runs in one process on 2 "
            "threads; DaskMLPRegressor on a LocalCluster of 2 worker processes of "
            "1 thread each, on the same machine (2 cores).",
            "",
            table(
                [
                    "samples",
                    "local s/iteration",
                    "cluster s/iteration",
                    "cluster / local",
                    "cluster fit total s",
                    "peak RSS per worker MiB",
                ],
                rows,
            ),
            "",
            f"The reduction's overhead per iteration (the same fit on two "
            f"one-sample partitions: scheduling, the {p}×{p} matrices, the sums, "
            f"the step on the client): {overhead * 1e3:.0f} ms.",
            "",
            "On paper, 100 machines of one core each like these, 10 Gbit/s links: "
            f"{per_sample * 1e6:.2f} µs per sample and iteration per core "
            f"(from the largest run), a binary reduction tree of {hops} levels "
            f"moving {matrix_bytes / 1e6:.2f} MB per level "
            f"({transfer * 1e3:.2f} ms each) plus half the measured overhead "
            "per level for scheduling:",
            "",
            table(["samples", "compute s", "reduction", "s per iteration"], paper),
        ]
    )
    write_result("dask_cluster", markdown)


if __name__ == "__main__":
    main()
