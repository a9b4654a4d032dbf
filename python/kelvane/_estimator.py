"""``MLPRegressor``: the trainers behind scikit-learn's estimator interface."""

from __future__ import annotations

import warnings
from collections.abc import Callable, Sequence
from typing import Any

import numpy as np
from sklearn.base import BaseEstimator, RegressorMixin, _fit_context
from sklearn.exceptions import ConvergenceWarning
from sklearn.utils import check_random_state
from sklearn.utils.validation import _check_sample_weight, check_is_fitted

from kelvane import (
    _export,
    _layout,
    _moments,
    _onnx,
    _params,
    _phases,
    _prequential,
    _progress,
    _state,
    _stream,
    _train,
    _width,
)
from kelvane._api import _predict_fitted, predict
from kelvane._deadline import Deadline
from kelvane._inputs import n_outputs as _n_outputs
from kelvane._settings import Settings


class MLPRegressor(_export.Export, RegressorMixin, BaseEstimator):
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
      targets standardised internally (skewed inputs power-transformed),
      several starts (``n_init``) and a penalty chosen from the data by
      default (``alpha="auto"``);
    - activation: tanh only (no relu, logistic or identity);
    - ``tol`` and the losses are measured on standardised targets (see
      ``tol``); no ``learning_rate``, ``momentum``, ``beta_1``/``beta_2``,
      ``epsilon``, ``shuffle``, ``power_t`` or ``max_fun``;
    - extras: robust losses, sample weights, prediction intervals
      (``predict(X, return_std=True)``), a time limit, a per-iteration
      callback, ``save``/``kelvane.load`` and ONNX export.

    Parameters
    ----------
    hidden_layer_sizes : int, tuple of int or "auto", default=(10,)
        Units of each hidden tanh layer; ``()`` is a linear model. "auto":
        one layer of 3, 10 or 25 units, scored by quick fits (one start, at
        most 50 iterations) under the penalty each width's own fit would
        choose, on held-out rows (5 folds up to 2,000 rows, a 20 % split
        beyond); (10,) stays unless another's error is lower by over 2 %
        (``hidden_layer_sizes_``, ``width_scores_``). ``partial_fit`` and
        warm starts keep (10,) or the width chosen before.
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
        the evidence framework; on scarce data (fewer than 15 samples per
        weight) among it and 1, 10, 100 (fixed values only where weights
        outnumber samples): from 1,000 samples on by the held-out error of
        a warm-started path of fits on 80 % of them, below that by 5-fold
        cross-validation; see ``kelvane.fit``.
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
        0: silent; 1: a progress bar per phase of the fit (named as in
        ``phase_times_``: iterations of the most it can take, training
        MSE, validation R²); 2: one line per iteration, naming its phase.
        Either also says which linear solver the steps take and their
        predicted seconds.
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
        Independent random starts (at most 10,000), trained concurrently; the best wins.
        "auto": one start; where its fit leaves much of the error to the
        weights' uncertainty, up to three more (each where it is expected
        to add 0.001 of R²), trained to their ends; ``coefs_`` then holds
        their committee: the starts' hidden units side by side, their mean
        as output (``layers_`` has that many times the hidden units;
        ``hidden_layer_sizes`` stays as given). With a robust loss: four
        starts screened for a few iterations, the best trains on.
    threads : int >= 1 or None, default=None
        Threads in all. None: joblib's ``parallel_config(n_jobs=...)`` or
        threadpoolctl's ``threadpool_limits`` where one is in force, else
        every CPU this process may use. A search's fits of few rows run
        side by side, one thread each. Results do not depend on it.
    loss : {"squared_error", "huber", "soft_l1", "cauchy", "arctan", \
"tukey"}, default="squared_error"
        The loss on each residual; the robust ones (Ceres's) grow slower than
        squares beyond ``loss_scale``. Under ``alpha="auto"`` a fit reaching for
        a few outliers is retrained under a fixed penalty, else refused (ValueError).
    loss_scale : float > 0, default=1.0
        Where a robust loss bends, in the targets' units (ignored by
        "squared_error").
    time_limit : float > 0 or None, default=None
        Seconds for the whole ``fit`` at most (None: no limit): the width
        and penalty searches, the starts, the final fit and a committee's
        members share one deadline; a search takes at most a share of the
        time left (0.3 for the widths, 0.5 for the penalty's folds), so the
        final fit keeps the rest. Where the deadline cuts a phase, the fit
        keeps what that phase finished: the best penalty on the folds every
        candidate completed (the evidence where none), the best width
        scored on every split (else (10,)), the members trained to their
        end, and the best weights reached; ``stop_reason_`` is then
        "time_limit" and a ``ConvergenceWarning`` names each cut phase. A
        cut fit that does no better than predicting the targets' mean is
        refused (ValueError: allow more time). Held within one step (or Ceres iteration) plus the
        bookkeeping after it. See the guide's "Stops".
    callback : callable or None, default=None
        Called with every iteration's record of the fits that make the
        model: the attributes of a ``kelvane.IterationRecord`` and
        ``phase`` (as named in ``phase_times_``; the searches' quick fits
        show on the progress display only). Returning True stops training
        and every fit after it; no member it stopped joins a committee.
        Exceptions and Ctrl-C stop training and propagate. Not saved by
        ``save``.
    linear_solver : {"auto", "dense", "cg"}, default="auto"
        How each step's linear system is solved: "dense" (Cholesky on the
        formed normal equations: memory P², time about N·m·P² + P³ per
        step for P weights, N samples and m outputs), "cg" (conjugate
        gradients on products with JᵀJ, never forming it: memory N·m + m·P
        per thread, time about (m + 60)·N·P per step), or "auto": whichever
        is predicted cheaper
        (``kelvane.step_cost``).
    input_scaling : {"auto", "gap", "standard"}, default="auto"
        How ``fit`` scales inputs for training (folded into the weights).
        "standard": each by its standard deviation; "gap" too, but an input
        of exactly two values (one-hot, indicator) by the gap between them,
        so that a rare category is not magnified; "auto": "gap" after a
        Yeo-Johnson transform of each skewed input (non-negative, over two
        values, skewness above 1), its λ fitted by maximum likelihood as
        scikit-learn's ``PowerTransformer`` fits it (weighted), within
        [0, 1] (``input_lambdas_``). The transform is part of the model:
        ``predict``, ``save`` and ONNX export apply it to raw inputs
        (values below the fitted range take its branch for negative ones; a
        value it would map to infinity is refused); ``coefs_`` act on the
        transformed inputs. Warm starts and ``partial_fit`` keep the fit's
        transform; a stream begun by ``partial_fit``, ``DaskMLPRegressor``
        and ``solver="ceres"`` scale as "standard" (see the guide).

    Attributes
    ----------
    layers_ : list of int
        Inputs, then hidden widths: the layer list ``ann_evaluate`` takes
        (the outputs are implied).
    hidden_layer_sizes_ : tuple of int
        The hidden widths trained (of one member of a committee).
    width_scores_ : dict
        With ``hidden_layer_sizes="auto"``: each width tried and its
        held-out error relative to the lowest (not saved by ``save``).
    phase_times_ : dict of str to float
        Seconds of each phase of the last ``fit`` that ran, in order:
        "inputs" (checks, transforms), "width search", "penalty search",
        "final fit" (its starts), "intervals" (the trainer's work after
        its last step, the covariance's mostly), "committee", "robust
        refits", "other" (the rest); each second counts once, so they sum
        to the fit's time (not saved by ``save``).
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
    covariance_ : kelvane._covariance.Factor or None
        The weights' covariance at the optimum, for ``return_std``, as a
        factor S + V diag(s) Vᵀ (S sparse, V a few columns; ``.dense()``
        forms the symmetric positive semi-definite matrix; directions the
        data leave undetermined carry none, see the intervals guide); None
        for networks of more than 20,000 weights, fits ended by the time
        limit and ``solver="ceres"``.
    noise_variance_ : float or ndarray of shape (n_outputs,)
        The noise variance of the targets (their units squared), per output.
    input_lambdas_ : ndarray of shape (n_features,) or None
        The inputs' power transform (``input_scaling="auto"``): input j
        goes through Yeo-Johnson with λ = ``input_lambdas_[j]`` before the
        network, or as it is where that is NaN; None where no input is
        transformed. ``kelvane.predict(layers_, weights_, X,
        input_lambdas=input_lambdas_)`` predicts as ``predict``.

    Examples
    --------
    >>> import numpy as np
    >>> from kelvane import MLPRegressor
    >>> X = np.linspace(-2, 2, 200).reshape(-1, 1)
    >>> model = MLPRegressor((8,), random_state=0).fit(X, np.sin(2 * X).ravel())
    >>> bool(model.score(X, np.sin(2 * X).ravel()) > 0.999)
    True
    """

    _parameter_constraints: dict[str, Any] = _params.estimator_constraints()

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
        input_scaling: str = "auto",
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
        self.input_scaling = input_scaling

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        tags.target_tags.single_output = True
        tags.target_tags.multi_output = True
        tags.input_tags.sparse = True
        return tags

    # -- fitting -----------------------------------------------------------

    def _hidden(self) -> list[int]:
        return _width.hidden(self.hidden_layer_sizes)

    @_fit_context(prefer_skip_nested_validation=True)
    def fit(self, X: Any, y: Any, sample_weight: Any = None) -> MLPRegressor:
        """Fit the network to the data.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)
            Inputs (a NumPy array, a DataFrame, anything scikit-learn's
            validation converts to float64, SciPy's sparse matrices and
            pandas' sparse frames). NaN and infinity are refused.
        y : array-like of shape (n_samples,) or (n_samples, n_outputs)
            Targets. Several columns train one network with one linear
            output per column, sharing the hidden layers; (n_samples, 1)
            is one output (with a ``DataConversionWarning``, as
            scikit-learn gives).
        sample_weight : array-like of shape (n_samples,), default=None
            Non-negative frequency weights: a sample of weight 2 counts
            twice, 0 not at all (None: 1 each). Scale weights that only
            say how much to trust each row to average 1 (``w / w.mean()``):
            large ones count as that many samples.

        Returns
        -------
        self : MLPRegressor
            The fitted estimator. A ``ConvergenceWarning`` says when
            ``max_iter`` ended the fit, or ``time_limit`` cut any of it.
        """
        deadline = Deadline(self.time_limit, refuse_useless=True)
        warm = self.warm_start and hasattr(self, "weights_")
        rng = check_random_state(self.random_state)
        progress = self._progress(None)
        with _phases.recording(progress) as clock:
            with _phases.phase(_phases.INPUTS):
                data = self._prepare(X, y, sample_weight, warm, rng)
            settings = self._settings()
            settings.require(
                self.solver, num_outputs=data.num_outputs, early_stopping=self.early_stopping
            )
            seed = int(rng.randint(np.iinfo(np.int32).max))
            layers, initial, chosen = _width.network(self, data, warm, seed, settings, deadline)
            run = self._train(settings, data, layers, initial, seed, rng, deadline, progress)
            # A stream that follows continues under the scaling of this
            # fit's data (and of every batch it then adds).
            stream = run.moments
            if stream is None:
                stream = _moments.moments(data.X, data.y, _moments.frequencies(data.sample_weight))
            features = {**data.features, **chosen, "n_outputs_": data.num_outputs}
            fitted = {**features, "_stream_moments": stream, "_stream_memory": None}
            fitted["phase_times_"] = clock.times()
        self._store(warm, run.layers or layers, run, fitted)
        _state.warn_if_scarce(layers, data.num_samples, data.num_outputs)
        return self

    @_fit_context(prefer_skip_nested_validation=True)
    def partial_fit(self, X: Any, y: Any, sample_weight: Any = None) -> MLPRegressor:
        """Update the network with one pass over a batch of a stream.

        The first call (on an unfitted estimator) starts from the seeded
        initialisation; later calls continue from the current weights, as
        ``warm_start`` continues a fit. Inputs and targets are standardised
        by the moments of every row the model has seen (the data of its
        ``fit``, then each batch); when a batch moves them, the weights are
        re-expressed in the new units exactly, so nothing learnt is lost.
        An input (or target) without spread so far is scaled by its
        magnitude (at least 1), so that it is used once it varies. What
        the rows seen before taught is kept as a Gaussian prior: their
        accumulated Gauss-Newton curvature JᵀJ and their objective's
        quadratic about the weights reached (re-expressed with the weights
        when the scaling moves). Each call takes at most 20
        Levenberg-Marquardt steps on the batch's objective plus that prior
        plus the penalty (``batch_size`` as in ``fit``), so that a stream
        approaches one fit on all rows; it depends on the order of the
        batches, and networks of over 2,000 weights keep the curvature's
        diagonal alone (see the streaming guide). Rows seen before replace
        their share of the prior rather than adding to it, so passes over a
        table count each row once. ``alpha="auto"``: the evidence, over
        every row seen, after each batch, or while the rows seen are scarce
        for the network, the candidate of fit's cross-validation that best
        predicted each batch's rows before they were seen; ``loss`` and
        ``loss_scale`` as in ``fit``; ``early_stopping``, ``n_init`` and
        ``max_iter`` do not apply. ``n_iter_`` counts the calls,
        ``loss_curve_`` gets one value per call (a callback that stops at
        the start makes none), ``validation_scores_`` stay those of the
        last fit, and ``covariance_`` comes from the accumulated curvature.
        Needs ``solver="lm"``.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)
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
        settings = self._settings()
        settings.require(self.solver, incremental=True)
        first = not hasattr(self, "weights_")
        X, y, features = _state.validated(self, X, y, reset=first)
        if sample_weight is not None:
            sample_weight = _check_sample_weight(sample_weight, X, dtype=np.float64)
        outputs = _n_outputs(y)
        lambdas, X = _state.stream_inputs(self, X, first)
        layers, initial = _width.layers_of(self, X.shape[1], outputs, not first)
        problem = _train.Problem.of(layers, X, y, sample_weight, weights=initial)
        batch = _stream.Batch.of(self, first, problem, settings, initial, outputs)
        seed = int(check_random_state(self.random_state).randint(np.iinfo(np.int32).max))
        progress = self._progress(None)
        plan = _train.plan(settings.replace(callback=progress.report), problem, incremental=True)
        with progress:
            raw = _train.run(plan, problem, seed, batch.scaling, (batch.alpha, batch.prior()))
        memory = _stream.after_batch(
            batch.memory, problem, batch.scaling, settings, batch.center, raw
        )
        widths = getattr(self, "hidden_layer_sizes_", None) or tuple(self._hidden())
        features.update(
            n_outputs_=outputs,
            _stream_moments=batch.moments,
            _stream_memory=memory,
            hidden_layer_sizes_=widths,
            input_lambdas_=lambdas,
        )
        run = _stream.run(raw, memory, layers, outputs, batch.scaling)
        self._store(not first, layers, run, features, warn=False)
        _prequential.judged(memory, problem, batch.scaling, raw)
        return self

    def _prepare(self, X: Any, y: Any, sample_weight: Any, warm: bool, rng: Any) -> _state.Data:
        """The data as the trainer takes it: checked and converted as
        scikit-learn does, and split for early stopping."""
        return _state.prepare(self, X, y, sample_weight, warm, rng)

    def _settings(self) -> Settings:
        """The trainer's settings from this estimator's parameters; tol is
        measured on standardised targets."""
        return Settings.of(self.get_params(deep=False), relative_tol=False)

    def _train(
        self,
        settings: Settings,
        data: _state.Data,
        layers: list[int],
        initial: Any,
        seed: int,
        rng: Any,
        deadline: Deadline,
        progress: _progress.Progress,
    ) -> _state.Run:
        """Trains on prepared data, showing progress, by the fit's
        deadline (which it settles)."""
        return _state.train(self, settings, data, layers, initial, seed, deadline, progress)

    def _n_outputs(self) -> int:
        # Models fitted before several outputs existed have one.
        return getattr(self, "n_outputs_", 1)

    def _progress(self, validation_variance: float | None) -> _progress.Progress:
        """The progress display, whose report is the per-record callback:
        it shows progress, then calls the user's callback (True stops)."""
        return _progress.Progress(self.verbose, self.max_iter, validation_variance, self.callback)

    def _store(
        self,
        warm: bool,
        layers: list[int],
        run: _state.Run,
        features: dict[str, Any],
        warn: bool = True,
    ) -> None:
        """The fitted attributes of a run (appended to on a warm start)."""
        self._commit(_state.stored(self, warm, layers, run, features))
        if warn and run.reason == "max_iter":
            warnings.warn(  # noqa: B028 (scikit-learn's own form)
                f"Levenberg-Marquardt: maximum iterations ({self.max_iter}) "
                "reached and the optimization hasn't converged yet.",
                ConvergenceWarning,
            )

    def _commit(self, fitted: dict[str, Any]) -> None:
        """Replaces every fitted attribute at once (one assignment), so that
        a copy taken meanwhile (a pickle from another thread) sees either
        the old model or the new one."""
        state = {k: v for k, v in vars(self).items() if k != "feature_names_in_"}
        state.update(fitted)
        self.__dict__ = state

    # -- prediction --------------------------------------------------------

    def predict(self, X: Any, return_std: bool = False) -> Any:
        """Network outputs for X.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)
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
        if not return_std:
            fast = _predict_fitted(self, X)
            if fast is not None:
                return fast
        check_is_fitted(self, "weights_")
        X = _state.inputs(self, X)
        given: dict[str, Any] = {
            "threads": self.threads,
            "n_outputs": self._n_outputs(),
            "input_lambdas": getattr(self, "input_lambdas_", None),
        }
        if not return_std:
            return predict(self.layers_, self.weights_, X, **given)
        self._check_intervals()
        return predict(
            self.layers_,
            self.weights_,
            X,
            covariance=self.covariance_,
            noise_variance=self.noise_variance_,
            **given,
        )

    def _check_intervals(self) -> None:
        """ValueError saying why, where this fit has no intervals."""
        _state.check_intervals(self)

    @property
    def coefs_(self) -> list[np.ndarray]:
        """Weight matrices (n_in, n_out) of each layer, as scikit-learn's."""
        return [c for c, _ in self._transitions()]

    @property
    def intercepts_(self) -> list[np.ndarray]:
        """Bias vectors of each layer, as scikit-learn's."""
        return [b for _, b in self._transitions()]

    def _transitions(self) -> list[tuple[np.ndarray, np.ndarray]]:
        check_is_fitted(self, "weights_")
        # Column-major (n_out, n_in) is row-major (n_in, n_out).
        return [
            (self.weights_[t.weights].reshape(t.inputs, t.outputs), self.weights_[t.bias])
            for t in _layout.transitions(self.layers_, self._n_outputs())
        ]


_onnx.register(MLPRegressor)
