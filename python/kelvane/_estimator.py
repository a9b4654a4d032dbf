"""``MLPRegressor``: the trainers behind scikit-learn's estimator interface."""

from __future__ import annotations

import copy
import json
import os
import time
import warnings
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from numbers import Integral, Real
from types import SimpleNamespace
from typing import Any

import numpy as np
from sklearn.base import BaseEstimator, RegressorMixin, _fit_context
from sklearn.exceptions import ConvergenceWarning
from sklearn.model_selection import train_test_split
from sklearn.utils import check_random_state
from sklearn.utils._param_validation import Interval, StrOptions
from sklearn.utils.validation import (
    _check_sample_weight,
    check_is_fitted,
    column_or_1d,
    validate_data,
)

from kelvane import _core, _layout, _model_file, _moments, _onnx, _params
from kelvane._api import (
    _batch,
    _n_outputs,
    _native_alpha,
    _options,
    _threads,
    fit,
    num_parameters,
    predict,
    step_cost,
)

_FILE_FORMAT = "kelvane.MLPRegressor"
# Version 2 adds the uncertainty (covariance, noise_variance, alpha,
# effective_parameters), version 3 the number of outputs (n_outputs, with a
# noise variance per output); files of versions 1 and 2 (one output) still
# load.
_FILE_VERSION = 3


