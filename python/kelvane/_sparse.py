"""Sparse inputs: SciPy's sparse matrices and arrays (any format) and pandas
frames with sparse columns. They are checked where they are sparse (their
stored values finite, their indices integers within the shape), then made
dense once, here, before the power transform and the scaling: the
trainer's standardisation centres every column, and the evaluator reads the
dense rows. A dense copy that the memory this process has left cannot hold
is refused before it is made.

Neither SciPy nor pandas is imported for this: a value can only be one of
their types once its library is loaded."""

from __future__ import annotations

import sys
from typing import Any

import numpy as np

from kelvane import _core

# The share of the memory this process has left (_core.available_memory)
# that a dense copy of sparse inputs may take: a fit from sparse input
# peaks at about twice the dense copy (400 MB dense: 789 MB more), and the
# trainer needs room for its normal equations too.
DENSE_MEMORY_SHARE = 1 / 3
# Indices the core's signed 64-bit sizes hold.
INDEX_LIMIT = 2**63 - 1


def is_sparse(value: Any) -> bool:
    """Whether value is a SciPy sparse matrix or array."""
    module = sys.modules.get("scipy.sparse")
    return module is not None and bool(module.issparse(value))


def sparse_columns(value: Any) -> list[Any]:
    """The names of a pandas DataFrame's sparse columns (none for anything
    else)."""
    pandas = sys.modules.get("pandas")
    if pandas is None or not isinstance(value, pandas.DataFrame):
        return []
    return [name for name, dtype in value.dtypes.items() if isinstance(dtype, pandas.SparseDtype)]


def dense(name: str, value: Any, first: int = 0) -> Any:
    """value itself when it is not sparse; else its dense equivalent (a
    float64 ndarray, or a DataFrame whose sparse columns are dense), once
    checked. first: the caller's row of value's first row, for messages."""
    if is_sparse(value):
        return _dense_matrix(name, value, first)
    columns = sparse_columns(value)
    if columns:
        return _dense_frame(name, value, columns, first)
    return value


def _dense_matrix(name: str, matrix: Any, first: int) -> np.ndarray:
    if matrix.ndim != 2:
        raise ValueError(f"{name} must be 2-D, got a sparse array of shape {matrix.shape}")
    _numeric(name, matrix.dtype)
    if matrix.format in ("csr", "csc", "coo"):
        _indices(name, matrix)
    coo = matrix.tocoo()
    _finite(name, coo.data, coo.row, coo.col, first)
    fits(name, matrix.shape)
    return np.ascontiguousarray(matrix.toarray(), dtype=np.float64)


def _dense_frame(name: str, frame: Any, columns: list[Any], first: int) -> Any:
    for column in columns:
        values = frame[column].array
        _numeric(f"{name} column {column!r}", values.sp_values.dtype)
        rows = values.sp_index.indices
        _finite(f"{name} column {column!r}", values.sp_values, rows, None, first)
        if values.sp_index.npoints < len(values) and not np.isfinite(values.fill_value):
            raise ValueError(
                f"{name} column {column!r} has a fill value of {values.fill_value}: "
                "NaN or infinity is no input; fill it (e.g. fillna(0))"
            )
    fits(name, frame.shape)
    out = frame.copy(deep=False)
    for column in columns:
        out[column] = frame[column].sparse.to_dense()
    return out


def _numeric(name: str, dtype: Any) -> None:
    kind = np.dtype(dtype).kind
    if kind in "biuf":  # booleans, integers and real floats
        return
    raise ValueError(f"{name} must hold real numbers, got sparse values of dtype {dtype}")


def _indices(name: str, matrix: Any) -> None:
    """TypeError for index arrays that are not integers; ValueError for
    indices the core's sizes cannot hold, outside the shape, or a compressed
    matrix's structure otherwise broken (a matrix assembled by hand, or
    unsigned indices that wrap)."""
    rows, cols = matrix.shape
    if matrix.format == "coo":
        arrays = {"row": (matrix.row, rows - 1), "col": (matrix.col, cols - 1)}
    else:
        minor = cols if matrix.format == "csr" else rows
        arrays = {
            "indices": (matrix.indices, minor - 1),
            "indptr": (matrix.indptr, len(matrix.data)),
        }
    for label, (index, largest) in arrays.items():
        if not np.issubdtype(index.dtype, np.integer):
            raise TypeError(
                f"{name}: the sparse matrix's {label} are of dtype {index.dtype}; "
                "indices must be integers (int32 or int64)"
            )
        high, low = (int(index.max()), int(index.min())) if index.size else (0, 0)
        if high > INDEX_LIMIT:
            raise ValueError(
                f"{name}: the sparse matrix's {label} ({index.dtype}) hold {high}, beyond the "
                f"largest index the core takes (2**63 - 1); store them as int64 within the shape"
            )
        if low < 0 or high > largest:
            raise ValueError(
                f"{name}: the sparse matrix's {label} range over [{low}, {high}], outside its "
                f"shape {matrix.shape}; rebuild it (check_format(full_check=True) tells where)"
            )
    if matrix.format != "coo":
        try:  # on a copy: SciPy's check may change the index dtype in place
            matrix.copy().check_format(full_check=True)
        except ValueError as error:
            raise ValueError(
                f"{name}: the sparse matrix is malformed ({error}); rebuild it"
            ) from None


def _finite(name: str, data: np.ndarray, rows: np.ndarray, cols: Any, first: int) -> None:
    bad = ~np.isfinite(data)
    if not bad.any():
        return
    k = int(np.argmax(bad))
    column = "" if cols is None else f", input {int(cols[k])}"
    raise ValueError(
        f"{name} hold NaN or infinity among the sparse matrix's stored values "
        f"(sample {first + int(rows[k])}{column}); remove or impute it"
    )


def fits(name: str, shape: tuple[int, ...]) -> None:
    """MemoryError where a dense float64 copy of this shape would take more
    than its share of the memory this process has left."""
    needed = float(np.prod(shape, dtype=np.float64)) * 8.0
    available = _core.available_memory()
    if available and needed > DENSE_MEMORY_SHARE * available:
        raise MemoryError(
            f"{name}: the sparse matrix of shape {shape} needs {_core.format_bytes(needed)} "
            f"as the dense rows the trainer reads, more than {DENSE_MEMORY_SHARE:.0%} of the "
            f"{_core.format_bytes(available)} available; pass fewer rows or columns "
            "(e.g. OneHotEncoder(min_frequency=...)), or fit in batches with partial_fit"
        )
