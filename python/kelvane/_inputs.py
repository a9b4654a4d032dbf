"""Arguments as the native trainer and evaluator read them: layer lists,
sample arrays, targets, sample weights, seeds and thread counts, checked
and converted in one place for ``kelvane.fit``, ``kelvane.predict`` and the
estimators."""

from __future__ import annotations

import numbers
import operator
import os
from collections.abc import Sequence
from typing import Any

import numpy as np

from kelvane import _layout, _sparse

# Sizes from 2**63 up can never be allocated; they are reported the way a
# failed allocation is.
SIZE_LIMIT = 2**63


def outputs(n_outputs: Any) -> int:
    m = operator.index(n_outputs)
    if m < 1:
        raise ValueError(f"n_outputs must be at least 1, got {m}")
    return m


def allocatable(sizes: list[int], n_outputs: int = 1) -> int:
    """The weight count of a network that could exist; MemoryError for one
    whose weights no machine can hold."""
    count = _layout.count(sizes, n_outputs)
    if count >= SIZE_LIMIT:
        raise MemoryError(f"a network of {count} weights (layers {sizes}) cannot be allocated")
    return count


def layers(value: Sequence[int]) -> list[int]:
    if isinstance(value, (str, bytes)):
        raise TypeError("layers must be a sequence of integers")
    if isinstance(value, np.ndarray):
        value = value.ravel().tolist()
    values = [operator.index(v) for v in value]
    if not values:
        raise ValueError("The layer list is empty: it must give at least the number of inputs")
    for v in values:
        if v < 0:
            raise ValueError(f"layer sizes must not be negative, got {v}")
        if v >= SIZE_LIMIT:
            raise MemoryError(f"a layer of {v} units cannot be allocated")
    if values[0] == 0:
        raise ValueError("The network needs at least one input")
    return values


def threads(value: int | None) -> int:
    """The thread count (checked by the parameter table); None: every CPU
    this process may use."""
    if value is not None:
        return int(value)
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except AttributeError:  # pragma: no cover - not on Linux
        return max(1, os.cpu_count() or 1)


def numeric_columns(frame: Any) -> None:
    """ValueError naming the first column of a DataFrame (pandas or Dask;
    anything else passes) that does not convert to numbers, and what to do
    about it, where NumPy's error names only a value."""
    dtypes = getattr(frame, "dtypes", None)
    if dtypes is None or not hasattr(frame, "columns") or not hasattr(dtypes, "__iter__"):
        return
    from pandas.api.types import is_bool_dtype, is_numeric_dtype, is_string_dtype

    for name, dtype in zip(frame.columns, dtypes):
        if is_numeric_dtype(dtype) or is_bool_dtype(dtype):
            continue
        column = frame[name]
        if hasattr(column, "to_numpy") and not hasattr(column, "compute"):
            try:  # an object or categorical column of numbers converts
                column.to_numpy(dtype=np.float64)
                continue
            except (TypeError, ValueError):
                pass
        kind = "strings" if is_string_dtype(dtype) else f"values of dtype {dtype}"
        raise ValueError(f"column {name!r} holds {kind}; encode it (e.g. OneHotEncoder) or drop it")


def float_array(name: str, value: Any, dtype: Any = np.float64) -> np.ndarray:
    value = _sparse.dense(name, value)
    numeric_columns(value)
    try:
        array = np.asarray(value, dtype=dtype)
    except (TypeError, ValueError) as error:
        raise ValueError(f"{name} must be numeric: {error}") from None
    return array


def finite(name: str, array: np.ndarray) -> None:
    if not np.isfinite(array).all():
        raise ValueError(f"{name} contain NaN or infinity")


def samples(name: str, value: Any, num_inputs: int, dtype: Any = np.float64) -> np.ndarray:
    array = float_array(name, value, dtype)
    if array.ndim == 1 and num_inputs == 1:
        array = array.reshape(-1, 1)
    if array.ndim != 2 or array.shape[1] != num_inputs:
        raise ValueError(f"{name} must have shape (n_samples, {num_inputs}), got {array.shape}")
    return np.ascontiguousarray(array)


