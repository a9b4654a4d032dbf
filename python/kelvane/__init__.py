"""Fit and run small fully connected tanh regression networks.

``fit`` trains by Levenberg-Marquardt on the normal equations (full batch or
mini-batch), ``predict`` evaluates on several threads. Weights travel as one
flat float64 vector in the layout that ``_native_s_gpu_.ann_evaluate`` takes.
``MLPRegressor`` puts both behind scikit-learn's estimator interface;
``load`` reads a model that ``MLPRegressor.save`` wrote. ``kelvane.dask``
(imported on its own; needs Dask's ``distributed``) trains on a cluster.
``show_config`` tells the instruction-set level the native kernels run at.
"""

from typing import TYPE_CHECKING, Any

from kelvane._api import FitResult, fit, num_parameters, predict, step_cost
from kelvane._config import show_config
from kelvane._core import IterationRecord
from kelvane._version import __version__ as __version__

if TYPE_CHECKING:
    from kelvane._estimator import MLPRegressor
    from kelvane._persistence import load

__all__ = [
    "FitResult",
    "IterationRecord",
    "MLPRegressor",
    "fit",
    "load",
    "num_parameters",
    "predict",
    "show_config",
    "step_cost",
]


def __getattr__(name: str) -> Any:
    # The estimator brings scikit-learn along: imported on first use, so
    # that fit and predict alone start quickly.
    if name == "MLPRegressor":
        from kelvane._estimator import MLPRegressor

        return MLPRegressor
    if name == "load":
        from kelvane._persistence import load

        return load
    raise AttributeError(f"module 'kelvane' has no attribute {name!r}")
