"""Model files read back: ``load`` reads one that ``MLPRegressor.save``
wrote (``kelvane._save``), checking every member against the model it
declares before it builds the estimator."""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

import numpy as np

from kelvane import _alpha, _committee, _covariance, _model_file, _save, _stream, _transform
from kelvane._api import num_parameters
from kelvane._estimator import MLPRegressor
from kelvane._state import fitted, per_output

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
_UNCERTAINTY = {"noise_variance", "alpha", "effective_parameters"}
_DENSE = {"covariance"}  # versions 2 to 6
_FACTOR = {f"covariance_{name}" for name in _covariance.MEMBERS}  # version 7
_OUTPUTS = {"n_outputs"}
_STREAM = {f"stream_{key}" for key in _save.STREAM_KEYS}
_TRANSFORM = {"input_lambdas"}
_MEMORY = {f"memory_{key}" for key in _save.MEMORY_KEYS}
# How far from symmetric positive semi-definite a stream's precision may be
# (relative to its largest entry or eigenvalue): rounding, never an edit.
_PSD_TOLERANCE = 1e-8
# Rows whose hashes a stream's file may hold.
_SEEN_LIMIT = 2**40


def load(path: Any) -> MLPRegressor:
    """Read a model written by ``MLPRegressor.save``.

    Parameters
    ----------
    path : str or path-like
        A file written by ``save`` (versions 1 to 7).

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
    optional = _UNCERTAINTY | _DENSE | _FACTOR | _OUTPUTS | _STREAM | _TRANSFORM | _MEMORY
    with _model_file.Reader(path, _MEMBERS, optional) as reader:
        version = _version(reader)
        layers, outputs = _network(reader, version)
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
        uncertainty = _read_uncertainty(reader, count, outputs, version) if version > 1 else {}
        if reader.has(_STREAM):
            uncertainty["_stream_moments"] = _read_stream(reader, layers[0], outputs)
        if version >= 5:
            uncertainty["input_lambdas_"] = _read_lambdas(reader, layers[0])
        if reader.has(_MEMORY):
            uncertainty["_stream_memory"] = _read_memory(reader, count)
        model = _model_from_params(reader, reader.json("params"), layers)
    features: dict[str, Any] = {"n_features_in_": layers[0], "n_outputs_": outputs}
    # A file does not say which width "auto" chose: the network's own.
    auto = isinstance(model.hidden_layer_sizes, str)
    features["hidden_layer_sizes_"] = tuple(layers[1:] if auto else model._hidden())
    if names.size:
        features["feature_names_in_"] = names.astype(object)
    scores = [float(v) for v in curves[1]] if model.early_stopping else None
    model._commit(
        {
            **fitted(
                layers, weights, n_iter, [float(v) for v in curves[0]], scores, "loaded", features
            ),
            **uncertainty,
        }
    )
    return model


def _version(reader: _model_file.Reader) -> int:
    """The file's version, once its format and members agree with it."""
    if reader.text("format", 64) != _save.FILE_FORMAT:
        raise reader.invalid("unknown format")
    version = reader.integer("version")
    streamed = [reader.has({name}) for name in _STREAM]
    if (
        version not in (1, 2, 3, 4, 5, 6, _save.FILE_VERSION)
        or not _covariance_agrees(reader, version)
        or (version >= 3) != reader.has(_OUTPUTS)
        or any(streamed)
        and (version < 4 or not all(streamed))
        or (version >= 5) != reader.has(_TRANSFORM)
        or _partly(reader, _MEMORY)
        and (version < 6 or not reader.has(_STREAM | _MEMORY))
    ):
        raise reader.invalid(f"unsupported version {version}")
    return version


def _covariance_agrees(reader: _model_file.Reader, version: int) -> bool:
    """Whether the file's uncertainty members are its version's: none in
    version 1, the matrix in 2 to 6, every part of the factor from 7."""
    return (
        (version == 1) != reader.has(_UNCERTAINTY)
        and (1 < version < 7) == reader.has(_DENSE)
        and (version >= 7) == reader.has(_FACTOR)
        and _partly(reader, _FACTOR) == reader.has(_FACTOR)
    )


def _network(reader: _model_file.Reader, version: int) -> tuple[list[int], int]:
    """The layer list and the number of outputs a file declares."""
    layers = [
        int(v)
        for v in reader.member("layers", "iu", 1, _model_file.layers_limit(), lambda s: s[0] >= 1)
    ]
    if min(layers) < 1:
        raise reader.invalid(f"bad layers {layers}")
    outputs = reader.integer("n_outputs") if version >= 3 else 1
    if not 1 <= outputs < 2**31:
        raise reader.invalid(f"bad n_outputs {outputs}")
    return layers, outputs


