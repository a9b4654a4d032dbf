"""kelvane's functions: ``fit``, ``predict``, ``step_cost`` and
``num_parameters`` (the estimators are in ``kelvane._estimator``)."""

from __future__ import annotations

from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from kelvane import (
    _core,
    _covariance,
    _inputs,
    _layout,
    _params,
    _phases,
    _progress,
    _sparse,
    _train,
    _transform,
)
from kelvane._core import IterationRecord
from kelvane._deadline import Deadline
from kelvane._settings import Settings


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
    covariance : kelvane._covariance.Factor or None
        The weights' covariance at the optimum (for the weights as
        returned), for prediction intervals: ``predict(layers, weights, X,
        covariance=..., noise_variance=...)``. A factor C = S + V diag(s) Vᵀ
        (S sparse, V a few columns), not the P x P matrix, at any number of
        weights; ``covariance.dense()`` forms the matrix (P² memory). None
        for fits stopped by the time limit and curvatures that are not
        finite.
    noise_variance : float or ndarray
        The noise variance at the optimum, in the targets' units squared
        (one per output: an array for several).
    phase_times : dict of str to float
        Seconds of each phase of the fit that ran, as
        ``MLPRegressor.phase_times_`` names them.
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
    covariance: _covariance.Factor | None = field(default=None, repr=False)
    noise_variance: float | np.ndarray = float("nan")
    linear_solver: str = "dense"
    n_outputs: int = 1
    phase_times: dict[str, float] = field(default_factory=dict, repr=False)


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
    _params.check(dict(threads=threads), "step_cost")
    m = _inputs.outputs(n_outputs)
    samples = float(num_samples)
    if not (np.isfinite(samples) and samples >= 0):
        raise ValueError(f"num_samples must be a finite number >= 0, got {num_samples}")
    solver, seconds = _core.step_cost(
        samples, _inputs.allocatable(_inputs.layers(layers), m), _inputs.threads(threads), m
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
    return _layout.count(_inputs.layers(layers), _inputs.outputs(n_outputs))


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
    input_scaling: str = "auto",
) -> FitResult:
    """Fit a network's weights by Levenberg-Marquardt.

    Parameters
    ----------
    layers : sequence of int
        Number of inputs, then hidden widths (the linear outputs are
        implied), as for ``ann_evaluate``.
    inputs : array-like or sparse matrix of shape (n_samples, layers[0])
        1-D for one input. Anything NumPy converts to float64, or a SciPy
        sparse matrix (made dense once checked, see the estimator guide).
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
        where the leader's residuals show little noise (under 1 % of the
        targets' variance), twelve starts are screened for twice as long
        (the four going on), time limit permitting; networks that take
        matrix-free steps take one start. A number never widens.
    threads : int or None, default=None
        Threads in all (None: the CPUs this process may use). The result
        does not depend on it.
    loss : str, default="squared_error"
        "squared_error", or a robust loss on each sample's residual:
        "huber", "soft_l1", "cauchy", "arctan", "tukey" (Ceres's
        definitions). Under ``alpha="auto"`` a robust fit reaching for a
        few outliers (its values at their rows far from those at the rows
        nearby) is trained again under a fixed penalty, and refused with a
        ValueError if it still does.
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
        data (fewer than 15 samples per weight) among the evidence and the
        values 1, 10 and 100 (the fixed values only, for networks of more
        weights than samples or matrix-free steps): on 1,000 samples or
        more (their total weight) by the error on a seeded 20 % of them of
        fits on the rest, run as a warm-started path from whose chosen fit
        the final one goes on over all samples (the candidate of fewest
        determined parameters, the trace of the hat matrix from the
        curvature JᵀJ + penalty, within 0.5 % of the lowest error); below
        that by 5-fold cross-validation. On noise-free data the chosen penalty vanishes.
    validation_data : tuple (inputs, targets[, sample_weight]) or None, default=None
        Samples held out from training (their error weighted by their
        sample weights, as the training error is). Each start then keeps the weights of
        its lowest validation error and stops once ``n_iter_no_change``
        iterations have not lowered it by more than ``tol`` (as above, with
        the validation MSE on standardised targets, 1 - R², standing for the
        objective per sample); the start with the lowest validation error
        wins.
    time_limit : float or None, default=None
        Seconds for the whole call at most (None: no limit), the penalty's
        search included: it takes at most half the time, so that the final
        fit keeps the rest. Where the limit cuts the search, the penalty is
        the best candidate on the folds all candidates completed, or among
        the path's completed fits (the evidence where none was); where it
        cuts the fit, the best weights reached are returned. ``reason`` is
        then "time_limit" and a ``ConvergenceWarning`` names what was cut
        (first saying so where the weights do no better than the targets'
        mean).
    callback : callable or None, default=None
        ``callback(record)`` is called on this thread after every iteration
        (or pass) of the fits that make the model with the attributes of
        an ``IterationRecord`` and ``phase``, the phase of the fit it
        belongs to ("final fit", "committee", "robust refits"; the
        searches' quick fits show on the progress display only); returning
        True stops it and every fit after it.
        Exceptions and Ctrl-C stop training and propagate.
    sample_weight : array-like of shape (n_samples,) or None, default=None
        One non-negative weight per sample (None: all 1); integer weights
        act as repeated samples, 0 as a dropped one (before any split or
        fold). Weights whose total falls below their effective number of
        samples, (Σw)² / Σw² (normalised weights, tiny ones), count as the
        samples they weigh: multiplying them all by a constant changes
        nothing. Larger totals count as that many samples: scale weights
        that only say how much to trust each row to average 1.
    linear_solver : {"auto", "dense", "cg"}, default="auto"
        How each step's linear system is solved: "dense" (Cholesky on the
        formed normal equations: memory P², time about N·m·P² + P³ per step
        for m outputs), "cg" (conjugate gradients on products with JᵀJ,
        never forming it: memory N·m + m·P per thread, time about
        (m + 60)·N·P per step), or "auto": whichever ``step_cost`` predicts
        cheaper.
    input_scaling : {"auto", "gap", "standard"}, default="auto"
        How inputs are scaled for training (the scaling is folded back
        into the weights either way): "standard" divides each by its
        standard deviation; "gap" does so too, but divides an input of
        exactly two values (a one-hot column, an indicator) by the gap
        between them, so that a rare category, whose standard deviation
        is small, is not magnified and its weights are held back by the
        penalty as much as a common one's. "auto" is "gap" here: the
        weights ``fit`` returns are a whole model for raw inputs (as
        ``predict`` and ``ann_evaluate`` take them), so it applies no power
        transform to skewed inputs, which the estimator's "auto" does
        (``MLPRegressor.input_lambdas_``).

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
    mini-batch step, and no start begins after it; a time limit returns the
    best weights reached (the start's, with ``mse`` NaN, if it came before
    the start was evaluated).
    """
    settings = Settings.checked(
        "fit",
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
        input_scaling=input_scaling,
    )
    deadline = Deadline(time_limit)
    # The user's callback hears each record with its phase.
    progress = _progress.Progress(0, max_iter, None, callback)
    if callback is not None:
        settings = settings.replace(callback=progress.report)
    with _phases.recording(progress) as clock:
        with _phases.phase(_phases.INPUTS):
            problem = _train.Problem.of(
                layers, inputs, targets, sample_weight, validation_data, weights
            )
        seed = _inputs.seed(random_state)
        raw = _train.run(_train.plan(settings, problem), problem, seed, deadline=deadline)
        raw["phase_times"] = clock.times()
    return FitResult(**raw)


