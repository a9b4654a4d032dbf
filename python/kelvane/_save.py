"""Model files written: ``MLPRegressor.save`` keeps the fitted model as
named arrays (``kelvane._model_file``), which ``kelvane._persistence``
reads back. Needs the fitted attributes only, not the estimator's class."""

from __future__ import annotations

import json
from typing import Any

import numpy as np
from sklearn.utils.validation import check_is_fitted

from kelvane import _covariance, _model_file

FILE_FORMAT = "kelvane.MLPRegressor"
# Version 2 adds the uncertainty (covariance, noise_variance, alpha,
# effective_parameters), version 3 the number of outputs (n_outputs, with a
# noise variance per output), version 4 the moments a stream's scaling
# follows (stream_*, all or none), version 5 the inputs' power transform
# (input_lambdas: one λ or NaN per input, or none), version 6 a stream's
# prior (memory_*, all or none, see kelvane._stream), version 7 the
# covariance as its factor (covariance_*, see kelvane._covariance) instead
# of the P x P matrix; files of versions 1 to 6 still load (1 to 4
# untransformed, 1 to 5 streams from their covariance, 2 to 6 with their
# matrix taken as a factor).
FILE_VERSION = 7

# The members of a stream's moments (stream_*) and prior (memory_*).
STREAM_KEYS = ("n", "mean_x", "m2_x", "mean_y", "m2_y")
MEMORY_KEYS = ("precision", "gradient", "cost", "count", "alpha", "seen", "errors")


def save(model: Any, path: Any, estimator: type) -> None:
    """Writes a fitted model (see MLPRegressor.save) with the parameters
    of `estimator`, the class that reads it back."""
    check_is_fitted(model, "weights_")
    params = {
        name: _plain(value)
        for name, value in model.get_params(deep=False).items()
        if name in saved_params(estimator)
    }
    if not isinstance(params.get("random_state"), (int, type(None))):
        params["random_state"] = None  # a generator's state is not kept
    names = getattr(model, "feature_names_in_", None)
    arrays = dict(
        format=np.array(FILE_FORMAT),
        version=np.array(FILE_VERSION),
        layers=np.asarray(model.layers_, dtype=np.int64),
        weights=np.asarray(model.weights_, dtype=np.float64),
        params=np.array(json.dumps(params)),
        feature_names=np.asarray(names if names is not None else [], dtype=str),
        n_iter=np.array(model.n_iter_, dtype=np.int64),
        loss_curve=np.asarray(model.loss_curve_, dtype=np.float64),
        validation_scores=np.asarray(model.validation_scores_ or [], dtype=np.float64),
        **_covariance.arrays(getattr(model, "covariance_", None)),
        noise_variance=np.array(getattr(model, "noise_variance_", np.nan)),
        n_outputs=np.array(model._n_outputs(), dtype=np.int64),
        alpha=np.array(getattr(model, "alpha_", np.nan)),
        effective_parameters=np.array(getattr(model, "effective_parameters_", np.nan)),
        input_lambdas=np.asarray(_or_none(getattr(model, "input_lambdas_", None)), np.float64),
    )
    stream = getattr(model, "_stream_moments", None)
    if stream is not None:
        arrays.update(
            {
                f"stream_{key}": np.array(
                    stream[key], dtype=np.float64, ndmin=0 if key == "n" else 1
                )
                for key in STREAM_KEYS
            }
        )
    memory = getattr(model, "_stream_memory", None)
    if memory is not None:
        arrays.update(_memory_arrays(memory))
    _model_file.write(path, arrays)


def saved_params(estimator: Any) -> list[str]:
    """The parameters a file keeps of an estimator class: all but the
    callback."""
    return [name for name in estimator._get_param_names() if name != "callback"]


def _plain(value: Any) -> Any:
    """A parameter value as JSON writes it: NumPy scalars and arrays as
    Python numbers and lists, tuples as lists."""
    if isinstance(value, np.generic):
        return value.item()
    if isinstance(value, (np.ndarray, tuple, list)):
        return [_plain(v) for v in value]
    return value


def _or_none(vector: np.ndarray | None) -> np.ndarray:
    return np.zeros(0) if vector is None else vector


def _memory_arrays(memory: dict[str, Any]) -> dict[str, np.ndarray]:
    """A stream's prior as file members (the rows' hashes as int64, which
    files keep below 2**63 as unsigned)."""
    errors = memory.get("errors")
    return {
        "memory_precision": np.asarray(memory["precision"], dtype=np.float64),
        "memory_gradient": np.asarray(memory["gradient"], dtype=np.float64),
        "memory_cost": np.array(memory["cost"], dtype=np.float64),
        "memory_count": np.array(memory["count"], dtype=np.float64),
        "memory_alpha": np.array(memory["alpha"], dtype=np.float64),
        "memory_seen": np.asarray(memory["seen"], dtype=np.uint64).view(np.int64),
        "memory_errors": np.asarray(np.zeros(0) if errors is None else errors, np.float64),
    }