class MLPRegressor(RegressorMixin, BaseEstimator):
    """Fully connected tanh network regressor trained by Levenberg-Marquardt.

    Follows scikit-learn's ``MLPRegressor`` where the two overlap, so code
    written for it mostly carries over: the same ``fit``/``partial_fit``/
    ``predict``/``score`` methods, the parameter names ``hidden_layer_sizes``,
    ``alpha``, ``batch_size``, ``max_iter``, ``tol``, ``random_state``,
    ``verbose``, ``warm_start``, ``early_stopping``,
    ``validation_fraction`` and ``n_iter_no_change``, the fitted ``coefs_``,
    ``intercepts_``, ``n_iter_``, ``loss_curve_``, ``best_loss_``,
    ``validation_scores_`` and ``best_validation_score_``, and targets of
    one or several outputs. It differs in:

    - training: Levenberg-Marquardt on the normal equations instead of
      adam, sgd or lbfgs (``solver`` is "lm" or "ceres"), with inputs and
      targets standardised internally, several starts (``n_init``) and a
      penalty chosen from the data by default (``alpha="auto"``);
    - activation: tanh only (no relu, logistic or identity);
    - ``tol`` and the losses are measured on standardised targets (see
      ``tol``); no ``learning_rate``, ``momentum``, ``beta_1``/``beta_2``,
      ``epsilon``, ``shuffle``, ``power_t`` or ``max_fun``;
    - extras: robust losses, sample weights, prediction intervals
      (``predict(X, return_std=True)``), a time limit, a per-iteration
      callback, ``save``/``kelvane.load`` and ONNX export.

    Parameters
    ----------
    hidden_layer_sizes : int or tuple of int, default=(10,)
        Units of each hidden tanh layer; ``()`` is a linear model.
    activation : {"tanh"}, default="tanh"
        The only activation these networks have.
    solver : {"lm", "ceres"}, default="lm"
        "lm": kelvane's trainer (``kelvane.fit``). "ceres": Levenberg-
        Marquardt through Ceres Solver (``_native_s_gpu_.ann_train``); it
        supports neither ``alpha``, ``early_stopping``, sample weights nor
        several outputs, ignores ``batch_size`` and ``tol`` (Ceres's own
        tolerances apply), and hands ``callback`` a record with
        ``iteration``, ``start``, ``loss``, ``mse``, ``seconds`` and Ceres's
        progress ``line``.
    alpha : float >= 0 or "auto", default="auto"
        L2 penalty on the connection weights (not the biases) of the network
        on standardised inputs and targets, as scikit-learn's: the objective
        is (sum of losses + alpha * sum of squared weights) / (2 n_samples).
        "auto": chosen from the data, one penalty per input and per layer by
        the evidence framework, and by 3-fold cross-validation on scarce
        data (fewer than 20 samples per weight); see ``kelvane.fit``.
    batch_size : int, "auto" or None, default="auto"
        Samples per mini-batch step; None: full-batch steps. "auto":
        batches of max(2500, number of weights), so full batch up to that
        many samples. After mini-batch passes stall, training goes on with
        full-batch steps.
    max_iter : int >= 1, default=200
        Iterations (full batch) or passes over the data (mini-batch).
    tol : float >= 0, default=1e-4
        Training stops when ``n_iter_no_change`` iterations lowered the
        objective by less than ``tol``, or with early stopping raised the
        validation score by less than ``tol``, as in scikit-learn, but
        measured on standardised targets: the objective is (1 - R²) / 2 on
        the training data (plus the penalty), the validation score R². So
        ``tol`` does not depend on the targets' units, and fits whose error
        heads to zero end too.
    random_state : int, RandomState instance or None, default=None
        Seeds the initial weights, the starts and the validation split.
    verbose : int, default=0
        0: silent; 1: a progress bar (iteration, training MSE, validation
        R²); 2: one line per iteration. Either also says which linear
        solver the steps take and their predicted seconds.
    warm_start : bool, default=False
        ``fit`` starts from the previous fit's weights (the network, inputs
        and outputs must not change), appending to ``loss_curve_``.
    early_stopping : bool, default=False
        Hold out ``validation_fraction`` of the data, keep the weights of
        the best validation score and stop when it has not risen by
        ``tol`` for ``n_iter_no_change`` iterations.
    validation_fraction : float in [0, 1), default=0.1
        The share of the samples held out with ``early_stopping`` (at least
        2 samples).
    n_iter_no_change : int >= 1, default=10
        Iterations (or passes) without enough progress (see ``tol``) after
        which training stops.
    n_init : int >= 1 or "auto", default="auto"
        Independent random starts, trained concurrently; the best wins.
        "auto": four starts screened for a few iterations, then only the
        best trains on (one start for networks large enough for
        matrix-free steps).
    threads : int >= 1 or None, default=None
        Threads in all (None: every CPU this process may use). Results do
        not depend on it.
    loss : {"squared_error", "huber", "soft_l1", "cauchy", "arctan", \
"tukey"}, default="squared_error"
        The loss on each residual. The robust ones (Ceres's definitions)
        grow slower than squares beyond ``loss_scale``, so outliers pull
        less.
    loss_scale : float > 0, default=1.0
        Where a robust loss bends, in the targets' units (ignored by
        "squared_error").
    time_limit : float > 0 or None, default=None
        Seconds of training at most (None: no limit); on time the best
        weights so far are kept.
    callback : callable or None, default=None
        Called with every iteration's ``kelvane.IterationRecord``;
        returning True stops training. Exceptions and Ctrl-C stop training
        and propagate. Not saved by ``save``.
    linear_solver : {"auto", "dense", "cg"}, default="auto"
        How each step's linear system is solved: "dense" (Cholesky on the
        formed normal equations: memory P², time about N·P² + P³ per step
        for P weights and N samples), "cg" (conjugate gradients on products
        with JᵀJ, never forming it: memory N + P, time about 60·N·P per
        step), or "auto": whichever is predicted cheaper
        (``kelvane.step_cost``).

    Attributes
    ----------
    layers_ : list of int
        Inputs, then hidden widths: the layer list ``ann_evaluate`` takes
        (the outputs are implied).
    weights_ : ndarray of float64, shape (n_weights,)
        Flat weights in the system's layout, for raw inputs and targets.
    coefs_ : list of ndarray
        Weight matrices (n_in, n_out) of each layer, as scikit-learn's.
    intercepts_ : list of ndarray
        Bias vectors of each layer, as scikit-learn's.
    n_features_in_ : int
        Number of input features.
    feature_names_in_ : ndarray of str
        Input names, when X was a DataFrame with string column names.
    n_outputs_ : int
        Number of outputs (1 for targets of shape (n_samples,)).
    n_iter_ : int
        Iterations run, over all fits of a warm start (calls of
        ``partial_fit`` count one each).
    loss_curve_ : list of float
        Training objective (half the mean loss on standardised targets,
        with the penalty) after each iteration.
    best_loss_ : float or None
        Lowest of ``loss_curve_`` (None with early stopping).
    validation_scores_ : list of float or None
        R² on the held-out data after each iteration (early stopping; for
        several outputs the variance-weighted R²), else None.
    best_validation_score_ : float or None
        Highest of ``validation_scores_``.
    stop_reason_ : str
        Why the last fit stopped: "max_iter", "tol", "gradient",
        "no_progress", "validation", "time_limit", "callback" (or "loaded").
    alpha_ : float
        The penalty the weights were trained under (the largest chosen with
        ``alpha="auto"``).
    effective_parameters_ : float
        The number of weights the data determine (the evidence framework's
        γ), NaN when not known.
    covariance_ : ndarray of shape (n_weights, n_weights) or None
        The weights' covariance at the optimum, for ``return_std``; None for
        networks of more than 2,000 weights, fits ended by the time limit
        and ``solver="ceres"``.
    noise_variance_ : float or ndarray of shape (n_outputs,)
        The noise variance of the targets (their units squared), per output.

    Examples
    --------
    >>> import numpy as np
    >>> from kelvane import MLPRegressor
    >>> X = np.linspace(-2, 2, 200).reshape(-1, 1)
    >>> model = MLPRegressor((8,), random_state=0).fit(X, np.sin(2 * X).ravel())
    >>> bool(model.score(X, np.sin(2 * X).ravel()) > 0.999)
    True
    """

    _parameter_constraints: dict = {
        **{
            name: _params.sklearn_constraints(c)
            for name, c in _params.TRAINER.items()
            if name != "relative_tol"
        },
        "hidden_layer_sizes": ["array-like", Interval(Integral, 1, None, closed="left")],
        "activation": [StrOptions({"tanh"})],
        "solver": [StrOptions({"lm", "ceres"})],
        # scikit-learn's estimators take at least one iteration.
        "max_iter": [Interval(Integral, 1, None, closed="left")],
        "random_state": ["random_state"],
        "verbose": ["verbose"],
        "warm_start": ["boolean"],
        "early_stopping": ["boolean"],
        "validation_fraction": [Interval(Real, 0, 1, closed="left")],
    }

    def __init__(
        self,
        hidden_layer_sizes: int | Sequence[int] = (10,),
        activation: str = "tanh",
        *,
        solver: str = "lm",
        alpha: float | str = "auto",
        batch_size: int | str | None = "auto",
        max_iter: int = 200,
        tol: float = 1e-4,
        random_state: Any = None,
        verbose: int = 0,
        warm_start: bool = False,
        early_stopping: bool = False,
        validation_fraction: float = 0.1,
        n_iter_no_change: int = 10,
        n_init: int | str = "auto",
        threads: int | None = None,
        loss: str = "squared_error",
        loss_scale: float = 1.0,
        time_limit: float | None = None,
        callback: Callable[[Any], Any] | None = None,
        linear_solver: str = "auto",
    ) -> None:
        self.hidden_layer_sizes = hidden_layer_sizes
        self.activation = activation
        self.solver = solver
        self.alpha = alpha
        self.batch_size = batch_size
        self.max_iter = max_iter
        self.tol = tol
        self.random_state = random_state
        self.verbose = verbose
        self.warm_start = warm_start
        self.early_stopping = early_stopping
        self.validation_fraction = validation_fraction
        self.n_iter_no_change = n_iter_no_change
        self.n_init = n_init
        self.threads = threads
        self.loss = loss
        self.loss_scale = loss_scale
        self.time_limit = time_limit
        self.callback = callback
        self.linear_solver = linear_solver

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.target_tags.single_output = True
        tags.target_tags.multi_output = True
        tags.input_tags.sparse = False
        return tags

    # -- fitting -----------------------------------------------------------

    def _hidden(self) -> list[int]:
        sizes = self.hidden_layer_sizes
        if not hasattr(sizes, "__iter__"):
            sizes = [sizes]
        sizes = list(sizes)
        if any(not isinstance(s, Integral) or s <= 0 for s in sizes):
            raise ValueError(f"hidden_layer_sizes must be > 0, got {self.hidden_layer_sizes}.")
        return [int(s) for s in sizes]

    @_fit_context(prefer_skip_nested_validation=True)
    def fit(self, X, y, sample_weight=None):
        """Fit the network to the data.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Inputs (a NumPy array, a DataFrame, anything scikit-learn's
            validation converts to float64). NaN and infinity are refused.
        y : array-like of shape (n_samples,) or (n_samples, n_outputs)
            Targets. Several columns train one network with one linear
            output per column, sharing the hidden layers; (n_samples, 1)
            is one output (with a ``DataConversionWarning``, as
            scikit-learn gives).
        sample_weight : array-like of shape (n_samples,), default=None
            Non-negative frequency weights: a sample of weight 2 counts
            twice, 0 not at all (None: 1 each).

        Returns
        -------
        self : MLPRegressor
            The fitted estimator. A ``ConvergenceWarning`` says when
            ``max_iter`` ended the fit.
        """
        warm = self.warm_start and hasattr(self, "weights_")
        rng = check_random_state(self.random_state)
        data = self._prepare(X, y, sample_weight, warm, rng)
        layers, initial = self._network(data.num_features, data.num_outputs, warm)
        if self.solver == "ceres" and (
            self.alpha != "auto" and self.alpha > 0 or self.early_stopping or data.num_outputs > 1
        ):
            raise ValueError(
                "solver='ceres' supports neither alpha, early_stopping nor "
                "several outputs; use solver='lm' or set alpha=0 and "
                "early_stopping=False"
            )
        seed = int(rng.randint(np.iinfo(np.int32).max))
        run = self._train(data, layers, initial, seed, rng)
        self._store(
            warm,
            layers,
            run,
            {**data.features, "n_outputs_": data.num_outputs, "_stream_scaling": None},
        )
        _warn_if_scarce(layers, data.num_samples, data.num_outputs)
        return self

    @_fit_context(prefer_skip_nested_validation=True)
    def partial_fit(self, X, y, sample_weight=None):
        """Update the network with one pass over a batch of a stream.

        The first call (on an unfitted estimator) starts from the seeded
        initialisation and fixes the standardisation of inputs and targets
        from its batch; later calls continue from the current weights under
        that same standardisation, as ``warm_start`` continues a fit. Each
        call runs one pass of ``kelvane.fit``'s trainer over the batch
        (``batch_size`` as in ``fit``: the whole batch in one
        Levenberg-Marquardt step up to 2,500 samples, mini-batch steps
        beyond), with ``alpha``, ``loss`` and ``loss_scale`` as in ``fit``;
        ``early_stopping``, ``n_init`` and ``max_iter`` do not apply.
        ``n_iter_`` counts the calls, ``loss_curve_`` gets one value per
        call. Needs ``solver="lm"``.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            The batch's inputs; the number of features is fixed by the first
            call.
        y : array-like of shape (n_samples,) or (n_samples, n_outputs)
            The batch's targets; the number of outputs is fixed by the first
            call.
        sample_weight : array-like of shape (n_samples,), default=None
            Frequency weights of the batch's samples (None: 1 each).

        Returns
        -------
        self : MLPRegressor
        """
        if self.solver != "lm":
            raise ValueError("partial_fit needs solver='lm'")
        first = not hasattr(self, "weights_")
        X, y, features = self._validated(X, y, reset=first)
        if sample_weight is not None:
            sample_weight = _check_sample_weight(sample_weight, X, dtype=np.float64)
        outputs = _n_outputs(y)
        layers, initial = self._network(X.shape[1], outputs, not first)
        scaling = None if first else getattr(self, "_stream_scaling", None)
        if scaling is None:
            _, scaling = _moments.scaling([_moments.moments(X, y, sample_weight)])
        seed = int(check_random_state(self.random_state).randint(np.iinfo(np.int32).max))
        options = _options(
            layers,
            seed=seed,
            n_init=1,
            max_iter=1,
            batch=_batch(self.batch_size, num_parameters(layers, outputs)),
            threads=_threads(self.threads),
            loss=self.loss,
            loss_scale=self.loss_scale,
            tol=self.tol,
            n_iter_no_change=self.n_iter_no_change,
            relative_tol=False,
            alpha=_native_alpha(self.alpha),
            time_limit=self.time_limit,
            linear_solver=self.linear_solver,
            n_outputs=outputs,
        )
        with self._progress(None) as report:
            raw = _core.train(
                options,
                X,
                np.ascontiguousarray(y),
                weights=initial,
                callback=report,
                sample_weights=sample_weight,
                scaling=scaling,
            )
        run = _Run.of(raw, None)
        run.n_iter = 1
        self._store(
            not first,
            layers,
            run,
            {**features, "n_outputs_": outputs, "_stream_scaling": scaling},
            warn=False,
        )
        return self

    def _prepare(self, X, y, sample_weight, warm, rng) -> _Data:
        """The data as the trainer takes it: checked and converted as
        scikit-learn does, and split for early stopping."""
        X, y, features = self._validated(X, y, reset=not warm)
        if sample_weight is not None:
            sample_weight = _check_sample_weight(sample_weight, X, dtype=np.float64)
        validation = None
        if self.early_stopping:
            parts = train_test_split(
                X,
                y,
                *([] if sample_weight is None else [sample_weight]),
                random_state=rng,
                test_size=self.validation_fraction,
            )
            X, X_val, y, y_val = parts[:4]
            if sample_weight is not None:
                sample_weight = parts[4]
            if y_val.shape[0] < 2:
                raise ValueError(
                    "The validation set is too small: increase "
                    "'validation_fraction' or the size of your dataset."
                )
            validation = (X_val, y_val)
        count = len(y) if sample_weight is None else float(np.sum(sample_weight))
        return _Data(X, y, X.shape[1], features, validation, sample_weight, count, _n_outputs(y))

    def _announce(self, layers, num_samples, num_outputs=1):
        """With verbose, which linear solver the steps take and their
        predicted cost."""
        if not self.verbose:
            return
        solver, seconds = step_cost(layers, num_samples, self.threads, num_outputs)
        if self.linear_solver != "auto":
            solver = self.linear_solver
        kind = "dense Cholesky" if solver == "dense" else "matrix-free conjugate gradients"
        print(
            f"kelvane: {num_parameters(layers, num_outputs)} weights, "
            f"{num_samples:g} samples: "
            f"{kind} steps, about {seconds:.2g} s each",
            flush=True,
        )

    def _validated(self, X, y, reset):
        """X and y checked and converted as scikit-learn does, with the
        fitted input attributes this data gives (n_features_in_ and, from a
        DataFrame, feature_names_in_). The estimator itself is not touched:
        fitted attributes change only together, at the end of fit."""
        staged = copy.copy(self)
        X, y = validate_data(
            staged, X, y, reset=reset, dtype=np.float64, y_numeric=True, multi_output=True
        )
        if y.ndim == 2 and y.shape[1] == 1:
            # One output, as scikit-learn's MLPRegressor takes it.
            y = column_or_1d(y, warn=True)
        features = {"n_features_in_": staged.n_features_in_}
        if hasattr(staged, "feature_names_in_"):
            features["feature_names_in_"] = staged.feature_names_in_
        return X, y, features

    def _train(self, data, layers, initial, seed, rng) -> _Run:
        """Trains on prepared data, showing progress."""
        self._announce(layers, data.num_samples, data.num_outputs)
        # Several outputs: their mean variance, so that validation scores
        # are the variance-weighted R².
        variance = (
            float(np.mean(np.var(data.validation[1], axis=0)))
            if data.validation is not None
            else None
        )
        with self._progress(variance) as report:
            if self.solver == "ceres":
                if data.sample_weight is not None:
                    raise ValueError("solver='ceres' does not take sample_weight")
                weights, history, reason = self._fit_ceres(
                    layers, data.X, data.y, initial, seed, report
                )
                return _Run(weights, len(history), history, reason, variance)
            result = fit(
                layers,
                data.X,
                data.y,
                weights=initial,
                random_state=seed,
                max_iter=self.max_iter,
                batch_size=self.batch_size,
                n_init=self.n_init,
                threads=self.threads,
                loss=self.loss,
                loss_scale=self.loss_scale,
                tol=self.tol,
                n_iter_no_change=self.n_iter_no_change,
                relative_tol=False,
                alpha=self.alpha,
                validation_data=data.validation,
                time_limit=self.time_limit,
                callback=report,
                sample_weight=data.sample_weight,
                linear_solver=self.linear_solver,
            )
        return _Run.of(result, variance)

    def _network(self, num_inputs: int, num_outputs: int, warm: bool):
        """The layer list, and the weights a warm start continues from."""
        layers = [num_inputs, *self._hidden()]
        if not warm:
            return layers, None
        if layers != self.layers_:
            raise ValueError(
                f"warm_start continues a network with layers {self.layers_}; "
                f"hidden_layer_sizes now asks for {layers}"
            )
        if num_outputs != self._n_outputs():
            raise ValueError(
                f"warm_start continues a network of {self._n_outputs()} outputs; "
                f"y has {num_outputs}"
            )
        return layers, self.weights_

    def _n_outputs(self) -> int:
        # Models fitted before several outputs existed have one.
        return getattr(self, "n_outputs_", 1)

    def _progress(self, validation_variance):
        """Context giving the per-record callback: progress display, then
        the user's callback (True stops)."""
        return _Progress(self.verbose, self.max_iter, validation_variance, self.callback)

    def _store(self, warm, layers, run, features, warn=True):
        """The fitted attributes of a run (appended to on a warm start)."""
        curve = list(self.loss_curve_) if warm else []
        curve += [float(r.loss) for r in run.history]
        scores = None
        if run.variance is not None:
            scores = list(self.validation_scores_ or []) if warm else []
            scores += [_r2(r.validation_mse, run.variance) for r in run.history]
        n_iter = (self.n_iter_ if warm else 0) + int(run.n_iter)
        uncertainty = {
            "alpha_": float(run.alpha),
            "covariance_": run.covariance,
            "noise_variance_": _per_output(run.noise_variance),
            "effective_parameters_": float(run.effective_parameters),
        }
        self._commit(
            {
                **_fitted(layers, run.weights, n_iter, curve, scores, run.reason, features),
                **uncertainty,
            }
        )
        if warn and run.reason == "max_iter":
            warnings.warn(  # noqa: B028 (scikit-learn's own form)
                f"Levenberg-Marquardt: maximum iterations ({self.max_iter}) "
                "reached and the optimization hasn't converged yet.",
                ConvergenceWarning,
            )

    def _commit(self, fitted: dict) -> None:
        """Replaces every fitted attribute at once (one assignment), so that
        a copy taken meanwhile (a pickle from another thread) sees either
        the old model or the new one."""
        state = {k: v for k, v in vars(self).items() if k != "feature_names_in_"}
        state.update(fitted)
        self.__dict__ = state

    def _fit_ceres(self, layers, X, y, initial, seed, report):
        """Trains through ann_train, one start after another; the best
        training MSE wins."""
        threads = self.threads or max(1, len(os.sched_getaffinity(0)))
        begin = time.monotonic()
        best = None
        starts = 1 if initial is not None or self.n_init == "auto" else self.n_init
        for start in range(starts):
            # The start is the fast trainer's seeded initialisation, in raw
            # units.
            w0 = (
                initial
                if initial is not None
                else fit(
                    layers, X, y, random_state=seed + start, max_iter=0, threads=threads
                ).weights
            )
            weights, history, reason = self._ceres_start(
                layers, X, y, w0, start, threads, begin, report
            )
            mse = float(np.mean((predict(layers, weights, X, threads=threads) - y) ** 2))
            if best is None or mse < best[0]:
                best = (mse, weights, history, reason)
            if reason == "callback":
                break
        # Ceres reports iteration 0 (the start) too.
        _, weights, history, reason = best
        return weights, history[1:], reason

    def _ceres_start(self, layers, X, y, w0, start, threads, begin, report):
        """One ann_train run, its progress lines turned into records."""
        from _native_s_gpu_ import ann_train

        history: list[SimpleNamespace] = []
        stopped: list[str] = []

        def progress(line):
            cost = _ceres_cost(line)
            record = SimpleNamespace(
                iteration=len(history) + 1,
                start=start,
                loss=cost / len(y),
                mse=2.0 * cost / len(y),
                seconds=time.monotonic() - begin,
                validation_mse=float("nan"),
                line=line,
            )
            history.append(record)
            out_of_time = self.time_limit is not None and record.seconds >= self.time_limit
            if report(record) or out_of_time:
                stopped.append("time_limit" if out_of_time else "callback")
                return True
            return None

        # ann_train's loss codes follow the order of the trainer's losses.
        weights, _ = ann_train(
            layers,
            np.ascontiguousarray(w0, dtype=np.float64),
            X,
            y,
            _params.LOSSES.index(self.loss),
            float(self.loss_scale),
            threads,
            int(self.max_iter),
            progress,
        )
        reason = stopped[0] if stopped else ("max_iter" if len(history) > self.max_iter else "tol")
        return weights, history, reason

    # -- prediction --------------------------------------------------------

    def predict(self, X, return_std=False):
        """Network outputs for X.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Inputs; NaN and infinity are refused.
        return_std : bool, default=False
            Also return the standard deviation of a new observation at each
            sample, as ``GaussianProcessRegressor`` gives it: the noise and
            the weights' uncertainty from the curvature at the optimum (the
            delta method). Needs ``covariance_``.

        Returns
        -------
        y_pred : ndarray of shape (n_samples,) or (n_samples, n_outputs)
            The outputs, in the targets' units.
        y_std : ndarray of the same shape
            Only with ``return_std``.
        """
        check_is_fitted(self, "weights_")
        X = validate_data(self, X, reset=False, dtype=np.float64)
        if not return_std:
            return predict(self.layers_, self.weights_, X, threads=self.threads)
        if getattr(self, "covariance_", None) is None:
            raise ValueError(
                "return_std needs the weights' covariance, which this fit did "
                "not compute: it is computed for solver='lm' and networks of at "
                "most 2,000 weights, unless the time limit ended the fit"
            )
        return predict(
            self.layers_,
            self.weights_,
            X,
            threads=self.threads,
            covariance=self.covariance_,
            noise_variance=self.noise_variance_,
        )

    @property
    def coefs_(self) -> list[np.ndarray]:
        """Weight matrices (n_in, n_out) of each layer, as scikit-learn's."""
        return [c for c, _ in self._transitions()]

    @property
    def intercepts_(self) -> list[np.ndarray]:
        """Bias vectors of each layer, as scikit-learn's."""
        return [b for _, b in self._transitions()]

    def _transitions(self):
        check_is_fitted(self, "weights_")
        # Column-major (n_out, n_in) is row-major (n_in, n_out).
        return [
            (self.weights_[t.weights].reshape(t.inputs, t.outputs), self.weights_[t.bias])
            for t in _layout.transitions(self.layers_, self._n_outputs())
        ]

    # -- export, plots, files ----------------------------------------------

    def to_onnx(self, opset: int = 17, dtype=np.float64):
        """The fitted network as an ``onnx.ModelProto``.

        Parameters
        ----------
        opset : int, default=17
            The ONNX operator set of the graph.
        dtype : {np.float64, np.float32}, default=np.float64
            Precision of the input, the weights and the output. float64
            matches ``predict`` to about 1e-12; float32 to about 1e-6
            relative, at half the memory and usually higher speed.

        Returns
        -------
        model : onnx.ModelProto
            Input "X" (N, n_features), output "variable" (N, n_outputs),
            both of ``dtype``; MatMul, Add and Tanh nodes. Needs ``onnx``
            (``pip install kelvane[onnx]``). Inside a scikit-learn
            ``Pipeline``, export the whole pipeline with
            ``skl2onnx.to_onnx(pipeline, X[:1])`` instead: the converter is
            registered with skl2onnx.
        """
        import onnx
        from onnx import helper, numpy_helper

        dtype = _onnx.check_dtype(dtype)
        element = helper.np_dtype_to_tensor_dtype(np.dtype(dtype))
        initializers, nodes = _onnx.network_graph(self._transitions(), dtype, "X", "variable")
        graph = helper.make_graph(
            [helper.make_node(op, inputs, outputs) for op, inputs, outputs in nodes],
            "kelvane_mlp",
            [helper.make_tensor_value_info("X", element, [None, self.layers_[0]])],
            [helper.make_tensor_value_info("variable", element, [None, self._n_outputs()])],
            [numpy_helper.from_array(a, name) for name, a in initializers.items()],
        )
        model = helper.make_model(
            graph, producer_name="kelvane", opset_imports=[helper.make_opsetid("", opset)]
        )
        # An IR version that ONNX Runtime releases of the last years read.
        model.ir_version = min(model.ir_version, 8)
        onnx.checker.check_model(model)
        return model

    def plot_loss_curve(self, ax=None):
        """Plot the training loss (log scale) and, with early stopping, the
        validation R² on a second axis, with a legend of both.

        Parameters
        ----------
        ax : matplotlib Axes or None, default=None
            Where to draw (None: a new figure).

        Returns
        -------
        ax : matplotlib Axes
        """
        check_is_fitted(self, "weights_")
        import matplotlib.pyplot as plt

        if ax is None:
            _, ax = plt.subplots()
        iterations = np.arange(1, len(self.loss_curve_) + 1)
        ax.semilogy(iterations, self.loss_curve_, label="training loss")
        ax.set_xlabel("iteration")
        ax.set_ylabel("loss")
        if self.validation_scores_:
            twin = ax.twinx()
            twin.plot(iterations, self.validation_scores_, color="C1", label="validation R²")
            twin.set_ylabel("validation R²")
            lines = ax.get_lines() + twin.get_lines()
            ax.legend(lines, [line.get_label() for line in lines], loc="center right")
        else:
            ax.legend(loc="upper right")
        ax.set_title(f"{type(self).__name__}{tuple(self.layers_[1:])}")
        return ax

    def save(self, path) -> None:
        """Write the fitted model to a file that ``kelvane.load`` reads.

        Parameters
        ----------
        path : str or path-like
            The file to write (an ``.npz`` archive, no pickle). It is
            written beside ``path`` and renamed over it once complete: a
            file already there survives any failure.

        Notes
        -----
        Arrays: ``format`` (the text "kelvane.MLPRegressor"), ``version``
        (3), ``layers``, ``n_outputs``, ``weights``, ``params`` (the
        parameters as JSON, without ``callback``), ``feature_names`` (may be
        empty), ``n_iter``, ``loss_curve``, ``validation_scores`` (may be
        empty), ``covariance`` (may be empty), ``noise_variance`` (one per
        output), ``alpha``, ``effective_parameters``. The scaling that
        ``partial_fit`` keeps is not saved: a loaded model continues a
        stream under the scaling of its next batch.
        """
        check_is_fitted(self, "weights_")
        params = {
            name: _plain(value)
            for name, value in self.get_params(deep=False).items()
            if name in _saved_params()
        }
        if not isinstance(params.get("random_state"), (int, type(None))):
            params["random_state"] = None  # a generator's state is not kept
        names = getattr(self, "feature_names_in_", None)
        arrays = dict(
            format=np.array(_FILE_FORMAT),
            version=np.array(_FILE_VERSION),
            layers=np.asarray(self.layers_, dtype=np.int64),
            weights=np.asarray(self.weights_, dtype=np.float64),
            params=np.array(json.dumps(params)),
            feature_names=np.asarray(names if names is not None else [], dtype=str),
            n_iter=np.array(self.n_iter_, dtype=np.int64),
            loss_curve=np.asarray(self.loss_curve_, dtype=np.float64),
            validation_scores=np.asarray(self.validation_scores_ or [], dtype=np.float64),
            covariance=np.asarray(_or_empty(getattr(self, "covariance_", None)), dtype=np.float64),
            noise_variance=np.array(getattr(self, "noise_variance_", np.nan)),
            n_outputs=np.array(self._n_outputs(), dtype=np.int64),
            alpha=np.array(getattr(self, "alpha_", np.nan)),
            effective_parameters=np.array(getattr(self, "effective_parameters_", np.nan)),
        )
        _model_file.write(path, arrays)


