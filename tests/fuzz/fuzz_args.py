"""Fuzzing harness (atheris) for the argument handling of ann_evaluate and
ann_train: layer lists with hostile entries, arrays of any dtype, shape, byte
order and memory order, odd counts and callbacks. Only the documented
exceptions may come out; anything else, or a crash, is a finding.

Usage: python tests/fuzz/fuzz_args.py -max_total_time=300
"""

import sys

import atheris

with atheris.instrument_imports():
    import numpy as np

from _native_s_gpu_ import ann_evaluate, ann_train

DOCUMENTED = (TypeError, ValueError, RuntimeError, IndexError, MemoryError)
SIZES = [0, 1, 2, 3, 5, 2**31 - 1, 2**32 + 2, 2**40, 2**62, 2**63, 2**64 - 1]
DTYPES = ["f8", "f4", "u2", ">f8", "<f4", "i4", "i8", "u8", "f2", "c8", "b1", "O", "U2", "V8"]
COUNTS = [0, 1, 2, 3, 16, 1025, 2**31 - 1, 2**32 + 1, 2**63, 2**64 - 1]


def make_array(fdp, max_elements=64):
    dtype = DTYPES[fdp.ConsumeIntInRange(0, len(DTYPES) - 1)]
    count = fdp.ConsumeIntInRange(0, max_elements)
    values = np.array(fdp.ConsumeFloatListInRange(count, -1e6, 1e6))
    try:
        array = values.astype(dtype)
    except (TypeError, ValueError):
        array = np.zeros(count, dtype)
    form = fdp.ConsumeIntInRange(0, 6)
    if form == 1 and count:
        array = array[::-1]
    elif form == 2 and count >= 2:
        array = array[::2]
    elif form == 3 and count % 2 == 0 and count:
        array = array.reshape(2, -1).T
    elif form == 4:
        array = array[:1].reshape(()) if count else np.zeros((), array.dtype)
    elif form == 5:
        array = np.broadcast_to(
            array[:1] if count else array, (fdp.ConsumeIntInRange(0, 2**20),) if count else (0,)
        )
    elif form == 6:
        array = array.tolist()
    return array


def make_layers(fdp):
    count = fdp.ConsumeIntInRange(0, 4)
    layers = []
    for _ in range(count):
        if fdp.ConsumeBool():
            layers.append(SIZES[fdp.ConsumeIntInRange(0, len(SIZES) - 1)])
        else:
            layers.append(fdp.ConsumeIntInRange(0, 6))
    if fdp.ConsumeIntInRange(0, 9) == 0:
        layers.append(-1 if fdp.ConsumeBool() else 2.5)
    return layers


def test_one_input(data):
    fdp = atheris.FuzzedDataProvider(data)
    layers = make_layers(fdp)
    if fdp.ConsumeBool():
        try:
            ann_evaluate(layers, make_array(fdp), make_array(fdp))
        except DOCUMENTED:
            pass
        return
    args = [
        np.array(layers, dtype=object) if fdp.ConsumeBool() else layers,
        make_array(fdp),
        make_array(fdp),
        make_array(fdp),
    ]
    loss = fdp.ConsumeIntInRange(-2, 7)
    scale = fdp.ConsumeFloat()
    threads = COUNTS[fdp.ConsumeIntInRange(0, len(COUNTS) - 1)]
    iterations = min(COUNTS[fdp.ConsumeIntInRange(0, len(COUNTS) - 1)], 3)
    answer = [None, True, False, 0][fdp.ConsumeIntInRange(0, 3)]
    try:
        ann_train(*args, loss, scale, threads, iterations, lambda line: answer)
    except DOCUMENTED:
        pass


def main():
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
