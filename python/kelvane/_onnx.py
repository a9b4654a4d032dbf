"""ONNX export: the network as MatMul, Add and Tanh nodes, in float32 or
float64, on its own (``MLPRegressor.to_onnx``) or as the last step of a
scikit-learn pipeline through skl2onnx's converter registry.

skl2onnx finds converters by estimator type, so ours must be registered
before ``skl2onnx.to_onnx`` meets one of our models. It is registered when
the estimator module is imported if skl2onnx already is, and otherwise as
soon as skl2onnx is imported (a one-shot import hook), so that
``skl2onnx.to_onnx(pipeline, X[:1])`` works without a further call.
"""

from __future__ import annotations

import importlib.abc
import importlib.util
import sys
from collections.abc import Callable, Sequence
from typing import Any

import numpy as np

DTYPES = (np.float32, np.float64)
# An ONNX model is one protobuf message, which cannot exceed 2 GiB.
PROTOBUF_LIMIT = 2**31 - 1


Transitions = Sequence[tuple[np.ndarray, np.ndarray]]
Nodes = list[tuple[str, list[str], list[str]]]


def network_graph(
    transitions: Transitions,
    dtype: Any,
    input_name: str,
    output_name: str,
    unique: Callable[[str], str] = lambda name: name,
) -> tuple[dict[str, np.ndarray], Nodes]:
    """The network's initializers ({name: array}) and nodes ((op, inputs,
    outputs) in order) from input_name (N, n_features) to output_name
    (N, n_outputs); unique(name) gives each new name. A network whose
    weights would not fit in one ONNX file is refused before any copy."""
    check_size(transitions, dtype)
    initializers: dict[str, np.ndarray] = {}
    nodes: Nodes = []
    current = input_name
    last = len(transitions) - 1
    for k, (coef, bias) in enumerate(transitions):
        w, b, z = unique(f"W{k}"), unique(f"b{k}"), unique(f"z{k}")
        initializers[w] = np.ascontiguousarray(coef, dtype=dtype)
        initializers[b] = np.ascontiguousarray(bias, dtype=dtype)
        nodes.append(("MatMul", [current, w], [z]))
        added = output_name if k == last else unique(f"a{k}")
        nodes.append(("Add", [z, b], [added]))
        if k != last:
            hidden = unique(f"h{k}")
            nodes.append(("Tanh", [added], [hidden]))
            added = hidden
        current = added
    return initializers, nodes


def transform_graph(
    lambdas: np.ndarray,
    dtype: Any,
    input_name: str,
    output_name: str,
    unique: Callable[[str], str] = lambda name: name,
) -> tuple[dict[str, np.ndarray], Nodes]:
    """The inputs' power transform (kelvane._transform: Yeo-Johnson of
    λ = lambdas[j], input j as it is where that is NaN) from input_name to
    output_name, on every column at once: with a = log1p(|x|) and s = λ
    for x >= 0, 2 - λ below, the transform is ±expm1(s a) / s, or ±a where
    s is 0, as predict computes it. ONNX has neither log1p nor expm1: each
    is built from Log and Exp with the correction that makes it exact to a
    few ulps where the plain form cancels (small |x|, small s a), Goldberg's
    log1p(x) = log(u) x / (u - 1) with u = 1 + x (x where u - 1 is 0) and
    Kahan's expm1(z) = (e - 1) z / log(e) with e = exp(z) (z where e is 1),
    taken for |z| < 1, beyond which exp(z) - 1 does not cancel."""
    kept = np.isfinite(lambdas)
    # Columns left alone take λ = 1 (no overflow); Where passes them on.
    lam = np.where(kept, lambdas, 1.0)
    consts = {
        "lam": lam,
        "lam2": 2.0 - lam,
        "zero": np.zeros(1),
        "one": np.ones(1),
        "minus_one": -np.ones(1),
    }
    initializers = {unique(k): np.asarray(v, dtype=dtype) for k, v in consts.items()}
    c = dict(zip(consts, initializers))
    mask = unique("transformed")
    initializers[mask] = kept
    log1p_nodes, a = _log1p(input_name, c, unique)
    names = ("pos", "s", "sign", "s0", "safe", "z", "t", "r", "yj")
    n = {k: unique(k) for k in names}
    expm1_nodes, em1 = _expm1(n["z"], c, unique)
    nodes: Nodes = [
        *log1p_nodes,
        ("GreaterOrEqual", [input_name, c["zero"]], [n["pos"]]),
        ("Where", [n["pos"], c["lam"], c["lam2"]], [n["s"]]),
        ("Where", [n["pos"], c["one"], c["minus_one"]], [n["sign"]]),
        ("Equal", [n["s"], c["zero"]], [n["s0"]]),
        ("Where", [n["s0"], c["one"], n["s"]], [n["safe"]]),
        ("Mul", [n["safe"], a], [n["z"]]),
        *expm1_nodes,
        ("Div", [em1, n["safe"]], [n["t"]]),
        ("Where", [n["s0"], a, n["t"]], [n["r"]]),
        ("Mul", [n["r"], n["sign"]], [n["yj"]]),
        ("Where", [mask, n["yj"], input_name], [output_name]),
    ]
    return initializers, nodes


