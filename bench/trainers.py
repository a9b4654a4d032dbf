"""Training contenders for the benchmarks. Each runs from the same initial
flat weights for at most `budget` seconds of training time and returns a Run:
the curve of (seconds, training MSE) and a predictor for the final weights.
Time spent measuring the MSE of first-order trainers is left off the clock.
"""

import time
from collections.abc import Callable
from dataclasses import dataclass, field

import numpy as np

from common import numpy_forward, unpack


@dataclass
class Run:
    name: str
    curve: list = field(default_factory=list)  # (seconds, training MSE)
    predict: Callable = None
    seconds: float = 0.0
    note: str = ""

    def time_to(self, mse):
        best = np.inf
        for t, value in self.curve:
            best = min(best, value)
            if best <= mse:
                return t
        return None


class StopTraining(Exception):
    pass


def ann(layers, w0, x, y, budget, threads):
    from _native_s_gpu_ import ann_evaluate, ann_train

    run = Run(f"ann_train, {threads} thread{'s' if threads > 1 else ''}")
    start = time.perf_counter()

    def progress(line):
        t = time.perf_counter() - start
        run.curve.append((t, 2 * float(line.split()[2]) / y.size))
        return None if t < budget else True

    weights, report = ann_train(layers, w0, x, y, 0, 1.0, threads, 10**6, progress)
    run.seconds = time.perf_counter() - start
    run.predict = lambda inputs: ann_evaluate(layers, weights, inputs)
    run.note = report.split("Termination:")[1].split("(")[0].strip()
    return run


def jacobian_numpy(layers, w, x):
    """Residual Jacobian of the network in the flat layout, by backprop."""
    pairs = unpack(layers, w)
    x = np.asarray(x).reshape(-1, layers[0])
    acts = [x]
    for i, (matrix, bias) in enumerate(pairs):
        z = acts[-1] @ matrix.T + bias
        acts.append(np.tanh(z) if i + 1 < len(pairs) else z)
    n = x.shape[0]
    blocks = []
    delta = np.ones((n, 1))
    for t in range(len(pairs) - 1, -1, -1):
        rows, cols = pairs[t][0].shape
        weight_block = (acts[t][:, :, None] * delta[:, None, :]).reshape(n, cols * rows)
        blocks.append((delta, weight_block))
        if t > 0:
            delta = (1 - acts[t] ** 2) * (delta @ pairs[t][0])
    return np.hstack([m for pair in reversed(blocks) for m in pair])


def scipy_ls(layers, w0, x, y, budget, method):
    from scipy.optimize import least_squares

    run = Run(f'SciPy least_squares "{method}"')
    start = time.perf_counter()

    def fun(w):
        t = time.perf_counter() - start
        r = numpy_forward(layers, w, x) - y
        run.curve.append((t, float(np.mean(r * r))))
        if t > budget:
            raise StopTraining
        return r

    best = [w0]

    def jac(w):
        best[0] = w
        return jacobian_numpy(layers, w, x)

    try:
        result = least_squares(fun, w0, jac=jac, method=method, max_nfev=10**6)
        best[0] = result.x
        run.note = result.message
    except StopTraining:
        run.note = "time budget"
    run.seconds = time.perf_counter() - start
    weights = best[0]
    run.predict = lambda inputs: numpy_forward(layers, weights, inputs)
    return run


def torch_model(layers, weights, dtype):
    import torch

    modules = []
    pairs = unpack(layers, np.asarray(weights, dtype=np.float64))
    for i, (matrix, bias) in enumerate(pairs):
        linear = torch.nn.Linear(matrix.shape[1], matrix.shape[0])
        linear.weight.data = torch.tensor(np.ascontiguousarray(matrix))
        linear.bias.data = torch.tensor(bias)
        modules.append(linear)
        if i + 1 < len(pairs):
            modules.append(torch.nn.Tanh())
    return torch.nn.Sequential(*modules).to(dtype)


class PausableClock:
    def __init__(self):
        self.total = 0.0
        self.start = time.perf_counter()

    def pause(self):
        self.total += time.perf_counter() - self.start

    def resume(self):
        self.start = time.perf_counter()


