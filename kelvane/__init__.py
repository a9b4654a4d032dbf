"""Fit and run small fully connected tanh regression networks.

``fit`` trains by Levenberg-Marquardt on the normal equations (full batch or
mini-batch), ``predict`` evaluates on several threads. Weights travel as one
flat float64 vector in the layout that ``_native_s_gpu_.ann_evaluate`` takes.
"""

from kelvane._api import FitResult, IterationRecord, fit, num_parameters, predict

__all__ = ["FitResult", "IterationRecord", "fit", "num_parameters", "predict"]
