"""An estimator's state around a fit: the data it takes (``Data``), what a
run gives (``Run``), and the fitted attributes they make, all changed
together at the end of a fit."""

from __future__ import annotations

import copy
import warnings
from dataclasses import dataclass
from typing import Any

import numpy as np
from sklearn.model_selection import train_test_split
from sklearn.utils.validation import _check_sample_weight, column_or_1d, validate_data

from kelvane import (
    _ceres,
    _covariance,
    _inputs,
    _layout,
    _moments,
    _phases,
    _progress,
    _sparse,
    _train,
    _transform,
)
from kelvane._inputs import n_outputs as _n_outputs


def validated(model: Any, X: Any, y: Any, reset: bool) -> tuple[Any, Any, dict[str, Any]]:
    """X and y checked and converted as scikit-learn does, with the
    fitted input attributes this data gives (n_features_in_ and, from a
    DataFrame, feature_names_in_). The estimator itself is not touched:
    fitted attributes change only together, at the end of fit."""
    staged = copy.copy(model)
    X = _sparse.dense("X", X)
    _inputs.numeric_columns(X)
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


def inputs(model: Any, X: Any) -> np.ndarray:
    """X to predict from, checked and converted as scikit-learn does
    (sparse inputs made dense, see kelvane._sparse)."""
    X = _sparse.dense("X", X)
    _inputs.numeric_columns(X)
    checked: np.ndarray = validate_data(model, X, reset=False, dtype=np.float64)
    return checked


def prepare(model: Any, X: Any, y: Any, sample_weight: Any, warm: bool, rng: Any) -> Data:
    """The data as the trainer takes it: checked and converted as
    scikit-learn does, and split for early stopping."""
    X, y, features = validated(model, X, y, reset=not warm)
    if sample_weight is not None:
        sample_weight = _check_sample_weight(sample_weight, X, dtype=np.float64)
        _inputs.weights_checked("sample weights", sample_weight)
        if not (sample_weight > 0).all():
            # Rows of weight 0 are rows never given: they take no part in
            # the split either.
            kept = sample_weight > 0
            X, y, sample_weight = X[kept], y[kept], sample_weight[kept]
    validation = None
    if model.early_stopping:
        parts = train_test_split(
            X,
            y,
            *([] if sample_weight is None else [sample_weight]),
            random_state=rng,
            test_size=model.validation_fraction,
        )
        X, X_val, y, y_val = parts[:4]
        if sample_weight is not None:
            sample_weight = parts[4]
        if y_val.shape[0] < 2:
            raise ValueError(
                "The validation set is too small: increase "
                "'validation_fraction' or the size of your dataset."
            )
        validation = (X_val, y_val, None if sample_weight is None else parts[5])
    lambdas = input_lambdas(model, X, sample_weight, warm)
    features["input_lambdas_"] = lambdas
    X = _transform.apply(X, lambdas)
    if validation is not None:
        validation = (_transform.apply(validation[0], lambdas), *validation[1:])
    frequencies = _moments.frequencies(sample_weight)
    count = len(y) if frequencies is None else float(np.sum(frequencies))
    return Data(X, y, X.shape[1], features, validation, sample_weight, count, _n_outputs(y))


def train(
    model: Any,
    settings: Any,
    data: Data,
    layers: list[int],
    initial: Any,
    seed: int,
    deadline: Any,
    progress: _progress.Progress,
) -> Run:
    """An estimator's training on prepared data, shown by ``progress``,
    by the fit's deadline (which it settles)."""
    # Several outputs: their mean variance, so that validation scores are
    # the variance-weighted R².
    variance = (
        _moments.weighted_variance(*data.validation[1:]) if data.validation is not None else None
    )
    progress.variance = variance
    settings.require(model.solver, weighted=data.sample_weight is not None)
    if model.solver == "ceres":
        with _phases.phase(_phases.FINAL_FIT, settings.max_iter):
            weights, history, reason = _ceres.train(
                settings, layers, data.X, data.y, initial, seed, progress.report, deadline
            )
        return Run(weights, len(history), history, reason, variance)
    with _phases.phase(_phases.INPUTS):
        problem = _train.Problem.of(
            layers, data.X, data.y, data.sample_weight, data.validation, initial
        )
    plan = _train.plan(settings.replace(callback=progress.report), problem, committee=True)
    _progress.announce(model.verbose, plan, layers, data.num_samples, data.num_outputs)
    raw = _train.run(plan, problem, seed, deadline=deadline)
    return Run.of(raw, variance)


def input_lambdas(model: Any, X: Any, sample_weight: Any, warm: bool) -> np.ndarray | None:
    """The power transform of a fit's inputs (see kelvane._transform): a
    warm start keeps the one its weights were trained on; input_scaling=
    "auto" fits one to the training rows (solver="lm" only: Ceres's trainer
    takes the inputs as given)."""
    if warm:
        return getattr(model, "input_lambdas_", None)
    if model.input_scaling != "auto" or model.solver != "lm":
        return None
    return _transform.fit(X, sample_weight)


