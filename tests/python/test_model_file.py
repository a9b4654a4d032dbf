"""Model files: saving never destroys what was there, loading any file is
bounded and fails only with ValueError."""

import io
import json
import os
import struct
import tracemalloc
import zipfile

import kelvane
import numpy as np
import pytest
from kelvane import MLPRegressor, _covariance


@pytest.fixture(scope="module")
def model():
    rng = np.random.default_rng(1)
    X = rng.uniform(-1, 1, (200, 3))
    return MLPRegressor((4,), random_state=0, max_iter=5).fit(X, X.sum(axis=1)), X


@pytest.fixture
def members(model, tmp_path):
    path = tmp_path / "model.npz"
    model[0].save(path)
    with zipfile.ZipFile(path) as archive:
        return {info.filename: archive.read(info) for info in archive.infolist()}


def _zip(entries, method=zipfile.ZIP_STORED):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", compression=method) as archive:
        for name, data in entries.items():
            archive.writestr(name, data)
    return buffer.getvalue()


def _npy(array):
    buffer = io.BytesIO()
    np.save(buffer, array, allow_pickle=True)
    return buffer.getvalue()


def _with(members, **replaced):
    return _zip({**members, **{f"{k}.npy": _npy(v) for k, v in replaced.items()}})


def _flag(raw, flag=None, method=None):
    """The archive with every member's general purpose flag or compression
    method rewritten, in local and central headers alike."""
    data = bytearray(raw)
    for signature, flag_at, method_at in ((b"PK\x03\x04", 6, 8), (b"PK\x01\x02", 8, 10)):
        start = 0
        while (start := data.find(signature, start)) >= 0:
            if flag is not None:
                data[start + flag_at : start + flag_at + 2] = struct.pack("<H", flag)
            if method is not None:
                data[start + method_at : start + method_at + 2] = struct.pack("<H", method)
            start += 4
    return bytes(data)


def _bomb(members, member, count):
    """A deflated member declaring `count` float64 zeros."""
    entries = dict(members)
    entries[f"{member}.npy"] = _npy(np.zeros(count))
    return _zip(entries, zipfile.ZIP_DEFLATED)


def _bad_deflate(members):
    raw = bytearray(_zip(members, zipfile.ZIP_DEFLATED))
    start = raw.find(b"PK\x03\x04")
    name_length, extra_length = struct.unpack("<HH", raw[start + 26 : start + 30])
    body = start + 30 + name_length + extra_length
    raw[body : body + 16] = b"\xff" * 16
    return bytes(raw)