def _finite_member(
    reader: _model_file.Reader,
    name: str,
    limit: int,
    check: Callable[[tuple[int, ...]], bool],
) -> np.ndarray:
    array = np.ascontiguousarray(reader.member(name, "f", 1, limit, check), dtype=np.float64)
    if not np.isfinite(array).all():
        raise reader.invalid(f"the {name} hold NaN or infinity")
    return array


def _read_uncertainty(
    reader: _model_file.Reader, count: int, outputs: int, version: int
) -> dict[str, Any]:
    """The fitted uncertainty of a version 2 or later file; no covariance
    is an empty one. Every value that intervals are computed from is one a
    fit can give: a finite positive semi-definite covariance, finite noise
    variances of at least 0 (NaN only with no covariance, where the fit
    left no degrees of freedom)."""
    covariance = _read_factor(reader, count) if version >= 7 else _read_dense(reader, count)
    noise = reader.member(
        "noise_variance",
        "f",
        0 if outputs == 1 else 1,
        8 * outputs,
        lambda s: outputs == 1 or s == (outputs,),
    )
    unknown = covariance is None and bool(np.isnan(noise).all())
    if not unknown and not (np.isfinite(noise).all() and (noise >= 0).all()):
        raise reader.invalid(
            f"the noise_variance {noise.tolist()} is not a variance (finite and >= 0)"
        )
    scalars = {
        name: float(reader.member(name, "f", 0, 8)) for name in ("alpha", "effective_parameters")
    }
    for name, value in scalars.items():
        # NaN: not known (a fit that did not choose or count them).
        if not (np.isnan(value) or 0 <= value < np.inf):
            raise reader.invalid(f"the {name} {value} is not a finite number >= 0")
    return {
        "covariance_": covariance,
        "noise_variance_": per_output(noise),
        "alpha_": scalars["alpha"],
        "effective_parameters_": scalars["effective_parameters"],
    }


def _read_dense(reader: _model_file.Reader, count: int) -> _covariance.Factor | None:
    """The P x P covariance of a version 2 to 6 file, as its factor."""
    stored = reader.member(
        "covariance", "f", 2, 8 * count * count, lambda s: s in ((0, 0), (count, count))
    )
    if not stored.size:
        return None
    covariance = np.ascontiguousarray(stored, dtype=np.float64)
    if not np.isfinite(covariance).all():
        raise reader.invalid("the covariance holds NaN or infinity")
    problem = _covariance.dense_problem(covariance)
    if problem is not None:
        raise reader.invalid(problem)
    return _covariance.from_dense(covariance)


# A factor holds at most this many entries of S per weight (each weight's
# own, and a first-layer weight's with its unit's bias, both ways; a
# committee's shared output biases once per member) and this many columns
# per weight.
_SPARSE_PER_WEIGHT = 4
_COLUMNS_PER_WEIGHT = 2


def _read_factor(reader: _model_file.Reader, count: int) -> _covariance.Factor | None:
    """The covariance factor of a version 7 file (all members empty: none),
    checked: shapes that agree with each other and the network, finite
    numbers, indices within the weights, positive semi-definite (see
    _covariance.problem)."""
    entries = _SPARSE_PER_WEIGHT * count
    columns = _COLUMNS_PER_WEIGHT * count
    index = [reader.member(f"covariance_{name}", "i", 1, 8 * entries) for name in ("rows", "cols")]
    values = reader.member("covariance_values", "f", 1, 8 * entries)
    vectors = reader.member(
        "covariance_vectors",
        "f",
        2,
        8 * count * columns,
        lambda s: s[0] in (0, count) and s[1] <= columns,
    )
    weights = reader.member("covariance_weights", "f", 1, 8 * columns)
    if not (index[0].size == index[1].size == values.size and weights.size == vectors.shape[1]):
        raise reader.invalid("the covariance's members disagree in size")
    if not (values.size or vectors.size):
        return None
    if vectors.shape[0] != count:
        raise reader.invalid(f"the covariance_vectors have shape {vectors.shape}")
    factor = _covariance.of(
        dict(rows=index[0], cols=index[1], values=values, vectors=vectors, weights=weights)
    )
    assert factor is not None
    problem = _covariance.problem(factor)
    if problem is not None:
        raise reader.invalid(problem)
    return factor


def _read_stream(reader: _model_file.Reader, num_inputs: int, outputs: int) -> dict[str, Any]:
    """The moments a stream's scaling follows: a count, then means and
    sums of squared deviations of the inputs and the targets."""
    count = float(reader.member("stream_n", "f", 0, 8))
    stream: dict[str, Any] = {"n": count}
    for key, size in (("x", num_inputs), ("y", outputs)):
        for name in (f"mean_{key}", f"m2_{key}"):
            stream[name] = _finite_member(reader, f"stream_{name}", 8 * size, _length(size))
    negative = bool((stream["m2_x"] < 0).any() or (stream["m2_y"] < 0).any())
    if not (np.isfinite(count) and count > 0) or negative:
        raise reader.invalid("bad stream moments")
    return stream