def predict(
    layers: Sequence[int],
    weights: Any,
    inputs: Any,
    *,
    threads: int | None = None,
    covariance: Any = None,
    noise_variance: float | np.ndarray = 0.0,
    n_outputs: int = 1,
    input_lambdas: Any = None,
) -> Any:
    """Outputs of the network for each sample, on several threads.

    Parameters
    ----------
    layers : sequence of int
        Inputs, then hidden widths.
    weights : array-like
        Flat weights, ``num_parameters(layers, n_outputs)`` of them. float32
        weights evaluate in single precision and return float32; any other
        weights evaluate in float64.
    inputs : array-like or sparse matrix of shape (n_samples, layers[0])
        1-D for one input; NaN or infinity is refused with ``ValueError``.
    threads : int or None, default=None
        Threads in all (None: the CPUs this process may use).
    covariance : Factor, array-like of shape (P, P) or None, default=None
        A fit's ``FitResult.covariance`` (or the matrix it stands for):
        then the answer is (mean, std).
    noise_variance : float or array-like, default=0.0
        One value or one per output, added to the variance.
    n_outputs : int, default=1
        The network's linear outputs (a fit's ``FitResult.n_outputs``);
        weights of another length are refused, naming both counts.
    input_lambdas : array-like of shape (layers[0],) or None, default=None
        A power transform applied to the inputs before the network (an
        estimator's ``input_lambdas_``): input j goes through Yeo-Johnson
        with λ = ``input_lambdas[j]``, or is left as it is where that is
        NaN. None: the inputs as they are. A value the transform cannot
        map to a finite one is refused with ``ValueError``.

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
    if covariance is None and input_lambdas is None:
        fast = _predict_fast(layers, weights, inputs, threads, n_outputs)
        if fast is not None:
            return fast
    _params.check(dict(threads=threads), "predict")
    sizes = _inputs.layers(layers)
    lambdas = _transform.checked(input_lambdas, sizes[0])
    w = np.asarray(weights)
    dtype = np.float32 if w.dtype == np.float32 else np.float64
    w = np.ascontiguousarray(_inputs.float_array("weights", w, dtype).ravel())
    m = _inputs.outputs(n_outputs)
    count = _inputs.allocatable(sizes, m)
    if w.size != count:
        raise ValueError(
            f"weights has {w.size} values, but a network of layers {sizes} and "
            f"{m} output{'s' if m > 1 else ''} has {count} parameters"
        )
    _inputs.finite("weights", w)
    inputs = _sparse.dense("inputs", inputs)
    _inputs.numeric_columns(inputs)
    x = np.asarray(inputs)
    if x.dtype not in (np.float32, np.float64):
        x = _inputs.float_array("inputs", x, dtype)
    x = _inputs.samples("inputs", x, sizes[0], x.dtype)
    if lambdas is not None:
        x = _transform.apply(x, lambdas).astype(x.dtype, copy=False)
    mean = _core.predict(sizes, w, x, _inputs.threads(threads), m)
    if covariance is None:
        return mean
    factor = _covariance.given(covariance, w.size)
    variance = factor.variance(sizes, w, x, _inputs.threads(threads), m)
    noise = _inputs.float_array("noise_variance", noise_variance)
    if noise.size not in (1, m):
        raise ValueError(f"noise_variance must be one value or {m}, got {noise.size}")
    noise = noise.reshape(()) if noise.size == 1 else noise.ravel()
    return mean, np.sqrt(np.maximum(variance, 0.0) + noise)


_FLOATS = (np.dtype(np.float64), np.dtype(np.float32))


def _predict_fast(
    layers: Any, weights: Any, inputs: Any, threads: Any, n_outputs: Any
) -> np.ndarray | None:
    """The outputs when every argument already has the form the native
    core reads, with only the checks it cannot make itself; None where the
    arguments need the full checks (and their errors, in their own words)."""
    if not (
        _native_arrays(weights, inputs)
        and type(layers) in (list, tuple)
        and layers
        and inputs.shape[1] == layers[0]
        and (threads is None or (type(threads) is int and threads >= 1))
    ):
        return None
    try:
        return _core.predict(layers, weights, inputs, threads or 0, n_outputs)
    except _core.NonFiniteInputs:
        raise
    except (TypeError, ValueError, OverflowError, MemoryError):
        return None


def _native_arrays(weights: Any, inputs: Any) -> bool:
    """Whether weights and inputs are arrays the native core reads as they
    are: float32 or float64, weights flat, inputs one row per sample."""
    return (
        type(weights) is np.ndarray
        and type(inputs) is np.ndarray
        and weights.dtype in _FLOATS
        and inputs.dtype in _FLOATS
        and weights.ndim == 1
        and inputs.ndim == 2
    )


def _predict_fitted(estimator: Any, X: Any) -> np.ndarray | None:
    """An estimator's outputs for a float64 array of its fitted width, which
    scikit-learn's checks would pass unchanged; None for anything else,
    which the full checks then take (and refuse in scikit-learn's words:
    non-finite inputs among them)."""
    fitted = estimator.__dict__
    if not (
        type(X) is np.ndarray
        and X.dtype == np.float64
        and X.ndim == 2
        and X.shape[0] > 0
        and "weights_" in fitted
        and "feature_names_in_" not in fitted
        and X.shape[1] == fitted.get("n_features_in_")
    ):
        return None
    lambdas = fitted.get("input_lambdas_")
    try:
        # Non-finite inputs are refused by the full checks, in their words.
        if lambdas is not None:
            X = _transform.apply(X, lambdas)
        return _predict_fast(
            fitted["layers_"], fitted["weights_"], X, estimator.threads, estimator._n_outputs()
        )
    except _core.NonFiniteInputs:
        return None
