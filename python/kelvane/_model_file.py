"""The model file: an ``.npz`` archive of a few named arrays, written
atomically and read with every size bounded before anything is inflated.

Nothing in a file is unpickled or executed, and a file that is not a model
(foreign, corrupt, truncated, oversized, encrypted, a zip bomb) fails with
``ValueError`` before it can cost more memory than the model it claims to
hold.
"""

from __future__ import annotations

import io
import json
import os
import secrets
import stat
import zipfile
from collections.abc import Callable, Iterable, Set
from typing import Any

import numpy as np

# Room for an .npy header (magic, version, the header dictionary).
_HEADER = 4096
# Text members: the format name, the parameters as JSON.
_TEXT_LIMIT = 64 * 1024
# Layers of a network a file may declare, inputs included.
_MAX_LAYERS = 4096
# Characters of one feature name.
_NAME_LIMIT = 1024
# Every integer of a model file (sizes, counts) is below this.
_INTEGER_LIMIT = 2**63
# How far a deflated member may inflate: numbers never compress this well,
# only the padding of a zip bomb does.
_MAX_RATIO = 64


def _keep_mode(descriptor: int, target: str) -> None:
    """Gives the new file the permissions of the one it replaces (a new
    file has the umask's, as ``open`` gives)."""
    try:
        os.fchmod(descriptor, stat.S_IMODE(os.stat(target).st_mode))
    except FileNotFoundError:
        pass


def write(path: Any, arrays: dict[str, np.ndarray]) -> None:
    """Writes the arrays as an uncompressed ``.npz`` to a temporary file
    beside ``path`` and renames it over ``path`` only once complete, so a
    file already there survives any failure. A symbolic link is written
    through (the link stays), and a file replaced keeps its permissions."""
    target = os.path.realpath(os.fspath(path))
    folder, name = os.path.split(target)
    temporary = os.path.join(folder, f".{name}.{secrets.token_hex(6)}.tmp")
    descriptor = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
    try:
        with os.fdopen(descriptor, "wb") as handle:
            _keep_mode(handle.fileno(), target)
            np.savez(handle, **arrays)  # type: ignore[arg-type]
            handle.flush()
            os.fsync(handle.fileno())
        os.replace(temporary, target)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise


