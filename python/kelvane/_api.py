from __future__ import annotations

import numbers
import operator
import os
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from kelvane import _alpha, _core, _layout, _params
from kelvane._core import IterationRecord

# Sizes from 2**63 up can never be allocated; they are reported the way a
# failed allocation is.
_SIZE_LIMIT = 2**63


@dataclass
class FitResult:
    """What ``fit`` returns.

    Attributes
    ----------
    weights : ndarray of float64
        The fitted flat weights, for raw inputs and targets.
    layers : list of int
        The layer list (inputs, then hidden widths).
    n_outputs : int
        The number of outputs (target columns).
    n_iter : int
        Iterations (full batch) or passes over the data (mini-batch).
    history : list of IterationRecord
        One record per iteration of the winning start, iteration 0 (the
        initial weights) first.
    message : str
        Why training stopped.
    reason : str
        The same as a short key: "max_iter", "time_limit", "tol",
        "gradient", "no_progress", "callback" or "validation"
        (``_core.STOP_REASONS``).
    mse : float
        Training mean squared error of ``weights`` (over all outputs).
    loss : float
        The objective: half the mean loss, with the penalty.
    best_start : int
        Which of the ``n_init`` starts won.
    validation_mse : float
        Mean squared error of ``weights`` on ``validation_data`` (NaN
        without it).
    alpha : float
        The penalty the weights were trained under (the largest of the
        per-input and per-layer penalties that ``alpha="auto"`` chose).
    effective_parameters : float
        The number of parameters the data determine (γ of the evidence
        framework, biases included), NaN when not known.
    linear_solver : str
        The one that ran: "dense" or "cg".
    covariance : ndarray of shape (P, P) or None
        The weights' covariance at the optimum (for the weights as
        returned), for prediction intervals: ``predict(layers, weights, X,
        covariance=..., noise_variance=...)``. None for networks of more
        than 2,000 weights, fits stopped by the time limit, and curvatures
        that cannot be inverted.
    noise_variance : float or ndarray
        The noise variance at the optimum, in the targets' units squared
        (one per output: an array for several).
    """

    weights: np.ndarray
    layers: list[int]
    n_iter: int
    history: list[IterationRecord] = field(repr=False)
    message: str
    reason: str
    mse: float
    loss: float
    best_start: int
    validation_mse: float = float("nan")
    alpha: float = 0.0
    effective_parameters: float = float("nan")
    covariance: np.ndarray | None = field(default=None, repr=False)
    noise_variance: float | np.ndarray = float("nan")
    linear_solver: str = "dense"
    n_outputs: int = 1


def step_cost(
    layers: Sequence[int], num_samples: float, threads: int | None = None, n_outputs: int = 1
) -> tuple[str, float]:
    """The linear solver ``fit`` would pick, and its cost per iteration.

    Parameters
    ----------
    layers : sequence of int
        Inputs, then hidden widths.
    num_samples : float
        The number of training samples.
    threads : int or None, default=None
        Threads in all (None: every CPU this process may use).
    n_outputs : int, default=1
        Outputs of the network.

    Returns
    -------
    solver : str
        "dense" or "cg".
    seconds : float
        Predicted seconds per iteration: a rough guide, from a cost model
        measured on a 2-core machine.
    """
    m = _outputs(n_outputs)
    solver, seconds = _core.step_cost(
        float(num_samples) * m, _allocatable(_layers(layers), m), _threads(threads)
    )
    return solver, seconds


def num_parameters(layers: Sequence[int], n_outputs: int = 1) -> int:
    """Length of the flat weight vector of a network.

    Parameters
    ----------
    layers : sequence of int
        Inputs, then hidden widths.
    n_outputs : int, default=1
        The number of linear outputs.

    Returns
    -------
    int
        The number of weights and biases.
    """
    return _layout.count(_layers(layers), _outputs(n_outputs))


