"""Wide networks: kelvane's defaults (which pick dense or matrix-free steps)
against scikit-learn's MLPRegressor (lbfgs, adam) and PyTorch (Adam,
L-BFGS), and the cost of each path against the number of weights.

Cases: Friedman #1 (2,000 samples, noise 1) with (100,) and (50, 50); a
regression of 2,000 x 200 inputs (a smooth function of 10 of them plus
noise) with (10,) and (50,); 10^5 samples of 20 inputs with (400,) (8,801
weights; kelvane with time_limit=300 there). Each on one 75/25 split: the
held-out R² and fit seconds of every contender; for the peers also the
seconds until their best held-out R² (PyTorch's trajectories are evaluated
every epoch or step); kelvane's total time bounds its time to any R² it ends
above.

P sweep at 2,000 samples of 10 inputs: seconds per step and peak resident
memory of each path (dense while its matrices fit in reason; each case in a
fresh process).

Writes results/large_networks.md. BENCH_BUDGET: seconds per PyTorch run
(default 60).
"""

import json
import os
import subprocess
import sys
import time
import warnings

import kelvane
import numpy as np
from sklearn.datasets import make_friedman1
from sklearn.model_selection import train_test_split
from sklearn.neural_network import MLPRegressor as SkMLP
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

from common import table, write_result

BUDGET = float(os.environ.get("BENCH_BUDGET", 60))


def r2(y, p):
    return 1.0 - np.mean((y - p) ** 2) / np.var(y)


def cases():
    rng = np.random.default_rng(0)
    x200 = rng.normal(size=(2000, 200))
    y200 = (
        np.sin(x200[:, 0]) * x200[:, 1]
        + x200[:, 2:10].sum(axis=1) / 3
        + np.tanh(x200[:, 10] * x200[:, 11])
        + 0.3 * rng.normal(size=2000)
    )
    x20 = rng.uniform(-1, 1, (100_000, 20))
    y20 = (
        np.sin(3 * x20[:, 0]) * x20[:, 1]
        + x20[:, 2] ** 2
        - np.tanh(2 * x20[:, 3] * x20[:, 4])
        + 0.1 * rng.normal(size=100_000)
    )
    f1 = make_friedman1(2000, noise=1.0, random_state=0)
    return [
        ("Friedman #1", (100,), f1),
        ("Friedman #1", (50, 50), f1),
        ("2,000 x 200 inputs", (10,), (x200, y200)),
        ("2,000 x 200 inputs", (50,), (x200, y200)),
        ("10^5 x 20 inputs", (400,), (x20, y20)),
    ]


def torch_trajectory(hidden, Xtr, ytr, Xte, yte, optimizer):
    """(seconds, held-out R²) after each epoch (Adam) or step (L-BFGS)."""
    import torch

    torch.manual_seed(0)
    torch.set_num_threads(os.cpu_count())
    scaler = StandardScaler().fit(Xtr)
    xt = torch.tensor(scaler.transform(Xtr), dtype=torch.float64)
    xe = torch.tensor(scaler.transform(Xte), dtype=torch.float64)
    mean, std = ytr.mean(), ytr.std()
    yt = torch.tensor((ytr - mean) / std, dtype=torch.float64)
    layers, width = [], Xtr.shape[1]
    for h in hidden:
        layers += [torch.nn.Linear(width, h), torch.nn.Tanh()]
        width = h
    model = torch.nn.Sequential(*layers, torch.nn.Linear(width, 1)).double()

    def score():
        with torch.no_grad():
            return r2(yte, model(xe).numpy().ravel() * std + mean)

    out, start = [], time.perf_counter()
    if optimizer == "adam":
        opt = torch.optim.Adam(model.parameters(), lr=1e-3)
        while time.perf_counter() - start < BUDGET:
            for idx in torch.randperm(len(yt)).split(200):
                opt.zero_grad()
                loss = ((model(xt[idx]).ravel() - yt[idx]) ** 2).mean()
                loss.backward()
                opt.step()
            out.append((time.perf_counter() - start, score()))
    else:
        opt = torch.optim.LBFGS(model.parameters(), max_iter=20, line_search_fn="strong_wolfe")

        def closure():
            opt.zero_grad()
            loss = ((model(xt).ravel() - yt) ** 2).mean()
            loss.backward()
            return loss

        while time.perf_counter() - start < BUDGET:
            opt.step(closure)
            out.append((time.perf_counter() - start, score()))
    return out


def peer_rows(hidden, Xtr, ytr, Xte, yte):
    rows = []
    for name, solver in (("sklearn lbfgs", "lbfgs"), ("sklearn adam", "adam")):
        start = time.perf_counter()
        model = make_pipeline(
            StandardScaler(), SkMLP(hidden_layer_sizes=hidden, solver=solver, random_state=0)
        )
        model.fit(Xtr, ytr)
        seconds = time.perf_counter() - start
        score = r2(yte, model.predict(Xte))
        rows.append((name, score, seconds, seconds))
    for name, optimizer in (("torch Adam", "adam"), ("torch L-BFGS", "lbfgs")):
        curve = torch_trajectory(hidden, Xtr, ytr, Xte, yte, optimizer)
        best = max(curve, key=lambda c: c[1])
        rows.append((name, best[1], curve[-1][0], best[0]))
    return rows


