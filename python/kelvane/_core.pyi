from typing import Any, Callable, Optional

import numpy as np

max_threads: int

class IterationRecord:
    @property
    def iteration(self) -> int: ...
    @property
    def start(self) -> int: ...
    @property
    def mse(self) -> float: ...
    @property
    def loss(self) -> float: ...
    @property
    def damping(self) -> float: ...
    @property
    def gradient_norm(self) -> float: ...
    @property
    def step_norm(self) -> float: ...
    @property
    def rejections(self) -> int: ...
    @property
    def seconds(self) -> float: ...
    @property
    def validation_mse(self) -> float: ...

def train(layers: list[int], inputs: np.ndarray, targets: np.ndarray,
          weights: Optional[np.ndarray], seed: int, n_init: int, max_iter: int,
          batch_size: int, threads: int, loss: str, loss_scale: float,
          tol: float, time_limit: float,
          callback: Optional[Callable[[IterationRecord], Any]],
          marquardt: bool = ..., alpha: float = ...,
          n_iter_no_change: int = ..., relative_tol: bool = ...,
          validation_inputs: Optional[np.ndarray] = ...,
          validation_targets: Optional[np.ndarray] = ...) -> dict[str, Any]: ...
def predict(layers: list[int], weights: np.ndarray, inputs: np.ndarray,
            threads: int) -> np.ndarray: ...
def train_external(layers: list[int], training: Any, num_samples: int,
                   validation: Any, num_validation: int,
                   input_scale: list[float], input_offset: list[float],
                   target_scale: float, target_offset: float,
                   input_mean: list[float],
                   weights: Optional[np.ndarray], seed: int, n_init: int,
                   max_iter: int, loss: str, loss_scale: float, tol: float,
                   time_limit: float,
                   callback: Optional[Callable[[IterationRecord], Any]],
                   alpha: float, n_iter_no_change: int,
                   relative_tol: bool) -> dict[str, Any]: ...
def standard_scaling(
    means: list[float], deviations: list[float], target_mean: float,
    target_deviation: float,
) -> tuple[list[float], list[float], float, float, list[float]]: ...
def partition_equations(layers: list[int], weights: np.ndarray,
                        inputs: np.ndarray, targets: np.ndarray,
                        input_scale: list[float], input_offset: list[float],
                        target_scale: float, target_offset: float, loss: str,
                        loss_scale: float, jacobian: bool,
                        threads: int) -> tuple[Any, ...]: ...
