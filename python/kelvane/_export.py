"""``MLPRegressor``'s export, plot and file methods: the fitted model as
ONNX, its loss curve, its model file."""

from __future__ import annotations

from typing import Any

import numpy as np
from sklearn.utils.validation import check_is_fitted

from kelvane import _onnx, _progress, _save


class Export:
    """The methods of a fitted ``MLPRegressor`` that hand its model on."""

    def to_onnx(self: Any, opset: int = 17, dtype: Any = np.float64) -> Any:
        """The fitted network as an ``onnx.ModelProto``.

        Parameters
        ----------
        opset : int, default=17
            The ONNX operator set of the graph.
        dtype : {np.float64, np.float32}, default=np.float64
            Precision of the input, the weights and the output. float64
            matches ``predict`` to about 1e-12; float32 to about 1e-6
            relative, at half the memory and usually higher speed.

        Returns
        -------
        model : onnx.ModelProto
            Input "X" (N, n_features), output "variable" (N, n_outputs),
            both of ``dtype``; MatMul, Add and Tanh nodes, after the
            inputs' power transform where there is one (``input_lambdas_``:
            Abs, Log, Exp, Where and arithmetic nodes). Needs ``onnx``
            (``pip install kelvane[onnx]``). Inside a scikit-learn
            ``Pipeline``, export the whole pipeline with
            ``skl2onnx.to_onnx(pipeline, X[:1])`` instead: the converter is
            registered with skl2onnx.
        """
        return _onnx.model_proto(
            self._transitions(),
            self.layers_[0],
            self._n_outputs(),
            opset,
            dtype,
            getattr(self, "input_lambdas_", None),
        )

    def plot_loss_curve(self: Any, ax: Any = None) -> Any:
        """Plot the training loss (log scale) and, with early stopping, the
        validation R² on a second axis, with a legend of both.

        Parameters
        ----------
        ax : matplotlib Axes or None, default=None
            Where to draw (None: a new figure).

        Returns
        -------
        ax : matplotlib Axes
        """
        check_is_fitted(self, "weights_")
        return _progress.plot_loss_curve(
            self.loss_curve_,
            self.validation_scores_,
            f"{type(self).__name__}{tuple(self.layers_[1:])}",
            ax,
        )

    def save(self: Any, path: Any) -> None:
        """Write the fitted model to a file that ``kelvane.load`` reads.

        Parameters
        ----------
        path : str or path-like
            The file to write (an ``.npz`` archive, no pickle). It is
            written beside ``path`` and renamed over it once complete: a
            file already there survives any failure.

        Notes
        -----
        Arrays: ``format`` (the text "kelvane.MLPRegressor"), ``version``
        (7), ``layers``, ``n_outputs``, ``weights``, ``params`` (the
        parameters as JSON, without ``callback``), ``feature_names`` (may be
        empty), ``n_iter``, ``loss_curve``, ``validation_scores`` (may be
        empty), the covariance's factor (``covariance_rows``,
        ``covariance_cols``, ``covariance_values``, ``covariance_vectors``,
        ``covariance_weights``; all empty without one), ``noise_variance`` (one per
        output), ``alpha``, ``effective_parameters``, and the moments that
        ``partial_fit``'s scaling follows (``stream_n``, ``stream_mean_x``,
        ``stream_m2_x``, ``stream_mean_y``, ``stream_m2_y``): a loaded
        model continues a stream as the one in memory would; and
        ``input_lambdas``, the inputs' power transform (``input_lambdas_``;
        empty without one)."""
        # A subclass's own parameters (DaskMLPRegressor's client) are not the
        # model's: the file keeps those of the estimator that loads it.
        estimator = next(cls for cls in type(self).__mro__ if Export in cls.__bases__)
        _save.save(self, path, estimator)