def _saved_params() -> list[str]:
    """The parameters a file keeps: all but the callback."""
    return [name for name in MLPRegressor._get_param_names() if name != "callback"]


def _plain(value):
    """A parameter value as JSON writes it: NumPy scalars and arrays as
    Python numbers and lists, tuples as lists."""
    if isinstance(value, np.generic):
        return value.item()
    if isinstance(value, (np.ndarray, tuple, list)):
        return [_plain(v) for v in value]
    return value


_MEMBERS = {
    "format",
    "version",
    "layers",
    "weights",
    "params",
    "feature_names",
    "n_iter",
    "loss_curve",
    "validation_scores",
}
_UNCERTAINTY = {"covariance", "noise_variance", "alpha", "effective_parameters"}
_OUTPUTS = {"n_outputs"}


def _or_empty(matrix):
    return np.zeros((0, 0)) if matrix is None else matrix


def load(path) -> MLPRegressor:
    """Read a model written by ``MLPRegressor.save``.

    Parameters
    ----------
    path : str or path-like
        A file written by ``save`` (versions 1 to 3).

    Returns
    -------
    model : MLPRegressor
        The fitted estimator, with ``stop_reason_ == "loaded"``.

    Raises
    ------
    ValueError
        For a file that is not such a model (corrupt, truncated, foreign,
        oversized), naming the file and the reason; nothing in it is
        unpickled or executed, and no member is inflated beyond what the
        model it declares needs.
    """
    with _model_file.Reader(path, _MEMBERS, _UNCERTAINTY | _OUTPUTS) as reader:
        if reader.text("format", 64) != _FILE_FORMAT:
            raise reader.invalid("unknown format")
        version = reader.integer("version")
        if (
            version not in (1, 2, _FILE_VERSION)
            or (version == 1) == reader.has(_UNCERTAINTY)
            or (version == _FILE_VERSION) != reader.has(_OUTPUTS)
        ):
            raise reader.invalid(f"unsupported version {version}")
        layers = [
            int(v)
            for v in reader.member(
                "layers", "iu", 1, _model_file.layers_limit(), lambda s: s[0] >= 1
            )
        ]
        if min(layers) < 1:
            raise reader.invalid(f"bad layers {layers}")
        outputs = reader.integer("n_outputs") if version == _FILE_VERSION else 1
        if not 1 <= outputs < 2**31:
            raise reader.invalid(f"bad n_outputs {outputs}")
        count = num_parameters(layers, outputs)
        weights = _finite_member(reader, "weights", 8 * count, lambda s: s == (count,))
        n_iter = reader.integer("n_iter")
        if n_iter < 0:
            raise reader.invalid(f"bad n_iter {n_iter}")
        curves = [
            reader.member(name, "f", 1, 8 * n_iter) for name in ("loss_curve", "validation_scores")
        ]
        names = reader.member(
            "feature_names",
            "U",
            1,
            _model_file.names_limit(layers[0]),
            lambda s: s[0] in (0, layers[0]),
        )
        uncertainty = _read_uncertainty(reader, count, outputs) if version > 1 else {}
        model = _model_from_params(reader, reader.json("params"), layers)
    features = {"n_features_in_": layers[0], "n_outputs_": outputs}
    if names.size:
        features["feature_names_in_"] = names.astype(object)
    scores = [float(v) for v in curves[1]] if model.early_stopping else None
    model._commit(
        {
            **_fitted(
                layers, weights, n_iter, [float(v) for v in curves[0]], scores, "loaded", features
            ),
            **uncertainty,
        }
    )
    return model


