from collections.abc import Callable
from typing import Any

import numpy as np

max_threads: int

def build_config() -> dict[str, Any]: ...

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

LOSSES: tuple[str, ...]
STOP_REASONS: tuple[str, ...]

class TrainOptions:
    layers: list[int]
    num_outputs: int
    seed: int
    num_starts: int
    max_iterations: int
    batch_size: int
    polish: bool
    num_threads: int
    loss: str
    loss_scale: float
    tolerance: float
    tolerance_window: int
    relative_tolerance: bool
    alpha: float
    gradient_tolerance: float
    time_limit: float
    marquardt_scaling: bool
    def __init__(self) -> None: ...

class Scaling:
    @property
    def input_scale(self) -> list[float]: ...
    @property
    def input_offset(self) -> list[float]: ...
    @property
    def target_scale(self) -> list[float]: ...
    @property
    def target_offset(self) -> list[float]: ...
    @property
    def input_mean(self) -> list[float]: ...

def train(
    options: TrainOptions,
    inputs: np.ndarray,
    targets: np.ndarray,
    validation_inputs: np.ndarray | None = ...,
    validation_targets: np.ndarray | None = ...,
    weights: np.ndarray | None = ...,
    callback: Callable[[IterationRecord], Any] | None = ...,
    sample_weights: np.ndarray | None = ...,
    scaling: Scaling | None = ...,
) -> dict[str, Any]: ...
def train_external(
    options: TrainOptions,
    training: Any,
    num_samples: int,
    validation: Any,
    num_validation: int,
    scaling: Scaling,
    weights: np.ndarray | None = ...,
    callback: Callable[[IterationRecord], Any] | None = ...,
) -> dict[str, Any]: ...
def standard_scaling(
    means: list[float],
    deviations: list[float],
    target_means: list[float],
    target_deviations: list[float],
) -> Scaling: ...
def partition_equations(
    layers: list[int],
    weights: np.ndarray,
    inputs: np.ndarray,
    targets: np.ndarray,
    scaling: Scaling,
    loss: str,
    loss_scale: float,
    jacobian: bool,
    threads: int,
) -> tuple[Any, ...]: ...
def predict(
    layers: list[int], weights: np.ndarray, inputs: np.ndarray, threads: int, num_outputs: int = ...
) -> np.ndarray: ...
