"""The configuration kelvane runs with: ``show_config``."""

from __future__ import annotations

import os
import platform
from typing import Any

import numpy as np

from kelvane import _core, _inputs
from kelvane._version import __version__


def _config() -> dict[str, Any]:
    native = _core.build_config()
    return {
        "kelvane": __version__,
        "python": f"{platform.python_version()} ({platform.python_implementation()})",
        "numpy": np.__version__,
        "simd": {
            "level": native["simd_level"],
            "KELVANE_SIMD": os.environ.get("KELVANE_SIMD") or "not set",
            "compiled": native["simd_compiled"],
            "processor": native["simd_supported"],
            "float64 lanes": native["double_lanes"],
            "float32 lanes": native["float_lanes"],
        },
        "threads": _inputs.threads(None),
        "libraries": native["libraries"],
        "compiler": native.get("compiler", "unknown"),
    }


def _lines(config: dict[str, Any], indent: str = "") -> list[str]:
    lines = []
    for key, value in config.items():
        if isinstance(value, dict):
            lines.append(f"{indent}{key}:")
            lines.extend(_lines(value, indent + "  "))
        else:
            if isinstance(value, list):
                value = ", ".join(value)
            lines.append(f"{indent}{key}: {value}")
    return lines


def show_config(mode: str = "stdout") -> dict[str, Any] | None:
    """Show the configuration kelvane runs with.

    The version; the instruction-set level the native kernels run at (the
    highest the processor supports among those compiled in: ``baseline``
    (x86-64-v2), ``avx2`` (x86-64-v3: AVX2 and FMA) or ``avx512``
    (x86-64-v4), capped by the environment variable ``KELVANE_SIMD`` when
    it is set before kelvane is imported), with the vector widths of that
    code; the thread count ``fit`` and ``predict`` use by default; and the
    libraries the native core was built with or loaded.

    Parameters
    ----------
    mode : {"stdout", "dicts"}, default="stdout"
        "stdout" prints the configuration; "dicts" returns it as nested
        dicts instead.

    Returns
    -------
    config : dict or None
        The configuration for ``mode="dicts"``, else None.

    Examples
    --------
    >>> import kelvane
    >>> kelvane.show_config()  # doctest: +SKIP
    kelvane: 0.2.0
    ...
    simd:
      level: avx2
    ...
    """
    if mode not in ("stdout", "dicts"):
        raise ValueError(f"mode must be 'stdout' or 'dicts', got {mode!r}")
    config = _config()
    if mode == "dicts":
        return config
    print("\n".join(_lines(config)))
    return None
