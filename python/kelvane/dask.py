"""Training and prediction on a Dask cluster (``distributed``).

``DaskMLPRegressor`` is ``kelvane.MLPRegressor`` for data in a Dask cluster.
The partitions stay on the workers; every Levenberg-Marquardt iteration is
one map-reduce of each partition's normal equations (JᵀJ, Jᵀr, cost) with a
tree reduction on the workers, and the step is solved on the client by the
same native loop that trains locally.
"""

from __future__ import annotations

import contextlib
import copy
import warnings
from collections.abc import Callable, Sequence
from numbers import Integral
from typing import Any

import numpy as np
from sklearn.exceptions import DataConversionWarning
from sklearn.utils._param_validation import Interval, StrOptions
from sklearn.utils.validation import _check_feature_names, check_is_fitted

from kelvane import _core, _inputs, _moments, _onnx, _progress
from kelvane._cluster import (
    ClusterSource,
    partition,
    partition_moments,
    predict_block,
    std_block,
)
from kelvane._deadline import Deadline
from kelvane._estimator import MLPRegressor
from kelvane._inputs import n_outputs as _n_outputs
from kelvane._progress import r2 as _r2
from kelvane._settings import Settings, Shape
from kelvane._state import Data, Run

__all__ = ["DaskMLPRegressor"]