def _partly(reader: _model_file.Reader, names: set[str]) -> bool:
    """Whether the file holds any of these members."""
    return any(reader.has({name}) for name in names)


def _read_memory(reader: _model_file.Reader, count: int) -> dict[str, Any]:
    """A stream's prior (see kelvane._stream), checked: finite, its
    precision of the network's size and symmetric positive semi-definite
    within _PSD_TOLERANCE, cost, count and penalty of their signs."""
    dense = count <= _stream.DENSE_LIMIT
    shape = (count, count) if dense else (count,)
    precision = np.ascontiguousarray(
        reader.member(
            "memory_precision", "f", len(shape), 8 * int(np.prod(shape)), lambda s: s == shape
        )
    )
    if not np.isfinite(precision).all():
        raise reader.invalid("the memory_precision hold NaN or infinity")
    memory: dict[str, Any] = {
        "precision": precision,
        "gradient": _finite_member(reader, "memory_gradient", 8 * count, _length(count)),
    }
    for name in ("cost", "count", "alpha"):
        memory[name] = float(reader.member(f"memory_{name}", "f", 0, 8))
    if not (memory["cost"] >= 0 and memory["count"] > 0 and memory["alpha"] >= 0):
        raise reader.invalid("bad memory_cost, memory_count or memory_alpha")
    if not np.isfinite([memory["cost"], memory["count"], memory["alpha"]]).all():
        raise reader.invalid("bad memory_cost, memory_count or memory_alpha")
    if not _nearly_psd(precision):
        raise reader.invalid("memory_precision is not symmetric positive semi-definite")
    seen = reader.member("memory_seen", "i", 1, 8 * _SEEN_LIMIT)
    memory["seen"] = np.unique(seen.view(np.uint64))
    candidates = len(_alpha.CANDIDATES)
    errors = _finite_member(
        reader, "memory_errors", 8 * candidates, lambda s: s[0] in (0, candidates)
    )
    if (errors < 0).any():
        raise reader.invalid("memory_errors are negative")
    if errors.size:
        memory["errors"] = errors
    return memory


def _nearly_psd(precision: np.ndarray) -> bool:
    """Symmetric positive semi-definite within _PSD_TOLERANCE (a diagonal
    one: no entry below -tolerance times the largest)."""
    if precision.ndim == 1:
        return bool((precision >= -_PSD_TOLERANCE * np.abs(precision).max(initial=0.0)).all())
    scale = np.abs(precision).max(initial=0.0)
    if np.abs(precision - precision.T).max(initial=0.0) > _PSD_TOLERANCE * scale:
        return False
    lowest = np.linalg.eigvalsh(0.5 * (precision + precision.T))
    return bool(lowest.size == 0 or lowest[0] >= -_PSD_TOLERANCE * max(abs(lowest[-1]), scale))


def _read_lambdas(reader: _model_file.Reader, num_inputs: int) -> np.ndarray | None:
    """The inputs' power transform: none (an empty member), or one λ (or
    NaN, an input left as it is) per input, each within the range the
    fitter keeps (_transform.LAMBDA_RANGE)."""
    lambdas = reader.member(
        "input_lambdas", "f", 1, 8 * num_inputs, lambda s: s[0] in (0, num_inputs)
    )
    if not lambdas.size:
        return None
    try:
        checked = _transform.checked(lambdas, num_inputs)
    except ValueError:
        raise reader.invalid("bad input_lambdas") from None
    low, high = _transform.LAMBDA_RANGE
    outside = lambdas[~np.isnan(lambdas) & ((lambdas < low) | (lambdas > high))]
    if outside.size:
        raise reader.invalid(
            f"the input_lambdas hold {outside[0]:g}, outside the range [{low:g}, {high:g}] "
            "that a fit gives"
        )
    return checked


def _length(size: int) -> Callable[[tuple[int, ...]], bool]:
    """A member shape check: a vector of `size` values."""
    return lambda shape: shape == (size,)


def _model_from_params(reader: _model_file.Reader, params: Any, layers: list[int]) -> MLPRegressor:
    """The estimator the saved parameters describe, checked as fit checks
    them, and agreeing with the saved layers."""
    if not isinstance(params, dict) or set(params) - set(_save.saved_params(MLPRegressor)):
        raise reader.invalid("unknown parameters")
    if isinstance(params.get("hidden_layer_sizes"), list):
        params["hidden_layer_sizes"] = tuple(params["hidden_layer_sizes"])
    try:
        model = MLPRegressor(**params)
        model._validate_params()
        hidden = model._hidden()
    except (TypeError, ValueError) as error:
        raise reader.invalid(f"bad parameters ({error})") from None
    # "auto" chose its widths at fit.
    auto = isinstance(model.hidden_layer_sizes, str)
    if not auto and _committee.members(layers, hidden) < 1:
        raise reader.invalid("the layers disagree with hidden_layer_sizes")
    return model