def _finite_member(reader, name, limit, check) -> np.ndarray:
    array = np.ascontiguousarray(reader.member(name, "f", 1, limit, check), dtype=np.float64)
    if not np.isfinite(array).all():
        raise reader.invalid(f"the {name} hold NaN or infinity")
    return array


def _read_uncertainty(reader, count, outputs) -> dict:
    """The fitted uncertainty of a version 2 or 3 file; no covariance is an
    empty one."""
    covariance = reader.member(
        "covariance", "f", 2, 8 * count * count, lambda s: s in ((0, 0), (count, count))
    )
    if covariance.size and not np.isfinite(covariance).all():
        raise reader.invalid("the covariance holds NaN or infinity")
    return {
        "covariance_": np.ascontiguousarray(covariance, dtype=np.float64)
        if covariance.size
        else None,
        "noise_variance_": _per_output(
            reader.member(
                "noise_variance",
                "f",
                0 if outputs == 1 else 1,
                8 * outputs,
                lambda s: outputs == 1 or s == (outputs,),
            )
        ),
        "alpha_": float(reader.member("alpha", "f", 0, 8)),
        "effective_parameters_": float(reader.member("effective_parameters", "f", 0, 8)),
    }


def _model_from_params(reader, params, layers) -> MLPRegressor:
    """The estimator the saved parameters describe, checked as fit checks
    them, and agreeing with the saved layers."""
    if not isinstance(params, dict) or set(params) - set(_saved_params()):
        raise reader.invalid("unknown parameters")
    if isinstance(params.get("hidden_layer_sizes"), list):
        params["hidden_layer_sizes"] = tuple(params["hidden_layer_sizes"])
    try:
        model = MLPRegressor(**params)
        model._validate_params()
        hidden = model._hidden()
    except (TypeError, ValueError) as error:
        raise reader.invalid(f"bad parameters ({error})") from None
    if hidden != layers[1:]:
        raise reader.invalid("the layers disagree with hidden_layer_sizes")
    return model


