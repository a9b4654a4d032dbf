"""The flat weight vector's layout: per layer transition the bias vector,
then the weight matrix in column-major order (rows: units of the next
layer), the single linear output appended to the given layers."""

from __future__ import annotations

from typing import Iterator, NamedTuple, Sequence


class Transition(NamedTuple):
    inputs: int   # units feeding the transition
    outputs: int  # units it feeds
    bias: slice
    weights: slice


def transitions(layers: Sequence[int]) -> Iterator[Transition]:
    sizes = [*layers, 1]
    offset = 0
    for n_in, n_out in zip(sizes[:-1], sizes[1:]):
        bias = slice(offset, offset + n_out)
        offset += n_out
        weights = slice(offset, offset + n_in * n_out)
        offset += n_in * n_out
        yield Transition(n_in, n_out, bias, weights)


def count(layers: Sequence[int]) -> int:
    """Length of the flat vector."""
    last = None
    for last in transitions(layers):
        pass
    return 0 if last is None else last.weights.stop
