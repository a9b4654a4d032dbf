"""Evaluate and train small fully connected tanh networks (one linear output).

Weights travel as one flat vector: for each layer transition, the bias vector,
then the weight matrix in column-major order (rows = units of the next layer).
"""

from typing import Callable

import numpy
import numpy.typing

def ann_evaluate(
    arg0: list[int],
    arg1: numpy.ndarray,
    arg2: numpy.ndarray,
    /,
) -> numpy.ndarray:
    """Evaluate ANN

    arg0: layer sizes (inputs, then hidden widths); arg1: float64 or float32
    flat weights, whose dtype selects the precision; arg2: float64, float32
    or uint16 samples, each sample's inputs together. Returns one output per
    sample, in the weights' precision.
    """

def ann_train(
    arg0: numpy.typing.ArrayLike,
    arg1: numpy.typing.ArrayLike,
    arg2: numpy.typing.ArrayLike,
    arg3: numpy.typing.ArrayLike,
    arg4: int,
    arg5: float,
    arg6: int,
    arg7: int,
    arg8: Callable[[str], object],
    /,
) -> tuple[numpy.ndarray, str]:
    """Train ANN

    arg0: layer sizes; arg1: initial flat weights; arg2: inputs, sample after
    sample; arg3: one target per sample; arg4: loss (1 Huber, 2 soft L1,
    3 Cauchy, 4 arctan, 5 Tukey, other values plain least squares); arg5: the
    loss scale; arg6: solver threads; arg7: maximum iterations; arg8: called
    with one progress line per iteration, training goes on while it returns
    None. Returns (fitted float64 weights, the solver's full report).
    """

def get_cuda_count() -> int:
    """ANN

    The number of compute devices: always 0, all work runs on the CPU.
    """