def _fitted(layers, weights, n_iter, curve, scores, reason, features) -> dict:
    """Every fitted attribute of a model: scores are the validation R² per
    iteration with early stopping, None without."""
    return {
        "layers_": layers,
        "weights_": np.asarray(weights, dtype=np.float64),
        "n_iter_": n_iter,
        "loss_curve_": curve,
        "stop_reason_": reason,
        "validation_scores_": scores,
        "best_validation_score_": None if scores is None else max(scores, default=None),
        "best_loss_": min(curve, default=None) if scores is None else None,
        **features,
    }


@dataclass
class _Data:
    """Training data as an estimator's trainer takes it."""

    X: Any
    y: Any
    num_features: int
    features: dict  # the fitted input attributes it gives
    validation: Any = None
    sample_weight: Any = None
    num_samples: float = 0.0  # their total weight
    num_outputs: int = 1


@dataclass
class _Run:
    """What a trainer returns: the records after the start's."""

    weights: np.ndarray
    n_iter: int
    history: list
    reason: str
    variance: float | None  # of the validation targets, if any
    alpha: float = 0.0
    covariance: np.ndarray | None = None
    noise_variance: Any = float("nan")  # one per output
    effective_parameters: float = float("nan")

    @classmethod
    def of(cls, result, variance) -> _Run:
        """From a FitResult (or the same fields in a dict)."""
        get = result.get if isinstance(result, dict) else (lambda k: getattr(result, k))
        return cls(
            get("weights"),
            get("n_iter"),
            [r for r in get("history") if r.iteration > 0],
            get("reason"),
            variance,
            get("alpha"),
            get("covariance"),
            get("noise_variance"),
            get("effective_parameters"),
        )