class DaskMLPRegressor(MLPRegressor):
    """``kelvane.MLPRegressor`` trained on a Dask cluster.

    Parameters are ``MLPRegressor``'s, plus ``client``: a
    ``distributed.Client`` (default: the current one, as
    ``distributed.get_client()`` finds it). Only ``solver="lm"``.

    - ``fit(X, y)``: X a dask array chunked by rows (or a dask DataFrame),
      y a dask array or Series with the same row chunks (rechunked to them
      otherwise). NumPy arrays are accepted too.
    - Steps are full batch: ``batch_size`` is not used. Starts (``n_init``)
      run one after another.
    - ``early_stopping`` holds out ``validation_fraction`` of every
      partition's rows (a seeded random draw per partition), so the split
      differs from ``MLPRegressor``'s.
    - ``threads``: threads per partition task on the workers (default 1:
      Dask runs partitions side by side).
    - y may have several columns (a dask array (n, m)): one network with m
      outputs, as ``MLPRegressor`` trains.
    - ``predict(X)`` returns a lazy dask array; ``score`` computes R² on
      the cluster (the mean over outputs); ``to_local()`` gives a plain
      ``MLPRegressor`` (pickling, ONNX export, ``save``, ``partial_fit``).
    - ``partial_fit`` raises ``NotImplementedError``: a stream's batches
      fit in one process.
    - ``time_limit`` counts from the call of ``fit`` (the partitions'
      moments included); a reduction still pending at the deadline is given
      up, the best weights reached kept, with ``stop_reason_``
      "time_limit" and a ``ConvergenceWarning``.
    - Inputs are scaled by the standard deviations the partitions' moments
      give: ``input_scaling="auto"`` (or "gap") neither tells two-valued
      columns apart nor power-transforms skewed ones here
      (``input_lambdas_`` is None).
    """

    _parameter_constraints: dict[str, Any] = {
        **MLPRegressor._parameter_constraints,
        "solver": [StrOptions({"lm"})],
        # A cluster trains the widths given ("auto" chooses in one process).
        "hidden_layer_sizes": ["array-like", Interval(Integral, 1, None, closed="left")],
        "client": "no_validation",
    }

    def __init__(
        self,
        hidden_layer_sizes: int | Sequence[int] = (10,),
        activation: str = "tanh",
        *,
        solver: str = "lm",
        alpha: float | str = "auto",
        batch_size: int | str | None = "auto",
        max_iter: int = 200,
        tol: float = 1e-4,
        random_state: Any = None,
        verbose: int = 0,
        warm_start: bool = False,
        early_stopping: bool = False,
        validation_fraction: float = 0.1,
        n_iter_no_change: int = 10,
        n_init: int | str = "auto",
        threads: int | None = None,
        loss: str = "squared_error",
        loss_scale: float = 1.0,
        time_limit: float | None = None,
        callback: Callable[[Any], Any] | None = None,
        linear_solver: str = "auto",
        input_scaling: str = "auto",
        client: Any = None,
    ) -> None:
        super().__init__(
            hidden_layer_sizes,
            activation,
            solver=solver,
            alpha=alpha,
            batch_size=batch_size,
            max_iter=max_iter,
            tol=tol,
            random_state=random_state,
            verbose=verbose,
            warm_start=warm_start,
            early_stopping=early_stopping,
            validation_fraction=validation_fraction,
            n_iter_no_change=n_iter_no_change,
            n_init=n_init,
            threads=threads,
            loss=loss,
            loss_scale=loss_scale,
            time_limit=time_limit,
            callback=callback,
            linear_solver=linear_solver,
            input_scaling=input_scaling,
        )
        self.client = client

    def __sklearn_clone__(self) -> DaskMLPRegressor:
        # A client is a connection, not a value: clones share it rather than
        # copy it.
        client, self.client = self.client, None
        try:
            twin: DaskMLPRegressor = super().__sklearn_clone__()
        finally:
            self.client = client
        twin.client = client
        return twin

    def _client(self) -> Any:
        if self.client is not None:
            return self.client
        from distributed import get_client

        return get_client()

    def _prepare(self, X: Any, y: Any, sample_weight: Any, warm: bool, rng: Any) -> Data:
        """Dask collections chunked by rows; nothing is computed yet."""
        X, y, names = _as_dask(X, y)
        if sample_weight is not None:
            sample_weight = _dask_y(sample_weight, X)
        if warm and X.shape[1] != self.n_features_in_:
            raise ValueError(
                f"X has {X.shape[1]} features, but {type(self).__name__} is "
                f"expecting {self.n_features_in_} features as input."
            )
        features = {"n_features_in_": int(X.shape[1])}
        if names is not None:
            features["feature_names_in_"] = names
        return Data(
            X,
            y,
            int(X.shape[1]),
            features,
            sample_weight=sample_weight,
            num_samples=float(X.shape[0]),
            num_outputs=_n_outputs(y),
        )

    def _train(
        self,
        settings: Settings,
        data: Data,
        layers: list[int],
        initial: Any,
        seed: int,
        rng: Any,
        deadline: Deadline,
    ) -> Run:
        """Persists the partitions on the workers, trains by the fit's
        deadline, and releases them however the fit ends."""
        client = self._client()
        # Drawn after the start's seed, so that the start's weights are
        # the local estimator's.
        split_seed = int(rng.randint(np.iinfo(np.int32).max))
        fraction = self.validation_fraction if self.early_stopping else 0.0
        import dask

        xs, ys = data.X.to_delayed().ravel(), data.y.to_delayed().ravel()
        offsets = np.concatenate([[0], np.cumsum(data.X.chunks[0])[:-1]]).astype(int)
        ws = (
            [None] * len(ys)
            if data.sample_weight is None
            else data.sample_weight.to_delayed().ravel()
        )
        parts = [
            dask.delayed(partition, pure=True)(xb, yb, wb, int(first), split_seed, fraction, index)
            for index, (xb, yb, wb, first) in enumerate(zip(xs, ys, ws, offsets))
        ]
        futures = client.compute(parts)
        try:
            run = self._train_on(settings, client, futures, layers, initial, seed, deadline)
        except BaseException:
            # A failure to release them (a closed client) must not hide the
            # error that ended the fit.
            with contextlib.suppress(Exception):
                client.cancel(futures)
            raise
        client.cancel(futures)
        return run

    def _train_on(
        self,
        settings: Settings,
        client: Any,
        futures: list[Any],
        layers: list[int],
        initial: Any,
        seed: int,
        deadline: Deadline,
    ) -> Run:
        stats = client.gather(client.map(partition_moments, futures, pure=False))
        train = [s["train"] for s in stats if s["train"]["n"] > 0]
        if not train:
            raise ValueError("sample weights are all zero")
        _, scaling = _moments.scaling(train)
        # Weights as the local estimator counts them (_moments.frequencies).
        factor, n = _moments.partition_frequencies(train)
        m = len(scaling.target_scale)
        config = dict(
            layers=layers,
            scaling=scaling,
            loss=self.loss,
            loss_scale=float(self.loss_scale),
            threads=1 if self.threads is None else int(self.threads),
            weight_factor=factor,
        )
        training = ClusterSource(
            client,
            [f for f, s in zip(futures, stats) if s["train"]["n"] > 0],
            config,
            "train",
            deadline.end,
            rows=[s["train"]["rows"] for s in stats if s["train"]["n"] > 0],
        )
        validation, num_validation, variance = self._held_out(
            client, futures, stats, config, deadline.end
        )
        # The loop runs on this thread, one step at a time on the whole data.
        local = settings.replace(threads=1, batch_size=None)
        shape = Shape(layers, m, int(n), n, initial is not None, validation is not None)
        plan = local.plan(shape, external=True)
        _progress.announce(self.verbose, plan, layers, n, m)
        options = plan.settings.replace(time_limit=deadline.seconds()).options(layers, m, seed)
        with self._progress(variance) as report:
            raw = _core.train_external(
                options,
                training,
                n,
                validation,
                num_validation,
                scaling,
                weights=None if initial is None else np.ascontiguousarray(initial),
                callback=report,
            )
        spread = float(np.mean(_moments.combine(train)[4]))
        raw["reason"] = deadline.settle(raw["reason"], raw["n_iter"], raw["mse"], spread)
        run = Run.of(raw, variance)
        # A stream's moments from the partitions' (not another pass over
        # the data), weighted as frequencies() weighs all rows.
        every = [s[which] for s in stats for which in ("train", "validation")]
        run.moments = _moments.shrunk(
            _moments.merged(every), _moments.partition_frequencies(every)[0]
        )
        return run

    def _held_out(
        self,
        client: Any,
        futures: list[Any],
        stats: list[dict[str, Any]],
        config: dict[str, Any],
        deadline: float | None,
    ) -> tuple[ClusterSource | None, float, float | None]:
        """The validation source, its samples' total weight and its
        targets' (weighted, population) variance; None, 0, None without
        early stopping."""
        if not self.early_stopping:
            return None, 0.0, None
        held = [s["validation"] for s in stats if s["validation"]["n"] > 0]
        count = float(sum(s["n"] for s in held))
        if sum(s["rows"] for s in held) < 2:
            raise ValueError(
                "The validation set is too small: increase "
                "'validation_fraction' or the size of your dataset."
            )
        # Several outputs: their mean variance, so that scores are the
        # variance-weighted R².
        variance = float(np.mean(_moments.combine(held)[4]))
        source = ClusterSource(
            client,
            [f for f, s in zip(futures, stats) if s["validation"]["n"] > 0],
            config,
            "validation",
            deadline,
        )
        return source, count, variance

    def partial_fit(self, X: Any, y: Any, sample_weight: Any = None) -> MLPRegressor:
        """Not on a cluster: a stream's batches fit in one process. Fit the
        whole dask array with ``fit``, or stream batches into the local
        twin (``to_local().partial_fit``)."""
        raise NotImplementedError(
            "DaskMLPRegressor trains on the whole dask array with fit; stream "
            "batches into a local model with to_local().partial_fit(X, y)"
        )

    def __getstate__(self) -> dict[str, Any]:
        # A client is a connection: a pickled model (sent to a worker, saved
        # with joblib) finds the current client when it needs one.
        state = dict(super().__getstate__())
        state["client"] = None
        return state

    def predict(self, X: Any, return_std: bool = False) -> Any:
        """Network outputs: a lazy dask array of shape (n_samples,) (or
        (n_samples, n_outputs) for several outputs) for dask input, a NumPy
        array for anything else; with return_std, also the standard
        deviations (see MLPRegressor.predict), as (mean, std)."""
        check_is_fitted(self, "weights_")
        import dask

        if not dask.is_dask_collection(X):
            return super().predict(X, return_std=return_std)
        # A frame's columns must be the fitted ones, by name and order: its
        # empty pandas twin (_meta) tells them as the local check reads them.
        _check_feature_names(self, getattr(X, "_meta", X), reset=False)
        X, _, _ = _as_dask(X, None)
        if X.shape[1] != self.n_features_in_:
            raise ValueError(
                f"X has {X.shape[1]} features, but {type(self).__name__} is "
                f"expecting {self.n_features_in_} features as input."
            )
        threads = 1 if self.threads is None else int(self.threads)
        shape = _output_chunks(X, self.n_outputs_)
        network = (self.layers_, self.weights_, self.n_outputs_)
        mean = X.map_blocks(predict_block, network, threads, dtype=np.float64, **shape)
        if not return_std:
            return mean
        self._check_intervals()
        std = X.map_blocks(
            std_block,
            network,
            self.covariance_,
            self.noise_variance_,
            threads,
            dtype=np.float64,
            **shape,
        )
        return mean, std

    def score(self, X: Any, y: Any, sample_weight: Any = None) -> float:
        """R² of the predictions (a float), computed on the cluster for
        dask input."""
        import dask

        if not (dask.is_dask_collection(X) or dask.is_dask_collection(y)):
            return float(super().score(X, y, sample_weight=sample_weight))
        if sample_weight is not None:
            raise ValueError("sample_weight is not supported")
        X, y, _ = _as_dask(X, y)
        residual = ((y - self.predict(X)) ** 2).sum(axis=0)
        total = ((y - y.mean(axis=0)) ** 2).sum(axis=0)
        import dask

        residual, total = dask.compute(residual, total)
        # Several outputs: their plain mean, as scikit-learn's score.
        return float(
            np.mean(
                [
                    _r2(float(r), float(t))
                    for r, t in zip(np.atleast_1d(residual), np.atleast_1d(total))
                ]
            )
        )

    def to_local(self) -> MLPRegressor:
        """A plain ``kelvane.MLPRegressor`` with these parameters and weights
        (without the callback, which need not pickle)."""
        check_is_fitted(self, "weights_")
        params = self.get_params()
        params.pop("client")
        params["callback"] = None
        local = MLPRegressor(**params)
        for name, value in vars(self).items():
            if name.endswith("_") and not name.startswith("_"):
                # Its own arrays and lists: editing one model leaves the
                # other alone.
                setattr(local, name, copy.deepcopy(value))
        return local

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        tags.non_deterministic = False
        return tags