def seed(random_state: Any) -> int:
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


def targets(name: str, value: Any) -> np.ndarray:
    """Targets as the trainer reads them: (n,) for one output ((n, 1)
    included), C-ordered (n, m) for m > 1."""
    y = float_array(name, value)
    if y.ndim == 2 and y.shape[1] == 0:
        raise ValueError(f"{name} have shape {y.shape}: no outputs (one column per output)")
    if y.ndim == 2 and y.shape[1] > 1:
        return np.ascontiguousarray(y)
    if y.ndim > 2:
        raise ValueError(f"{name} must be 1-D or 2-D, got shape {y.shape}")
    return np.ascontiguousarray(y.ravel())


def n_outputs(y: np.ndarray) -> int:
    return 1 if y.ndim == 1 else int(y.shape[1])


def data(
    inputs: Any, target_values: Any, sample_weight: Any, num_inputs: int, what: str = ""
) -> tuple[np.ndarray, np.ndarray, np.ndarray | None]:
    """inputs, targets and sample weights (or None) as the trainer reads
    them, checked before any split so that errors name the caller's rows;
    what: a prefix of the names ("validation ")."""
    x = samples(f"{what}inputs", inputs, num_inputs)
    y = targets(f"{what}targets", target_values)
    if x.shape[0] == 0 or y.size == 0:
        raise ValueError(f"No samples: {what}inputs and targets are empty")
    if len(y) != x.shape[0]:
        raise ValueError(f"{what}inputs hold {x.shape[0]} samples but targets {len(y)} values")
    finite_rows(f"{what}inputs", x)
    finite_rows(f"{what}targets", y)
    if sample_weight is None:
        return x, y, None
    sw = np.ascontiguousarray(float_array("sample_weight", sample_weight).ravel())
    if sw.size != len(y):
        raise ValueError(f"sample_weight has {sw.size} values for {len(y)} samples")
    weights_checked(f"{what}sample weights", sw)
    return x, y, sw


def finite_rows(name: str, array: np.ndarray) -> None:
    """ValueError naming the first sample (and input) holding NaN or
    infinity, in the native trainer's words."""
    bad = ~np.isfinite(array)
    if not bad.any():
        return
    where = np.argwhere(bad)[0]
    column = f", input {where[1]}" if array.ndim == 2 and name.endswith("inputs") else ""
    raise ValueError(f"{name} contain NaN or infinity (sample {where[0]}{column})")


def weights_checked(name: str, weights: np.ndarray, offset: int = 0) -> None:
    """Frequency weights: finite, not negative, not all zero (the native
    trainer's words; offset: of the first weight among the caller's)."""
    bad = ~(np.isfinite(weights) & (weights >= 0))
    if bad.any():
        k = int(np.argmax(bad))
        raise ValueError(
            f"{name} must be finite and not negative (sample {k + offset}: {weights[k]})"
        )


def validation(
    validation_data: Any, num_inputs: int, num_outputs: int = 1
) -> tuple[np.ndarray, np.ndarray, np.ndarray | None] | None:
    """validation_data, (inputs, targets) or (inputs, targets, sample
    weights), as the arrays train takes (None without)."""
    if validation_data is None:
        return None
    if not (isinstance(validation_data, (tuple, list)) and len(validation_data) in (2, 3)):
        raise ValueError(
            "validation_data must be a pair (inputs, targets) or a triple "
            "(inputs, targets, sample_weight)"
        )
    vx, vy, *rest = validation_data
    x, y, w = data(vx, vy, rest[0] if rest else None, num_inputs, "validation ")
    if n_outputs(y) != num_outputs:
        raise ValueError(
            f"validation targets have {n_outputs(y)} outputs, the training targets {num_outputs}"
        )
    if w is not None and not w.sum() > 0:
        raise ValueError("validation sample weights are all zero")
    return x, y, w


def initial(weights: Any, count: int) -> np.ndarray | None:
    if weights is None:
        return None
    w = np.ascontiguousarray(float_array("weights", weights).ravel())
    if w.size != count:
        raise ValueError(f"weights has {w.size} values, the network has {count} parameters")
    return w