def _outputs(n_outputs: Any) -> int:
    m = operator.index(n_outputs)
    if m < 1:
        raise ValueError(f"n_outputs must be at least 1, got {m}")
    return m


def _allocatable(sizes: list[int], n_outputs: int = 1) -> int:
    """The weight count of a network that could exist; MemoryError for one
    whose weights no machine can hold."""
    count = num_parameters(sizes, n_outputs)
    if count >= _SIZE_LIMIT:
        raise MemoryError(f"a network of {count} weights (layers {sizes}) cannot be allocated")
    return count


def _layers(layers: Sequence[int]) -> list[int]:
    if isinstance(layers, (str, bytes)):
        raise TypeError("layers must be a sequence of integers")
    if isinstance(layers, np.ndarray):
        layers = layers.ravel().tolist()
    values = [operator.index(v) for v in layers]
    if not values:
        raise ValueError("The layer list is empty: it must give at least the number of inputs")
    for v in values:
        if v < 0:
            raise ValueError(f"layer sizes must not be negative, got {v}")
        if v >= _SIZE_LIMIT:
            raise MemoryError(f"a layer of {v} units cannot be allocated")
    if values[0] == 0:
        raise ValueError("The network needs at least one input")
    return values


def _threads(threads: int | None) -> int:
    """The thread count (checked by the parameter table); None: every CPU
    this process may use."""
    if threads is not None:
        return int(threads)
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except AttributeError:  # pragma: no cover - not on Linux
        return max(1, os.cpu_count() or 1)


def _float_array(name: str, value: Any, dtype=np.float64) -> np.ndarray:
    try:
        array = np.asarray(value, dtype=dtype)
    except (TypeError, ValueError) as error:
        raise ValueError(f"{name} must be numeric: {error}") from None
    return array


def _finite(name: str, array: np.ndarray) -> None:
    if not np.isfinite(array).all():
        raise ValueError(f"{name} contain NaN or infinity")


def _samples(name: str, value: Any, num_inputs: int, dtype=np.float64) -> np.ndarray:
    array = _float_array(name, value, dtype)
    if array.ndim == 1 and num_inputs == 1:
        array = array.reshape(-1, 1)
    if array.ndim != 2 or array.shape[1] != num_inputs:
        raise ValueError(f"{name} must have shape (n_samples, {num_inputs}), got {array.shape}")
    return np.ascontiguousarray(array)


def _seed(random_state: Any) -> int:
    if random_state is None:
        return int(np.random.default_rng().integers(2**63))
    if isinstance(random_state, np.random.Generator):
        return int(random_state.integers(2**63))
    if isinstance(random_state, np.random.RandomState):
        return int(random_state.randint(2**31 - 1))
    if isinstance(random_state, numbers.Integral):
        value = int(random_state)
        if not 0 <= value < 2**64:
            raise ValueError(f"random_state must be in [0, 2**64), got {value}")
        return value
    raise ValueError(
        f"random_state must be None, an int or a NumPy generator, got {random_state!r}"
    )


def _batch(batch_size: int | str | None, count: int) -> int:
    """Rows per mini-batch step; 0 for full batch."""
    if batch_size is None:
        return 0
    if isinstance(batch_size, str):  # "auto"
        return max(2500, count)
    return int(batch_size)


