import _native_s_gpu_ as m
import numpy as np
import pytest

STANDARD = {"__doc__", "__file__", "__loader__", "__name__", "__package__", "__spec__"}


def test_module_attributes_and_docstring():
    assert m.__doc__ is None
    assert set(dir(m)) - STANDARD == {"ann_evaluate", "ann_train", "get_cuda_count"}


@pytest.mark.parametrize(
    "name, signature, doc",
    [
        (
            "ann_evaluate",
            "ann_evaluate(arg0: list[int], arg1: numpy.ndarray, arg2: numpy.ndarray)"
            " -> numpy.ndarray",
            "Evaluate ANN",
        ),
        (
            "ann_train",
            "ann_train(arg0: numpy.ndarray[numpy.uint64], "
            "arg1: numpy.ndarray[numpy.float64], arg2: numpy.ndarray[numpy.float64], "
            "arg3: numpy.ndarray[numpy.float64], arg4: int, arg5: float, arg6: int, "
            "arg7: int, arg8: Callable) -> tuple",
            "Train ANN",
        ),
        ("get_cuda_count", "get_cuda_count() -> int", "ANN"),
    ],
)
def test_function_docstrings(name, signature, doc):
    assert getattr(m, name).__doc__ == f"{signature}\n\n{doc}\n"


def test_get_cuda_count_is_zero():
    for _ in range(3):
        count = m.get_cuda_count()
        assert count == 0 and type(count) is int


def test_get_cuda_count_takes_no_arguments():
    with pytest.raises(TypeError, match="incompatible function arguments"):
        m.get_cuda_count(0)


def test_arguments_are_positional_only():
    w = np.zeros(13)
    x = np.zeros((1, 2))
    assert m.ann_evaluate([2, 3], w, x).shape == (1,)
    with pytest.raises(TypeError):
        m.ann_evaluate(layers=[2, 3], weights=w, data=x)
    with pytest.raises(TypeError):
        m.ann_evaluate([2, 3], w, data=x)
    with pytest.raises(TypeError):
        m.ann_evaluate([2, 3], w)
    with pytest.raises(TypeError):
        m.ann_train([2, 3], w, x, [0.0], 0, 1.0, 1, 1, callback=print)