def _per_output(values):
    """A float for one output, a float64 array for several."""
    array = np.asarray(values, dtype=np.float64)
    return float(array) if array.ndim == 0 else array


def _warn_if_scarce(layers, num_samples: float, num_outputs: int = 1) -> None:
    count = num_parameters(layers, num_outputs)
    if count > num_samples:
        warnings.warn(
            f"The network has {count} weights for {num_samples:g} samples: the "
            "penalty (alpha='auto') keeps it from fitting noise, but the data "
            "cannot determine all of them; a smaller network may serve as well.",
            UserWarning,
            stacklevel=3,
        )


def _ceres_cost(line: str) -> float:
    """The cost (field "f:") of one of ann_train's progress lines."""
    fields = line.split()
    try:
        return float(fields[fields.index("f:") + 1])
    except (ValueError, IndexError):
        return float("nan")


def _r2(mse: float, variance: float) -> float:
    """R² of predictions with this mean squared error on targets of this
    (population) variance, or equally from the sums of squared residuals and
    deviations; targets without spread score 1 only when hit."""
    if variance > 0:
        return 1.0 - mse / variance
    return float(mse == 0.0)


class _Progress:
    """verbose=1: a tqdm bar; verbose=2: a line per iteration. Entered, it
    gives the trainer's per-record callback, which also calls the user's."""

    def __init__(self, verbose: int, total: int, validation_variance: float | None, callback=None):
        self.verbose = int(verbose)
        self.total = total
        self.variance = validation_variance
        self.callback = callback
        self.bar = None
        self.position = 0

    def __enter__(self):
        if self.verbose == 1:
            from tqdm.auto import tqdm

            self.bar = tqdm(total=self.total, desc="kelvane", unit="it", leave=True)
        return self.report

    def report(self, record) -> bool:
        self.update(record)
        return bool(self.callback(record)) if self.callback else False

    def __exit__(self, *exc):
        if self.bar is not None:
            # Stopped before max_iter: the bar ends full at the last
            # iteration.
            self.bar.total = max(self.position, 1)
            self.bar.close()
        return False

    def update(self, record) -> None:
        if self.verbose <= 0 or record.iteration == 0:
            return
        score = None
        if self.variance is not None:
            score = _r2(record.validation_mse, self.variance)
        if self.bar is not None:
            # Concurrent starts advance together: the bar follows the
            # furthest one.
            if record.iteration > self.position:
                self.bar.update(record.iteration - self.position)
                self.position = record.iteration
            postfix = {"mse": f"{record.mse:.3g}"}
            if score is not None:
                postfix["val_r2"] = f"{score:.4f}"
            self.bar.set_postfix(postfix, refresh=False)
        else:
            line = (
                f"Iteration {record.iteration}, start {record.start}, "
                f"loss = {record.loss:.8g}, mse = {record.mse:.8g}"
            )
            if score is not None:
                line += f", validation score = {score:.6f}"
            print(line, flush=True)


_onnx.register(MLPRegressor)