def _log1p(x: str, c: dict[str, str], unique: Callable[[str], str]) -> tuple[Nodes, str]:
    """Nodes of log1p(|x|) (Goldberg's form, see transform_graph); its name."""
    n = {k: unique(k) for k in ("abs", "u", "d", "d0", "dsafe", "q", "logu", "lq", "a")}
    nodes: Nodes = [
        ("Abs", [x], [n["abs"]]),
        ("Add", [n["abs"], c["one"]], [n["u"]]),
        ("Sub", [n["u"], c["one"]], [n["d"]]),
        ("Equal", [n["d"], c["zero"]], [n["d0"]]),
        ("Where", [n["d0"], c["one"], n["d"]], [n["dsafe"]]),
        ("Div", [n["abs"], n["dsafe"]], [n["q"]]),
        ("Log", [n["u"]], [n["logu"]]),
        ("Mul", [n["logu"], n["q"]], [n["lq"]]),
        ("Where", [n["d0"], n["abs"], n["lq"]], [n["a"]]),
    ]
    return nodes, n["a"]


def _expm1(z: str, c: dict[str, str], unique: Callable[[str], str]) -> tuple[Nodes, str]:
    """Nodes of expm1(z) (Kahan's form for |z| < 1, see transform_graph);
    its name."""
    names = ("e", "em", "le", "le0", "lesafe", "k", "ek", "kahan", "absz", "small", "em1")
    n = {k: unique(k) for k in names}
    nodes: Nodes = [
        ("Exp", [z], [n["e"]]),
        ("Sub", [n["e"], c["one"]], [n["em"]]),
        ("Log", [n["e"]], [n["le"]]),
        ("Equal", [n["le"], c["zero"]], [n["le0"]]),
        ("Where", [n["le0"], c["one"], n["le"]], [n["lesafe"]]),
        ("Div", [z, n["lesafe"]], [n["k"]]),
        ("Mul", [n["em"], n["k"]], [n["ek"]]),
        ("Where", [n["le0"], z, n["ek"]], [n["kahan"]]),
        ("Abs", [z], [n["absz"]]),
        ("Less", [n["absz"], c["one"]], [n["small"]]),
        ("Where", [n["small"], n["kahan"], n["em"]], [n["em1"]]),
    ]
    return nodes, n["em1"]


def model_graph(
    transitions: Transitions,
    lambdas: np.ndarray | None,
    dtype: Any,
    input_name: str,
    output_name: str,
    unique: Callable[[str], str] = lambda name: name,
) -> tuple[dict[str, np.ndarray], Nodes]:
    """A model's graph: its inputs' power transform, if any, then the
    network."""
    if lambdas is None:
        return network_graph(transitions, dtype, input_name, output_name, unique)
    transformed = unique("X_transformed")
    first, before = transform_graph(lambdas, dtype, input_name, transformed, unique)
    weights, after = network_graph(transitions, dtype, transformed, output_name, unique)
    return {**first, **weights}, before + after


def check_size(transitions: Transitions, dtype: Any) -> None:
    """ValueError when the weights in this precision exceed what one ONNX
    model holds (protobuf's 2 GiB), saying what would fit."""
    count = sum(np.size(coef) + np.size(bias) for coef, bias in transitions)
    size = count * np.dtype(dtype).itemsize
    if size <= PROTOBUF_LIMIT:
        return
    advice = (
        "; export with dtype=np.float32, which halves them"
        if count * 4 <= PROTOBUF_LIMIT and np.dtype(dtype) != np.float32
        else "; a smaller network is needed"
    )
    raise ValueError(
        f"the network's {count} weights take {size / 1e9:.3g} GB as "
        f"{np.dtype(dtype).name}, more than the 2 GiB an ONNX model can hold "
        f"(it is one protobuf message){advice}"
    )