def case_rows():
    out = []
    for name, hidden, (X, y) in cases():
        Xtr, Xte, ytr, yte = train_test_split(X, y, test_size=0.25, random_state=0)
        start = time.perf_counter()
        # The largest case gets a time limit, as a user would give it.
        limit = 300.0 if len(ytr) > 10_000 else None
        model = kelvane.MLPRegressor(hidden, random_state=0, time_limit=limit).fit(Xtr, ytr)
        seconds = time.perf_counter() - start
        mine = r2(yte, model.predict(Xte))
        solver, step = kelvane.step_cost([X.shape[1], *hidden], len(ytr))
        peers = peer_rows(hidden, Xtr, ytr, Xte, yte)
        fastest = min(peers, key=lambda p: p[3])
        best = max(peers, key=lambda p: p[1])
        out.append(
            [
                f"{name} {hidden}",
                f"{len(model.weights_):,}",
                solver,
                f"{mine:.3f}",
                f"{seconds:.1f}",
                f"{best[0]} {best[1]:.3f} ({best[3]:.1f} s)",
                f"{fastest[0]} {fastest[1]:.3f} ({fastest[3]:.1f} s)",
                "; ".join(f"{p[0]} {p[1]:.3f}/{p[2]:.1f}s" for p in peers),
            ]
        )
        print(out[-1], flush=True)
    return out


# Peak resident memory from /proc (VmHWM): getrusage's ru_maxrss survives
# exec, so a child would report its parent's peak.
SWEEP = r"""
import json, sys, time, numpy as np, kelvane
hidden, solver = int(sys.argv[1]), sys.argv[2]
rng = np.random.default_rng(0)
x = rng.uniform(-1, 1, (2000, 10)); y = np.sin(3 * x[:, 0]) * x[:, 1] + 0.1 * rng.normal(size=2000)
seen = []
kelvane.fit([10, hidden], x, y, max_iter=3, n_init=1, alpha=1.0, batch_size=None,
            linear_solver=solver, random_state=0, callback=lambda r: seen.append(r.seconds))
print(json.dumps({"step": (seen[-1] - seen[0]) / (len(seen) - 1),
                  "peak": 1024 * int(next(l for l in open("/proc/self/status")
                                          if l.startswith("VmHWM")).split()[1])}))
"""


def sweep_rows():
    rows = []
    for hidden in (10, 100, 400, 1000, 4000, 8000):
        cells = [f"{12 * hidden + 1:,}"]
        for solver in ("dense", "cg"):
            if solver == "dense" and hidden > 1000:
                cells.append("—")
                continue
            out = subprocess.run(
                [sys.executable, "-c", SWEEP, str(hidden), solver],
                capture_output=True,
                text=True,
                timeout=1800,
            )
            got = json.loads(out.stdout.strip().splitlines()[-1])
            cells.append(f"{got['step']:.3f} s, {got['peak'] / 2**20:.0f} MiB")
        cells.append(kelvane.step_cost([10, hidden], 2000)[0])
        rows.append(cells)
        print(cells, flush=True)
    return rows


SWEEP_TITLE = "### Seconds per step and peak resident memory against the weights"


def sweep_section():
    return [
        SWEEP_TITLE,
        "",
        "2,000 samples of 10 inputs, layers (10, h), 2 threads, a fresh process each.",
        "",
        table(["weights", "dense", "matrix-free", "auto picks"], sweep_rows()),
    ]


def main():
    warnings.filterwarnings("ignore")
    if sys.argv[1:] == ["--sweep-only"]:
        # Reruns the sweep alone, keeping the cases of the last full run.
        with open(os.path.join("results", "large_networks.md")) as f:
            kept = f.read().split(SWEEP_TITLE)[0].rstrip("\n").split("\n")
        write_result("large_networks", "\n".join(kept + [""] + sweep_section()))
        return
    text = [
        "## Wide networks: matrix-free steps",
        "",
        "Held-out R² and fit seconds of kelvane's defaults (which pick the path), "
        "against scikit-learn's MLPRegressor (lbfgs, adam; defaults) and PyTorch "
        f"(Adam, lr 1e-3, batches of 200; L-BFGS, strong Wolfe; {BUDGET:.0f} s each). "
        "The peers' columns give their best held-out R² and the seconds until they "
        "first reached it.",
        "",
        table(
            [
                "case",
                "weights",
                "kelvane path",
                "kelvane R²",
                "kelvane s",
                "best peer (s to its best)",
                "fastest peer to its best",
                "every peer: best R² / total s",
            ],
            case_rows(),
        ),
        "",
        *sweep_section(),
    ]
    write_result("large_networks", "\n".join(text))


if __name__ == "__main__":
    main()