def stream_inputs(model: Any, X: Any, first: bool) -> tuple[np.ndarray | None, Any]:
    """A batch of a stream, and the power transform it goes through: the
    one of the fit the stream continues; none for a stream of its own (a
    batch cannot tell which inputs are skewed)."""
    lambdas = None if first else getattr(model, "input_lambdas_", None)
    return lambdas, _transform.apply(X, lambdas)


def stored(
    model: Any, warm: bool, layers: list[int], run: Run, features: dict[str, Any]
) -> dict[str, Any]:
    """The fitted attributes of a run (appended to the model's on a warm
    start)."""
    curve = list(model.loss_curve_) if warm else []
    curve += [float(r.loss) for r in run.history]
    # A warm run without validation (a pass of a stream) keeps the scores.
    scores = list(model.validation_scores_) if warm and model.validation_scores_ else None
    if run.variance is not None:
        scores = (scores or []) + [
            _progress.r2(r.validation_mse, run.variance) for r in run.history
        ]
    n_iter = (model.n_iter_ if warm else 0) + int(run.n_iter)
    uncertainty = {
        "alpha_": float(run.alpha),
        "covariance_": run.covariance,
        "noise_variance_": per_output(run.noise_variance),
        "effective_parameters_": float(run.effective_parameters),
    }
    return {
        **fitted(layers, run.weights, n_iter, curve, scores, run.reason, features),
        **uncertainty,
    }


def fitted(
    layers: list[int],
    weights: Any,
    n_iter: int,
    curve: list[float],
    scores: list[float] | None,
    reason: str,
    features: dict[str, Any],
) -> dict[str, Any]:
    """Every fitted attribute of a model: scores are the validation R² per
    iteration with early stopping, None without."""
    return {
        "layers_": layers,
        "weights_": np.asarray(weights, dtype=np.float64),
        # Set by every fit (a later fit without a transform drops an
        # earlier one's); features may carry this fit's.
        "input_lambdas_": None,
        "n_iter_": n_iter,
        "loss_curve_": curve,
        "stop_reason_": reason,
        "validation_scores_": scores,
        "best_validation_score_": None if scores is None else max(scores, default=None),
        "best_loss_": min(curve, default=None) if scores is None else None,
        **features,
    }


@dataclass
class Data:
    """Training data as an estimator's trainer takes it."""

    X: Any
    y: Any
    num_features: int
    features: dict[str, Any]  # the fitted input attributes it gives
    validation: Any = None
    sample_weight: Any = None
    num_samples: float = 0.0  # their total weight
    num_outputs: int = 1


@dataclass
class Run:
    """What a trainer returns: the records after the start's."""

    weights: np.ndarray
    n_iter: int
    history: list[Any]
    reason: str
    variance: float | None  # of the validation targets, if any
    alpha: float = 0.0
    covariance: Any = None  # a kelvane._covariance.Factor
    noise_variance: Any = float("nan")  # one per output
    effective_parameters: float = float("nan")
    layers: list[int] | None = None  # of the network trained, if not the asked
    # Of all the fit's rows (kelvane._moments), where the trainer had them.
    moments: dict[str, Any] | None = None

    @classmethod
    def of(cls, result: Any, variance: float | None) -> Run:
        """From a FitResult (or the same fields in a dict)."""

        def get(name: str) -> Any:
            return result[name] if isinstance(result, dict) else getattr(result, name)

        return cls(
            get("weights"),
            get("n_iter"),
            [r for r in get("history") if r.iteration > 0],
            get("reason"),
            variance,
            get("alpha"),
            _covariance.of(get("covariance")),
            get("noise_variance"),
            get("effective_parameters"),
            result.get("layers") if isinstance(result, dict) else result.layers,
        )


def per_output(values: Any) -> float | np.ndarray:
    """A float for one output, a float64 array for several."""
    array = np.asarray(values, dtype=np.float64)
    return float(array) if array.ndim == 0 else array


def warn_if_scarce(layers: list[int], num_samples: float, num_outputs: int = 1) -> None:
    count = _layout.count(layers, num_outputs)
    if count > num_samples:
        warnings.warn(
            f"The network has {count} weights for {num_samples:g} samples: the "
            "penalty (alpha='auto') keeps it from fitting noise, but the data "
            "cannot determine all of them; a smaller network may serve as well.",
            UserWarning,
            stacklevel=3,
        )


def check_intervals(model: Any) -> None:
    """ValueError saying why, where a fitted model has no intervals."""
    if getattr(model, "covariance_", None) is not None:
        return
    # A noise level that could not be estimated, for a known number of
    # determined parameters, is NaN.
    if np.isnan(getattr(model, "noise_variance_", 0.0)).all() and np.isfinite(
        getattr(model, "effective_parameters_", np.nan)
    ):
        raise ValueError(
            "return_std needs the noise level, which this fit cannot estimate: "
            f"it left no degrees of freedom ({model.effective_parameters_:.3g} "
            "parameters determined by as many residuals or more); fit more "
            "samples or a smaller network, or set a larger alpha"
        )
    raise ValueError(
        "return_std needs the weights' covariance, which this fit did "
        "not compute: it is computed for solver='lm' and networks of at "
        "most 20,000 weights, unless the time limit ended the fit"
    )