def check_dtype(dtype: Any) -> Any:
    dtype = np.dtype(dtype).type
    if dtype not in DTYPES:
        raise ValueError(f"dtype must be np.float32 or np.float64, got {np.dtype(dtype)}")
    return dtype


def _shape(operator: Any) -> None:
    """skl2onnx's shape calculator: (N, n_features) in, (N, n_outputs) out,
    of the input's element type."""
    model = operator.raw_operator
    first = operator.inputs[0]
    operator.outputs[0].type = first.type.__class__(
        [first.get_first_dimension(), model._n_outputs()]
    )


def _convert(scope: Any, operator: Any, container: Any) -> None:
    """skl2onnx's converter: the network's nodes in the input's precision."""
    from onnx import helper
    from skl2onnx.common.data_types import FloatTensorType

    model = operator.raw_operator
    dtype = np.float32 if isinstance(operator.inputs[0].type, FloatTensorType) else np.float64
    initializers, nodes = model_graph(
        model._transitions(),
        getattr(model, "input_lambdas_", None),
        dtype,
        operator.inputs[0].full_name,
        operator.outputs[0].full_name,
        scope.get_unique_variable_name,
    )
    element = helper.np_dtype_to_tensor_dtype(np.dtype(dtype))
    for name, array in initializers.items():
        kind = helper.np_dtype_to_tensor_dtype(array.dtype) if array.dtype == bool else element
        container.add_initializer(name, kind, list(array.shape), array.ravel().tolist())
    for op, inputs, outputs in nodes:
        container.add_node(op, inputs, outputs, name=scope.get_unique_operator_name(op))


_CLASSES: list[type] = []


def register(*classes: type) -> None:
    """Registers the converter for these estimator classes with skl2onnx
    (now if it is imported, else when it is)."""
    _CLASSES.extend(c for c in classes if c not in _CLASSES)
    if "skl2onnx" in sys.modules:
        _register_now()
    elif not any(isinstance(f, _AfterImport) for f in sys.meta_path):
        sys.meta_path.insert(0, _AfterImport())


def _register_now() -> None:
    from skl2onnx import update_registered_converter

    for cls in _CLASSES:
        update_registered_converter(cls, f"Kelvane{cls.__name__}", _shape, _convert)


class _AfterImport(importlib.abc.MetaPathFinder):
    """Registers the converter right after skl2onnx's package module has
    run; then leaves the import machinery."""

    def find_spec(self, name: str, path: Any = None, target: Any = None) -> Any:
        if name != "skl2onnx":
            return None
        sys.meta_path.remove(self)
        spec = importlib.util.find_spec(name)
        if spec is None or spec.loader is None:
            return None
        run = spec.loader.exec_module

        def exec_module(module: Any) -> None:
            run(module)
            _register_now()

        spec.loader.exec_module = exec_module  # type: ignore[method-assign]
        return spec


def model_proto(
    transitions: Transitions,
    num_inputs: int,
    num_outputs: int,
    opset: int,
    dtype: Any,
    lambdas: np.ndarray | None = None,
) -> Any:
    """The model alone (its inputs' power transform, if any, then the
    network) as a checked ``onnx.ModelProto``: input "X" (N, num_inputs),
    output "variable" (N, num_outputs), of ``dtype``."""
    import onnx
    from onnx import helper, numpy_helper

    dtype = check_dtype(dtype)
    element = helper.np_dtype_to_tensor_dtype(np.dtype(dtype))
    initializers, nodes = model_graph(transitions, lambdas, dtype, "X", "variable")
    graph = helper.make_graph(
        [helper.make_node(op, inputs, outputs) for op, inputs, outputs in nodes],
        "kelvane_mlp",
        [helper.make_tensor_value_info("X", element, [None, num_inputs])],
        [helper.make_tensor_value_info("variable", element, [None, num_outputs])],
        [numpy_helper.from_array(a, name) for name, a in initializers.items()],
    )
    model = helper.make_model(
        graph, producer_name="kelvane", opset_imports=[helper.make_opsetid("", opset)]
    )
    # An IR version that ONNX Runtime releases of the last years read.
    model.ir_version = min(model.ir_version, 8)
    onnx.checker.check_model(model)
    return model