def _output_chunks(X: Any, n_outputs: int) -> dict[str, Any]:
    """map_blocks' shape arguments for per-sample outputs of blocks of X."""
    if n_outputs == 1:
        return {"drop_axis": 1}
    return {"chunks": (X.chunks[0], (n_outputs,))}


def _as_dask(X: Any, y: Any) -> tuple[Any, Any, Any]:
    """X (dask array chunked by rows only) and y (1-D, the same row chunks),
    converted from DataFrames and NumPy; the feature names of a DataFrame."""
    X, names = _dask_X(X)
    return X, None if y is None else _dask_y(y, X, columns=True), names


def _dask_X(X: Any) -> tuple[Any, Any]:
    import dask.array as da

    names = None
    _inputs.numeric_columns(X)
    if hasattr(X, "to_dask_array"):
        names = np.asarray(X.columns, dtype=object)
        X = X.to_dask_array(lengths=True)
    elif not isinstance(X, da.Array):
        X = da.from_array(np.asarray(X), chunks=(max(1, min(len(X), 100_000)), -1))
    if X.ndim != 2:
        raise ValueError(
            f"Expected 2D array, got {X.ndim}D array instead: reshape your data "
            "with array.reshape(-1, 1) for a single feature or "
            "array.reshape(1, -1) for a single sample."
        )
    if not np.issubdtype(X.dtype, np.number) or np.issubdtype(X.dtype, np.complexfloating):
        raise ValueError(f"X must hold real numbers, got dtype {X.dtype}")
    return X.rechunk({1: -1}), names


