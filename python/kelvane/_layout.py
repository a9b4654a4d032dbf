"""The flat weight vector's layout: per layer transition the bias vector,
then the weight matrix in column-major order (rows: units of the next
layer), the linear outputs (one unless given) appended to the given
layers."""

from __future__ import annotations

from collections.abc import Iterator, Sequence
from typing import NamedTuple


class Transition(NamedTuple):
    inputs: int  # units feeding the transition
    outputs: int  # units it feeds
    bias: slice
    weights: slice


def transitions(layers: Sequence[int], outputs: int = 1) -> Iterator[Transition]:
    sizes = [*layers, outputs]
    offset = 0
    for n_in, n_out in zip(sizes[:-1], sizes[1:]):
        bias = slice(offset, offset + n_out)
        offset += n_out
        weights = slice(offset, offset + n_in * n_out)
        offset += n_in * n_out
        yield Transition(n_in, n_out, bias, weights)


def count(layers: Sequence[int], outputs: int = 1) -> int:
    """Length of the flat vector."""
    stop = 0
    for transition in transitions(layers, outputs):
        stop = transition.weights.stop
    return stop


def outputs(layers: Sequence[int], num_weights: int) -> int:
    """The number of outputs of a flat vector of num_weights weights (each
    output adds its bias and one weight per unit of the last layer); 0 if
    no count fits."""
    one = count(layers)
    per_output = layers[-1] + 1
    extra = num_weights - one
    if extra < 0 or extra % per_output:
        return 0
    return 1 + extra // per_output
