from collections.abc import Callable
from typing import Any

import numpy as np

max_threads: int
LOSSES: tuple[str, ...]
STOP_REASONS: tuple[str, ...]
ANN_TRAIN_LOSS_CODES: dict[str, int]

class NonFiniteInputs(ValueError): ...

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

class TrainOptions:
    layers: list[int]
    num_outputs: int
    seed: int
    num_starts: int
    screen_iterations: int
    quiet_starts: int
    quiet_screen_iterations: int
    keep_starts: bool
    uncertainty: bool
    count_parameters: bool
    first_start: int
    max_iterations: int
    batch_size: int
    num_threads: int
    loss: str
    loss_scale: float
    tolerance: float
    tolerance_window: int
    relative_tolerance: bool
    likelihood_tolerance: float
    alpha: float
    auto_alpha: bool
    two_valued_by_gap: bool
    time_limit: float
    linear_solver: str
    def __init__(self) -> None: ...
    def set_prior(
        self, precision: np.ndarray, center: np.ndarray, gradient: np.ndarray
    ) -> None: ...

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

class Partition:
    def __init__(
        self,
        layers: list[int],
        inputs: np.ndarray,
        targets: np.ndarray,
        scaling: Scaling,
        loss: str,
        loss_scale: float,
        threads: int,
        sample_weights: np.ndarray | None = ...,
    ) -> None: ...
    def equations(
        self,
        weights: np.ndarray,
        output_weights: list[float] | None = ...,
        curvature_stride: int = ...,
        first_row: int = ...,
        curvature_share: float = ...,
    ) -> tuple[Any, ...]: ...
    def curvature_weights(self, curvature_stride: int, first_row: int) -> tuple[float, float]: ...
    def cost(self, weights: np.ndarray) -> tuple[Any, ...]: ...
    def gradient(
        self, weights: np.ndarray, output_weights: list[float] | None = ...
    ) -> tuple[Any, ...]: ...
    def product(
        self, weights: np.ndarray, vector: np.ndarray, output_weights: list[float] | None = ...
    ) -> np.ndarray: ...

def train(
    options: TrainOptions,
    inputs: np.ndarray,
    targets: np.ndarray,
    validation: tuple[np.ndarray, np.ndarray]
    | tuple[np.ndarray, np.ndarray, np.ndarray | None]
    | None = ...,
    weights: np.ndarray | None = ...,
    callback: Callable[[IterationRecord], Any] | None = ...,
    sample_weights: np.ndarray | None = ...,
    scaling: Scaling | None = ...,
) -> dict[str, Any]: ...
def fold_scaling(
    layers: list[int],
    weights: np.ndarray,
    scaling: Scaling,
    num_outputs: int = ...,
    linear: bool = ...,
) -> np.ndarray: ...
def unfold_scaling(
    layers: list[int],
    weights: np.ndarray,
    scaling: Scaling,
    num_outputs: int = ...,
    linear: bool = ...,
) -> np.ndarray: ...
def train_external(
    options: TrainOptions,
    training: Any,
    num_samples: float,
    validation: Any,
    num_validation: float,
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
def power_transform(inputs: np.ndarray, lambdas: np.ndarray) -> np.ndarray: ...
def predict(
    layers: list[int], weights: np.ndarray, inputs: np.ndarray, threads: int, num_outputs: int = ...
) -> np.ndarray: ...
def step_cost(
    num_samples: float, num_parameters: int, threads: int, num_outputs: int = 1
) -> tuple[str, float]: ...
def linear_solver(
    options: TrainOptions, num_samples: float, external: bool = ..., warm: bool = ...
) -> tuple[str, float]: ...
def available_memory() -> int: ...
def format_bytes(bytes: float) -> str: ...
def vector_tanh(values: np.ndarray) -> None: ...
def predict_variance(
    layers: list[int],
    weights: np.ndarray,
    inputs: np.ndarray,
    covariance: dict[str, np.ndarray],
    threads: int,
    num_outputs: int = ...,
) -> np.ndarray: ...