def _dask_y(y: Any, X: Any, columns: bool = False) -> Any:
    """y (or the sample weights) as a dask array chunked like X: 1-D, or
    with columns=True (n, m) for several outputs."""
    import dask.array as da

    if hasattr(y, "to_dask_array"):
        y = y.to_dask_array(lengths=True)
    elif not isinstance(y, da.Array):
        y = da.from_array(np.asarray(y), chunks=-1)
    if y.ndim == 2 and y.shape[1] == 1:
        warnings.warn(
            "A column-vector y was passed when a 1d array was expected. "
            "Please change the shape of y to (n_samples,), for example using "
            "ravel().",
            DataConversionWarning,
            stacklevel=4,
        )
        y = y[:, 0]
    if y.ndim != 1 and not (columns and y.ndim == 2):
        raise ValueError(f"y must be 1-D, got shape {y.shape}")
    if y.shape[0] != X.shape[0]:
        raise ValueError(
            f"Found input variables with inconsistent numbers of samples: "
            f"[{X.shape[0]}, {y.shape[0]}]"
        )
    if y.chunks[0] != X.chunks[0] or y.ndim == 2 and len(y.chunks[1]) > 1:
        y = y.rechunk((X.chunks[0],) + ((y.shape[1],) if y.ndim == 2 else ()))
    return y


_onnx.register(DaskMLPRegressor)