class Reader:
    """Members of a model file, read one at a time with a size limit each.

    ``member(name, kind, limit)`` checks the member's zip entry (plain or
    deflated, not encrypted, declared size within the limit) and its .npy
    header (dtype kind, shape) before inflating at most ``limit`` bytes.
    Any failure is a ``ValueError`` naming the file.
    """

    def __init__(self, path: Any, names: set[str], optional: Set[str] = frozenset()) -> None:
        """names: the members a file must have; optional: ones it may."""
        self.path = os.fspath(path)
        try:
            self.archive = zipfile.ZipFile(self.path)
            entries = self.archive.infolist()
        except (FileNotFoundError, IsADirectoryError, PermissionError):
            raise
        except Exception as error:
            raise self.invalid(f"not a zip archive ({error})") from None
        self.entries: dict[str | None, zipfile.ZipInfo] = {}
        found = sorted(entry.filename for entry in entries)
        if "format" in names and "format.npy" not in found:
            self.close()
            shown = ", ".join(repr(f) for f in found[:5]) + (", ..." if len(found) > 5 else "")
            raise self.invalid(
                "no 'format' member, so not a file written by MLPRegressor.save "
                f"(it holds {shown or 'nothing'})"
            )
        for entry in entries:
            key = entry.filename[:-4] if entry.filename.endswith(".npy") else None
            if key not in names | set(optional) or key in self.entries:
                self.close()
                raise self.invalid(f"unexpected member {entry.filename!r}")
            self.entries[key] = entry
        missing = names - set(self.entries)
        if missing:
            self.close()
            raise self.invalid(f"missing member {sorted(missing)[0]!r}")

    def has(self, names: Iterable[str]) -> bool:
        """Whether the file holds all of these members."""
        return all(name in self.entries for name in names)

    def invalid(self, reason: str) -> ValueError:
        return ValueError(f"{self.path!r} is not a valid kelvane model file: {reason}")

    def close(self) -> None:
        self.archive.close()

    def __enter__(self) -> Reader:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def member(
        self,
        name: str,
        kinds: str,
        ndim: int,
        limit: int,
        check: Callable[[tuple[int, ...]], bool] | None = None,
    ) -> np.ndarray:
        """The array `name`: dtype kind among `kinds`, `ndim` dimensions,
        at most `limit` bytes of data, shape accepted by `check`."""
        entry = self.entries[name]
        if entry.flag_bits & 0x1:
            raise self.invalid(f"member {name!r} is encrypted")
        if entry.compress_type not in (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED):
            raise self.invalid(f"member {name!r} uses compression {entry.compress_type}")
        if entry.file_size > limit + _HEADER:
            raise self.invalid(
                f"member {name!r} is {entry.file_size} bytes, more than this model needs"
            )
        # The declared size may lie: at most this much is ever inflated.
        most = limit + _HEADER
        if entry.compress_type == zipfile.ZIP_DEFLATED:
            most = min(most, _MAX_RATIO * entry.compress_size + _HEADER)
        try:
            raw = _read_at_most(self.archive, entry, most + 1)
            if len(raw) > most:
                raise self.invalid(f"member {name!r} inflates beyond what this model needs")
            return self._array(name, raw, kinds, ndim, limit, check)
        except ValueError as error:
            if str(error).startswith(repr(self.path)):
                raise
            raise self.invalid(f"member {name!r}: {error}") from None
        except Exception as error:
            raise self.invalid(f"member {name!r} cannot be read ({error})") from None

    def _array(
        self,
        name: str,
        raw: bytearray,
        kinds: str,
        ndim: int,
        limit: int,
        check: Callable[[tuple[int, ...]], bool] | None,
    ) -> np.ndarray:
        stream = io.BytesIO(bytes(raw[:_HEADER]))
        version = np.lib.format.read_magic(stream)
        if version == (1, 0):
            shape, fortran, dtype = np.lib.format.read_array_header_1_0(stream)
        elif version == (2, 0):
            shape, fortran, dtype = np.lib.format.read_array_header_2_0(stream)
        else:
            raise self.invalid(f"member {name!r} has .npy version {version}")
        if dtype.kind not in kinds or dtype.hasobject or len(shape) != ndim:
            raise self.invalid(f"member {name!r} has type {dtype} and shape {shape}")
        count = int(np.prod(shape, dtype=object))
        if count * dtype.itemsize > limit:
            raise self.invalid(f"member {name!r} of shape {shape} is larger than this model needs")
        if check is not None and not check(shape):
            raise self.invalid(f"member {name!r} has shape {shape}")
        start = stream.tell()
        if len(raw) != start + count * dtype.itemsize:
            raise self.invalid(f"member {name!r} does not hold the data its header declares")
        data = np.frombuffer(raw, dtype=dtype, count=count, offset=start)
        if dtype.kind == "u" and data.size and int(data.max()) >= _INTEGER_LIMIT:
            # Sizes and counts that no machine can hold, nor a signed
            # 64-bit integer represent.
            raise self.invalid(f"member {name!r} holds {int(data.max())}, beyond 2**63 - 1")
        return data.reshape(shape, order="F" if fortran else "C").copy()

    def text(self, name: str, limit: int = _TEXT_LIMIT) -> str:
        return str(self.member(name, "U", 0, 4 * limit))

    def integer(self, name: str) -> int:
        return int(self.member(name, "iu", 0, 8))

    def json(self, name: str) -> Any:
        try:
            return json.loads(self.text(name))
        except (ValueError, RecursionError) as error:
            raise self.invalid(f"member {name!r} is not JSON ({error})") from None


def _read_at_most(archive: zipfile.ZipFile, entry: zipfile.ZipInfo, size: int) -> bytearray:
    """Up to `size` bytes of a member, inflated a piece at a time so that
    nothing beyond them is ever held."""
    out = bytearray()
    with archive.open(entry) as stream:
        while len(out) < size:
            piece = stream.read(min(1 << 16, size - len(out)))
            if not piece:
                break
            out += piece
    return out


def layers_limit() -> int:
    return 8 * _MAX_LAYERS


def names_limit(count: int) -> int:
    return 4 * _NAME_LIMIT * count