def _options(
    sizes: list[int],
    *,
    seed: int,
    n_init: int | str = 1,
    max_iter: int = 500,
    batch: int = 0,
    threads: int = 1,
    loss: str = "squared_error",
    loss_scale: float = 1.0,
    tol: float = 1e-10,
    n_iter_no_change: int = 5,
    relative_tol: bool = True,
    alpha: float | str = 0.0,
    time_limit: float | None = None,
    linear_solver: str = "auto",
    n_outputs: int = 1,
) -> _core.TrainOptions:
    """The native trainer's settings from checked arguments: the one place
    where Python names meet the trainer's."""
    options = _core.TrainOptions()
    options.layers = sizes
    options.num_outputs = n_outputs
    options.seed = seed
    # "auto": four starts screened for a tenth of the iterations (3 to 10);
    # then only the best trains on.
    if n_init == "auto":
        options.num_starts = 4
        options.screen_iterations = min(max(3, int(max_iter) // 10), 10)
    else:
        options.num_starts = int(n_init)
    options.max_iterations = min(int(max_iter), 2**64 - 1)
    options.batch_size = batch
    options.num_threads = threads
    options.loss = loss
    options.loss_scale = float(loss_scale)
    options.tolerance = float(tol)
    options.tolerance_window = int(n_iter_no_change)
    options.relative_tolerance = bool(relative_tol)
    # "auto": chosen from the data, starting small, so that mini-batch
    # passes (which keep it) are not held back (see TrainLMOptions).
    options.auto_alpha = isinstance(alpha, str)
    options.alpha = 1e-3 if options.auto_alpha else float(alpha)
    options.time_limit = 0.0 if time_limit is None else float(time_limit)
    options.linear_solver = linear_solver
    return options


def _targets(name: str, targets: Any) -> np.ndarray:
    """Targets as the trainer reads them: (n,) for one output ((n, 1)
    included), C-ordered (n, m) for m > 1."""
    y = _float_array(name, targets)
    if y.ndim == 2 and y.shape[1] > 1:
        return np.ascontiguousarray(y)
    if y.ndim > 2:
        raise ValueError(f"{name} must be 1-D or 2-D, got shape {y.shape}")
    return np.ascontiguousarray(y.ravel())


def _n_outputs(y: np.ndarray) -> int:
    return 1 if y.ndim == 1 else y.shape[1]


def _data(inputs: Any, targets: Any, sample_weight: Any, num_inputs: int):
    """inputs, targets and sample weights (or None) as the trainer reads
    them."""
    x = _samples("inputs", inputs, num_inputs)
    y = _targets("targets", targets)
    if x.shape[0] == 0 or y.size == 0:
        raise ValueError("No samples: inputs and targets are empty")
    if len(y) != x.shape[0]:
        raise ValueError(f"inputs hold {x.shape[0]} samples but targets {len(y)} values")
    if sample_weight is None:
        return x, y, None
    sw = np.ascontiguousarray(_float_array("sample_weight", sample_weight).ravel())
    if sw.size != len(y):
        raise ValueError(f"sample_weight has {sw.size} values for {len(y)} samples")
    return x, y, sw


def _native_alpha(alpha: float | str) -> float | str:
    """The trainer's alpha: "auto" (the evidence) or a number."""
    return "auto" if alpha in ("auto", "evidence") else alpha


def _cross_validated_alpha(sizes, x, y, sw, seed, common, time_limit):
    """The penalty for scarce data: K-fold cross-validation among the
    evidence and fixed values (see kelvane._alpha)."""

    def train(xf, yf, swf, alpha, left):
        options = _options(
            sizes, seed=seed, n_init=1, alpha=_native_alpha(alpha), time_limit=left, **common
        )
        return _core.train(options, xf, yf, sample_weights=swf)

    def score(raw, xf, yf, swf):
        m = _n_outputs(yf)
        out = _core.predict(sizes, raw["weights"], xf, common["threads"], m)
        error = ((out - yf) ** 2).reshape(len(yf), m).mean(axis=1)
        return float(np.average(error, weights=swf))

    deadline = None if time_limit is None else time.monotonic() + float(time_limit)
    return _alpha.choose(train, score, x, y, sw, seed, deadline)


def _validation(validation_data: Any, num_inputs: int, n_outputs: int = 1) -> dict[str, np.ndarray]:
    """validation_data as the arrays train takes (none without)."""
    if validation_data is None:
        return {}
    try:
        vx, vy = validation_data
    except (TypeError, ValueError):
        raise ValueError("validation_data must be a pair (inputs, targets)") from None
    vx = _samples("validation inputs", vx, num_inputs)
    vy = _targets("validation targets", vy)
    if vy.size and _n_outputs(vy) != n_outputs:
        raise ValueError(
            f"validation targets have {_n_outputs(vy)} outputs, the training targets {n_outputs}"
        )
    if vy.size == 0 or len(vy) != vx.shape[0]:
        raise ValueError(
            f"validation inputs hold {vx.shape[0]} samples but targets "
            f"{len(vy)} values; both must be non-empty"
        )
    return {"validation_inputs": vx, "validation_targets": vy}


def _initial(weights: Any, count: int) -> np.ndarray | None:
    if weights is None:
        return None
    w = np.ascontiguousarray(_float_array("weights", weights).ravel())
    if w.size != count:
        raise ValueError(f"weights has {w.size} values, the network has {count} parameters")
    return w


def fit(
    layers: Sequence[int],
    inputs: Any,
    targets: Any,
    *,
    weights: Any = None,
    random_state: Any = None,
    max_iter: int = 500,
    batch_size: int | str | None = "auto",
    n_init: int | str = "auto",
    threads: int | None = None,
    loss: str = "squared_error",
    loss_scale: float = 1.0,
    tol: float = 1e-10,
    n_iter_no_change: int = 5,
    relative_tol: bool = True,
    alpha: float | str = "auto",
    validation_data: tuple[Any, Any] | None = None,
    time_limit: float | None = None,
    callback: Callable[[IterationRecord], Any] | None = None,
    sample_weight: Any = None,
    linear_solver: str = "auto",
) -> FitResult:
    """Fit a network's weights by Levenberg-Marquardt.

    Parameters
    ----------
    layers : sequence of int
        Number of inputs, then hidden widths (the linear outputs are
        implied), as for ``ann_evaluate``.
    inputs : array-like of shape (n_samples, layers[0])
        1-D for one input. Anything NumPy converts to float64.
    targets : array-like of shape (n_samples,) or (n_samples, n_outputs)
        Several columns train a network of several linear outputs sharing
        the hidden layers; (n_samples, 1) is one output.
    weights : array-like or None, default=None
        Initial flat weights (a warm start); None: a seeded Nguyen-Widrow
        initialisation from ``random_state``.
    random_state : int, numpy.random.Generator or None, default=None
        Seeds the initialisation, the starts and any held-out split.
    max_iter : int, default=500
        Iterations (full batch) or passes (mini-batch).
    batch_size : int, "auto" or None, default="auto"
        Samples per mini-batch step; None: full-batch steps on all samples.
        Each pass steps through a fresh shuffle in batches; once passes stop
        improving (see ``tol``) training goes on with full-batch steps from
        the best pass. "auto": batches of max(2500, number of weights), so
        full batch up to that many samples.
    n_init : int or "auto", default="auto"
        Independent random starts trained concurrently; the lowest
        objective wins (ignored with ``weights``). "auto": four starts are
        screened for a tenth of ``max_iter`` (3 to 10 iterations), then only
        the best trains on, so a start stuck on a plateau costs little;
        networks that take matrix-free steps take one start.
    threads : int or None, default=None
        Threads in all (None: the CPUs this process may use). The result
        does not depend on it.
    loss : str, default="squared_error"
        "squared_error", or a robust loss on each sample's residual:
        "huber", "soft_l1", "cauchy", "arctan", "tukey" (Ceres's
        definitions).
    loss_scale : float, default=1.0
        Where a robust loss bends, in the targets' units.
    tol : float, default=1e-10
        Stop when ``n_iter_no_change`` iterations lowered the objective by
        less than the fraction ``tol`` of it; with ``relative_tol=False``,
        by less than ``tol`` per sample on standardised targets (where the
        objective is (1 - R²) / 2), which also ends fits whose error heads
        to zero.
    n_iter_no_change : int, default=5
        The window of iterations that ``tol`` looks at.
    relative_tol : bool, default=True
        Whether ``tol`` is relative to the objective.
    alpha : float or "auto", default="auto"
        L2 penalty on the connection weights (not the biases) of the
        network on standardised inputs and targets; the objective is (sum
        of losses + alpha * sum of squared weights) / (2 n_samples).
        "auto": chosen from the data, one penalty per input and per layer
        by the evidence framework (MacKay; Foresee and Hagan), and on scarce
        data (fewer than 20 samples per weight) by 3-fold cross-validation
        among the evidence and the values 1, 10 and 100. On noise-free data
        the chosen penalty vanishes.
    validation_data : tuple (inputs, targets) or None, default=None
        Samples held out from training. Each start then keeps the weights of
        its lowest validation error and stops once ``n_iter_no_change``
        iterations have not lowered it by more than ``tol`` (as above, with
        the validation MSE on standardised targets, 1 - R², standing for the
        objective per sample); the start with the lowest validation error
        wins.
    time_limit : float or None, default=None
        Seconds of training at most.
    callback : callable or None, default=None
        ``callback(record)`` is called on this thread after every iteration
        (or pass) with an ``IterationRecord``; returning True stops.
        Exceptions and Ctrl-C stop training and propagate.
    sample_weight : array-like of shape (n_samples,) or None, default=None
        One non-negative weight per sample (None: all 1); integer weights
        act as repeated samples, 0 as a dropped one.
    linear_solver : {"auto", "dense", "cg"}, default="auto"
        How each step's linear system is solved: "dense" (Cholesky on the
        formed normal equations: memory P², time about N·P² + P³ per step),
        "cg" (conjugate gradients on products with JᵀJ, never forming it:
        memory N + P, time about 60·N·P per step), or "auto": whichever
        ``step_cost`` predicts cheaper.

    Returns
    -------
    FitResult
        The weights for raw inputs and targets, the history and why
        training stopped.

    Raises
    ------
    ValueError
        For a bad argument (in scikit-learn's words for the parameters),
        NaN or infinity in the data, and a fit whose weights or error come
        out non-finite.
    MemoryError
        For a network or normal equations that cannot be allocated.

    Notes
    -----
    Inputs and targets are standardised internally and the scaling folded
    back, so ``predict(layers, result.weights, inputs)`` and
    ``ann_evaluate(layers, result.weights, inputs)`` give the fitted
    outputs. An input without spread (constant, or varying only in its last
    digits) carries no information: its weights are zero, so the outputs do
    not depend on it.

    The arrays are read in place while training runs (nothing is copied):
    they must not change until ``fit`` returns. A stop (``time_limit``, the
    callback, Ctrl-C) takes effect within one block of samples or one
    mini-batch step; a time limit returns the best weights reached (the
    start's, with ``mse`` NaN, if it came before the start was evaluated).
    """
    _params.check(
        dict(
            max_iter=max_iter,
            batch_size=batch_size,
            n_init=n_init,
            threads=threads,
            loss=loss,
            loss_scale=loss_scale,
            tol=tol,
            n_iter_no_change=n_iter_no_change,
            relative_tol=relative_tol,
            alpha=alpha,
            time_limit=time_limit,
            callback=callback,
            linear_solver=linear_solver,
        ),
        "fit",
    )
    sizes = _layers(layers)
    x, y, sw = _data(inputs, targets, sample_weight, sizes[0])
    m = _n_outputs(y)
    count = _allocatable(sizes, m)
    seed = _seed(random_state)
    common = dict(
        max_iter=max_iter,
        batch=_batch(batch_size, count),
        threads=_threads(threads),
        loss=loss,
        loss_scale=loss_scale,
        tol=tol,
        n_iter_no_change=n_iter_no_change,
        relative_tol=relative_tol,
        linear_solver=linear_solver,
        n_outputs=m,
    )
    w0 = _initial(weights, count)
    held = _validation(validation_data, sizes[0], m)
    n = len(y) if sw is None else float(sw.sum())
    solver, seconds = _core.step_cost(n * m, count, common["threads"])
    if linear_solver != "auto":
        solver = linear_solver
    if alpha == "auto" and w0 is None and not held:
        if solver == "cg" and _alpha.can_hold_out(len(y)):
            x, y, sw, held = _alpha.held_out(x, y, sw, seed, sizes[0])
            alpha = _alpha.HELD_OUT_ALPHA
        elif loss == "squared_error" and _alpha.scarce(n, count) and _alpha.affordable(seconds):
            alpha = _cross_validated_alpha(sizes, x, y, sw, seed, common, time_limit)
    # NaN and infinity in inputs, targets and weights are refused by the
    # native trainer, which names the sample.
    # Networks large enough for matrix-free steps take one start: each is
    # as costly as a whole small fit.
    if n_init == "auto" and solver == "cg":
        n_init = 1
    options = _options(
        sizes, seed=seed, n_init=n_init, alpha=_native_alpha(alpha), time_limit=time_limit, **common
    )
    raw = _core.train(options, x, y, weights=w0, callback=callback, sample_weights=sw, **held)
    return FitResult(layers=sizes, **raw)


def predict(
    layers: Sequence[int],
    weights: Any,
    inputs: Any,
    *,
    threads: int | None = None,
    covariance: Any = None,
    noise_variance: float | np.ndarray = 0.0,
):
    """Outputs of the network for each sample, on several threads.

    Parameters
    ----------
    layers : sequence of int
        Inputs, then hidden widths.
    weights : array-like
        Flat weights. float32 weights evaluate in single precision and
        return float32; any other weights evaluate in float64. The number
        of outputs follows from their length.
    inputs : array-like of shape (n_samples, layers[0])
        1-D for one input; NaN or infinity is refused with ``ValueError``.
    threads : int or None, default=None
        Threads in all (None: the CPUs this process may use).
    covariance : array-like of shape (P, P) or None, default=None
        A fit's ``FitResult.covariance``: then the answer is (mean, std).
    noise_variance : float or array-like, default=0.0
        One value or one per output, added to the variance.

    Returns
    -------
    mean : ndarray of shape (n_samples,) or (n_samples, n_outputs)
        The outputs.
    std : ndarray of the same shape
        Only with ``covariance``: the standard deviation of a new
        observation at each sample, sqrt(gᵀ C g + noise_variance), g the
        output's gradient with respect to the weights (the delta method), in
        float64.
    """
    _params.check(dict(threads=threads), "predict")
    sizes = _layers(layers)
    w = np.asarray(weights)
    dtype = np.float32 if w.dtype == np.float32 else np.float64
    w = np.ascontiguousarray(_float_array("weights", w, dtype).ravel())
    single = _allocatable(sizes)
    m = _layout.outputs(sizes, w.size)
    if m == 0:
        raise ValueError(
            f"weights has {w.size} values, the network has {single} parameters "
            f"(plus {sizes[-1] + 1} per further output)"
        )
    _finite("weights", w)
    x = np.asarray(inputs)
    if x.dtype not in (np.float32, np.float64):
        x = _float_array("inputs", x, dtype)
    x = _samples("inputs", x, sizes[0], x.dtype)
    mean = _core.predict(sizes, w, x, _threads(threads), m)
    if covariance is None:
        return mean
    c = np.ascontiguousarray(_float_array("covariance", covariance))
    if c.shape != (w.size, w.size):
        raise ValueError(f"covariance must have shape ({w.size}, {w.size}), got {c.shape}")
    variance = _core.predict_variance(
        sizes,
        np.ascontiguousarray(w, dtype=np.float64),
        np.ascontiguousarray(x, dtype=np.float64),
        c,
        _threads(threads),
        m,
    )
    noise = _float_array("noise_variance", noise_variance)
    if noise.size not in (1, m):
        raise ValueError(f"noise_variance must be one value or {m}, got {noise.size}")
    noise = noise.reshape(()) if noise.size == 1 else noise.ravel()
    return mean, np.sqrt(np.maximum(variance, 0.0) + noise)