def _torch_loop(name, layers, w0, x, y, budget, make_step, batches):
    """Runs epochs of make_step() over the batches until the budget."""
    import torch

    torch.manual_seed(0)
    model = torch_model(layers, w0, torch.float32)
    tx = torch.tensor(x.reshape(len(y), -1), dtype=torch.float32)
    ty = torch.tensor(y.reshape(-1, 1), dtype=torch.float32)
    step = make_step(model)
    run = Run(name)
    clock = PausableClock()
    stop = False
    while not stop and clock.total < budget:
        if batches:
            order = torch.randperm(len(y))
            for i in range(0, len(y), batches):
                index = order[i : i + batches]
                stop = step(tx[index], ty[index]) or stop
        else:
            stop = step(tx, ty)
        clock.pause()
        with torch.no_grad():
            mse = float(torch.mean((model(tx) - ty) ** 2))
        run.curve.append((clock.total, mse))
        clock.resume()
    run.seconds = clock.total
    run.note = "stopped itself" if stop else "time budget"

    def predict(inputs):
        with torch.no_grad():
            t = torch.tensor(inputs.reshape(len(inputs), -1), dtype=torch.float32)
            return model(t)[:, 0].double().numpy()

    run.predict = predict
    return run


def torch_lm(layers, w0, x, y, budget):
    import torch_levenberg_marquardt as tlm

    def make_step(model):
        module = tlm.training.LevenbergMarquardtModule(
            model=model,
            loss_fn=tlm.loss.MSELoss(),
            learning_rate=1.0,
            attempts_per_step=10,
            solve_method="qr",
        )

        def step(xb, yb):
            return bool(module.training_step(xb, yb)[2])

        return step

    return _torch_loop(
        "torch-levenberg-marquardt (batches of 1,000)", layers, w0, x, y, budget, make_step, 1000
    )


def torch_adam(layers, w0, x, y, budget):
    import torch

    def make_step(model):
        optimizer = torch.optim.Adam(model.parameters(), lr=0.01)

        def step(xb, yb):
            optimizer.zero_grad()
            loss = torch.mean((model(xb) - yb) ** 2)
            loss.backward()
            optimizer.step()
            return False

        return step

    return _torch_loop(
        "PyTorch Adam (lr 0.01, batches of 1,000)", layers, w0, x, y, budget, make_step, 1000
    )


def torch_lbfgs(layers, w0, x, y, budget):
    import torch

    def make_step(model):
        optimizer = torch.optim.LBFGS(
            model.parameters(), lr=1.0, max_iter=20, history_size=100, line_search_fn="strong_wolfe"
        )

        def step(xb, yb):
            def closure():
                optimizer.zero_grad()
                loss = torch.mean((model(xb) - yb) ** 2)
                loss.backward()
                return loss

            optimizer.step(closure)
            return False

        return step

    return _torch_loop("PyTorch L-BFGS (full batch)", layers, w0, x, y, budget, make_step, 0)


def sklearn_lbfgs(layers, w0, x, y, budget):
    import warnings

    from sklearn.exceptions import ConvergenceWarning
    from sklearn.neural_network import MLPRegressor

    inputs = x.reshape(len(y), -1)
    model = MLPRegressor(
        hidden_layer_sizes=tuple(layers[1:]),
        activation="tanh",
        solver="lbfgs",
        alpha=0.0,
        max_iter=1,
        tol=0.0,
        warm_start=True,
        random_state=0,
    )
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        model.fit(inputs, y)  # allocates the layers
        pairs = unpack(layers, w0)
        model.coefs_ = [m.T.copy() for m, _ in pairs]
        model.intercepts_ = [b.copy() for _, b in pairs]
        model.max_iter = 50
        run = Run("scikit-learn MLPRegressor (L-BFGS)")
        clock = PausableClock()
        while clock.total < budget:
            model.fit(inputs, y)
            clock.pause()
            run.curve.append((clock.total, float(np.mean((model.predict(inputs) - y) ** 2))))
            clock.resume()
            if model.n_iter_ < model.max_iter:
                run.note = "stopped itself"
                break
    run.seconds = clock.total
    run.note = run.note or "time budget"
    run.predict = lambda inputs_: model.predict(inputs_.reshape(len(inputs_), -1))
    return run


def all_contenders(layers, w0, x, y, budget):
    yield lambda: ann(layers, w0, x, y, budget, 1)
    yield lambda: ann(layers, w0, x, y, budget, 2)
    yield lambda: torch_lm(layers, w0, x, y, budget)
    yield lambda: scipy_ls(layers, w0, x, y, budget, "lm")
    yield lambda: scipy_ls(layers, w0, x, y, budget, "trf")
    yield lambda: torch_adam(layers, w0, x, y, budget)
    yield lambda: torch_lbfgs(layers, w0, x, y, budget)
    yield lambda: sklearn_lbfgs(layers, w0, x, y, budget)