HOSTILE = {
    "not a zip": lambda m: b"\x93NUMPY" + bytes(range(200)),
    "a plain .npy": lambda m: _npy(np.arange(3)),
    "truncated": lambda m: _zip(m)[: len(_zip(m)) // 2],
    "bad deflate": _bad_deflate,
    "encrypted flag": lambda m: _flag(_zip(m), flag=1),
    "unknown compression": lambda m: _flag(_zip(m), method=99),
    "bzip2 compression": lambda m: _zip(m, zipfile.ZIP_BZIP2),
    "missing member": lambda m: _zip({k: v for k, v in m.items() if k != "weights.npy"}),
    "extra member": lambda m: _zip({**m, "extra.npy": _npy(np.zeros(3))}),
    "pickled object": lambda m: _with(m, layers=np.array([object()], dtype=object)),
    "oversize weights": lambda m: _with(m, weights=np.zeros(10**5)),
    "oversize layers": lambda m: _with(m, layers=np.ones(10**5, dtype=np.int64)),
    "curve longer than the iterations": lambda m: _with(m, loss_curve=np.zeros(1000)),
    "zip bomb curve": lambda m: _bomb(
        {**m, "n_iter.npy": _npy(np.array(2**22))}, "loss_curve", 2**22
    ),
    "zip bomb weights": lambda m: _bomb(
        {**m, "layers.npy": _npy(np.array([3, 2**18]))}, "weights", 5 * 2**18 + 1
    ),
    "deep params": lambda m: _with(m, params=np.array("[" * 20000 + "]" * 20000)),
    "params not a dict": lambda m: _with(m, params=np.array("[1, 2]")),
    "bad params": lambda m: _with(m, params=np.array('{"solver": "sgd"}')),
    "wrong format": lambda m: _with(m, format=np.array("something.else")),
    "nan weights": lambda m: _with(m, weights=np.full(21, np.nan)),
    "feature names that do not fit": lambda m: _with(m, feature_names=np.array(["a", "b"])),
    "infinite input_lambdas": lambda m: _with(m, input_lambdas=np.array([0.5, np.inf, 0.2])),
    "input_lambdas of another width": lambda m: _with(m, input_lambdas=np.full(2, 0.5)),
    "input_lambdas in a version 4 file": lambda m: _with(m, version=np.array(4)),
    "a layer of 2**63 units": lambda m: _with(m, layers=np.array([3, 2**63], dtype=np.uint64)),
    "a layer of 2**64 - 1 units": lambda m: _with(
        m, layers=np.array([3, 2**64 - 1], dtype=np.uint64)
    ),
}


@pytest.mark.parametrize("case", sorted(HOSTILE))
def test_hostile_files_fail_with_value_error_in_bounded_memory(members, tmp_path, case):
    path = tmp_path / "hostile.npz"
    path.write_bytes(HOSTILE[case](members))
    tracemalloc.start()
    try:
        with pytest.raises(ValueError, match="is not a valid kelvane model file"):
            kelvane.load(path)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    # A small multiple of the file plus the (tiny) model it may claim.
    assert peak < 64 * path.stat().st_size + 2**20, peak


def test_the_reasons_name_what_is_wrong(members, tmp_path):
    path = tmp_path / "m.npz"
    for raw, reason in (
        (
            _zip({k: v for k, v in members.items() if k != "format.npy"}),
            "no 'format' member, so not a file written by MLPRegressor.save",
        ),
        (
            _zip({"a.npy": _npy(np.arange(3))}),
            r"not a file written by MLPRegressor.save \(it holds 'a.npy'\)",
        ),
        (_zip({**members, "x.npy": b""}), "unexpected member 'x.npy'"),
        (_flag(_zip(members), flag=1), "is encrypted"),
    ):
        path.write_bytes(raw)
        with pytest.raises(ValueError, match=reason):
            kelvane.load(path)


def _stored(members, name):
    return np.load(io.BytesIO(members[f"{name}.npy"]))


# Members edited to values no fit gives, each refused naming the member.
EDITED = {
    "negative noise variance": ("noise_variance", lambda m: np.array(-1.0)),
    "NaN noise variance": ("noise_variance", lambda m: np.array(np.nan)),
    "infinite noise variance": ("noise_variance", lambda m: np.array(np.inf)),
    "negative definite covariance": (
        "covariance_weights",
        lambda m: -1e3 * np.abs(_stored(m, "covariance_weights")),
    ),
    "asymmetric covariance": (
        "covariance_values",
        lambda m: _stored(m, "covariance_values") * (1 + (_stored(m, "covariance_rows") > 0)),
    ),
    "NaN in the covariance": (
        "covariance_vectors",
        lambda m: _stored(m, "covariance_vectors") * np.nan,
    ),
    "negative alpha": ("alpha", lambda m: np.array(-1.0)),
    "infinite effective parameters": ("effective_parameters", lambda m: np.array(np.inf)),
    "lambda 50": ("input_lambdas", lambda m: np.array([0.5, 50.0, np.nan])),
    "lambda -3": ("input_lambdas", lambda m: np.array([-3.0, np.nan, np.nan])),
}


@pytest.mark.parametrize("case", sorted(EDITED))
def test_edited_members_are_refused_by_name(members, tmp_path, case):
    name, value = EDITED[case]
    path = tmp_path / "edited.npz"
    path.write_bytes(_with(members, **{name: value(members)}))
    # Each part of the covariance's factor is named as the covariance.
    named = name.split("_")[0] if name.startswith("covariance") else f"{name} "
    with pytest.raises(ValueError, match=f"is not a valid kelvane model file: the {named}"):
        kelvane.load(path)


def test_valid_values_at_their_limits_load(model, members, tmp_path):
    # λ at both ends of the fitter's range and NaN (an input left as it is).
    path = tmp_path / "limits.npz"
    path.write_bytes(_with(members, input_lambdas=np.array([0.0, 1.0, np.nan])))
    loaded = kelvane.load(path)
    np.testing.assert_array_equal(loaded.input_lambdas_, [0.0, 1.0, np.nan])
    # A model without degrees of freedom left: no covariance, NaN noise.
    path.write_bytes(_with(members, **_covariance.arrays(None), noise_variance=np.array(np.nan)))
    assert np.isnan(kelvane.load(path).noise_variance_)
    x = model[1][:5]
    model[0].save(path)
    for a, b in zip(model[0].predict(x, True), kelvane.load(path).predict(x, True)):
        np.testing.assert_array_equal(a, b)


def test_numpy_valued_parameters_save_and_load(model, tmp_path):
    _, X = model
    y = X.sum(axis=1)
    params = dict(
        hidden_layer_sizes=np.array([3]),
        alpha=np.float32(0.1),
        tol=np.float32(1e-4),
        time_limit=np.float32(60.0),
        loss_scale=np.float64(2.0),
        max_iter=np.int64(4),
        warm_start=np.bool_(False),
        early_stopping=np.bool_(False),
        random_state=np.int64(3),
    )
    fitted = MLPRegressor(**params).fit(X, y)
    path = tmp_path / "numpy.npz"
    fitted.save(path)
    loaded = kelvane.load(path)
    np.testing.assert_array_equal(loaded.predict(X), fitted.predict(X))
    assert loaded.hidden_layer_sizes == (3,) and loaded.alpha == pytest.approx(0.1)
    with zipfile.ZipFile(path) as archive:
        saved = json.loads(str(np.load(io.BytesIO(archive.read("params.npy")))))
    assert saved["max_iter"] == 4 and saved["warm_start"] is False


def test_a_subclass_with_its_own_parameters_saves_a_file_that_loads(model, tmp_path):
    # As DaskMLPRegressor adds its client: a parameter that is not the model's.
    class WithClient(MLPRegressor):
        def __init__(self, hidden_layer_sizes=(10,), *, client=None, **params):
            super().__init__(hidden_layer_sizes, **params)
            self.client = client

    fitted, X = model
    twin = WithClient((4,), client=object())
    vars(twin).update({k: v for k, v in vars(fitted).items() if k.endswith("_")})
    path = tmp_path / "subclass.npz"
    twin.save(path)
    loaded = kelvane.load(path)
    assert type(loaded) is MLPRegressor and loaded.hidden_layer_sizes == (4,)
    np.testing.assert_array_equal(loaded.predict(X), fitted.predict(X))


def test_a_failed_save_leaves_the_file_that_was_there(model, tmp_path, monkeypatch):
    fitted, _ = model
    path = tmp_path / "keep.npz"
    fitted.save(path)
    before = path.read_bytes()

    def disk_full(handle, **arrays):
        handle.write(b"partial")
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(kelvane._model_file.np, "savez", disk_full)
    with pytest.raises(OSError, match="No space left"):
        fitted.save(path)
    monkeypatch.undo()
    broken = MLPRegressor(**fitted.get_params())
    vars(broken).update({k: v for k, v in vars(fitted).items() if k.endswith("_")})
    broken.alpha = object()  # no JSON for it
    with pytest.raises(TypeError):
        broken.save(path)
    assert path.read_bytes() == before
    assert os.listdir(tmp_path) == ["keep.npz"]
    assert kelvane.load(path).predict(model[1]).shape == (200,)


def test_a_save_over_a_file_keeps_its_permissions_and_a_link_stays_a_link(model, tmp_path):
    fitted, X = model
    private = tmp_path / "private.npz"
    private.write_bytes(b"old")
    private.chmod(0o600)
    target = tmp_path / "models" / "current.npz"
    target.parent.mkdir()
    target.write_bytes(b"old")
    link = tmp_path / "link.npz"
    link.symlink_to(target)
    fitted.save(private)
    fitted.save(link)
    assert oct(private.stat().st_mode & 0o777) == oct(0o600)
    assert link.is_symlink() and os.readlink(link) == str(target)
    np.testing.assert_array_equal(kelvane.load(target).predict(X), fitted.predict(X))
    assert sorted(p.name for p in target.parent.iterdir()) == ["current.npz"]
