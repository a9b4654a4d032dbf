"""The trainer's settings: one object built once from ``kelvane.fit``'s
keywords or an estimator's parameters, keyed by the parameter table
(``kelvane._params.TRAINER``), and the policies that turn it into the
native trainer's options.

Every policy is decided here: how many starts ``n_init="auto"`` takes, how
``alpha="auto"`` chooses the penalty, what ``solver="ceres"`` can do, and
which linear solver runs, which is C++'s own answer (``_core.linear_solver``),
asked once and passed on, never predicted again in Python.
"""

from __future__ import annotations

import dataclasses
import math
from collections.abc import Callable, Mapping
from dataclasses import dataclass
from typing import Any

from kelvane import _alpha, _committee, _core, _inputs, _parallel, _params

# Starts of n_init="auto": screened for a tenth of the iterations (3 to
# 10), then only the best trains on; or, where the data are scarce for the
# network (kelvane._alpha.scarce), each trained to its end and all averaged
# as one network (kelvane._committee), which cancels much of the variance
# small networks have on noisy data.
AUTO_STARTS = 4
COMMITTEE = AUTO_STARTS
# Where the screened leader's residuals show little noise (under 1 % of the
# targets' variance, the trainer's test: a nearly noiseless surface, whose
# poor minima full steps settle in), the screening widens to QUIET_STARTS
# starts of QUIET_SCREENING times the iterations, those screened going on,
# where the time left affords it. Noisy data never widen: their fits, and
# their time, stay as they were.
QUIET_STARTS = 12
QUIET_SCREENING = 2

# What alpha="auto" comes to (see kelvane._alpha): the evidence framework
# in the trainer, a held-out split with a moderate penalty, or a choice
# among fixed values and the evidence, by K-fold cross-validation or by
# the curvature of a path of fits on all rows.
EVIDENCE = "evidence"
HELD_OUT = "held_out"
CROSS_VALIDATED = "cross_validated"
CURVATURE = "curvature"
# Full steps end once tol's window gained less than this in log-likelihood
# per iteration (under the residuals' noise): what one weight fitted to pure
# noise gains in 5 % of cases (half χ²₁'s 95 % point), so an iteration that
# gains less would not pass a likelihood-ratio test as one more weight; far
# below what held-out error can tell apart on the tables of bench/tables.py.
# tol=0 turns it off with the relative rule (a fit to max_iter).
LIKELIHOOD_GAIN = 1.92

# The penalty the evidence starts from (see Settings.options).
AUTO_ALPHA_START = 1e-6
# Levenberg-Marquardt steps a batch of a stream takes at most (under the
# prior of the batches before it, see kelvane._stream): bounded work per
# batch, enough to settle the batch's objective.
STREAM_STEPS = 20

# Losses whose ρ is bounded: their influence ψ = 2rρ′ falls to 0 beyond the
# scale (at it for tukey, as 1/r³ for arctan), so a residual far beyond it
# pulls on nothing. From a random start, where most residuals are far, they
# find no direction and stay near a constant; they start instead from a
# huber fit bending where they do (see Settings.monotone_start). cauchy's ψ
# redescends too, but as 1/r: a far residual still pulls, and it fits from
# random starts.
REDESCENDING = frozenset({"arctan", "tukey"})
# A redescending fit hears the rows within its reach (tukey: its scale, where
# ρ′ reaches 0; arctan: where ρ′ falls to 1/100); it must hear at least this
# share of them (weighted): outliers are a minority, else the fit rests on a
# few rows and the scale is far below the noise.
HEARD_SHARE = 0.5
# Tukey's usual constant: its scale at 4.685 noise deviations keeps 95 % of
# least squares' efficiency under Gaussian noise; the scale suggested when a
# fit hears too few rows reaches that far.
TUKEY_C = 4.685


@dataclass(frozen=True)
class Settings:
    """The trainer's parameters (``_params.TRAINER``), checked, as one
    value; ``dataclasses.replace`` derives the settings of a fold, a pass
    of a stream or a cluster from them."""

    max_iter: int = 500
    batch_size: int | str | None = "auto"
    n_init: int | str = "auto"
    threads: int | None = None
    loss: str = "squared_error"
    loss_scale: float = 1.0
    tol: float = 1e-10
    n_iter_no_change: int = 5
    relative_tol: bool = True
    alpha: float | str = "auto"
    time_limit: float | None = None
    callback: Callable[[Any], Any] | None = None
    linear_solver: str = "auto"
    input_scaling: str = "auto"

    @classmethod
    def checked(cls, caller: str, **values: Any) -> Settings:
        """From keywords, each checked against the table (scikit-learn's
        InvalidParameterError, naming the caller, for a bad one)."""
        _params.check(values, caller)
        return cls(**values)

    @classmethod
    def of(cls, params: Mapping[str, Any], **overrides: Any) -> Settings:
        """From an estimator's ``get_params()`` (already checked by
        scikit-learn): the table's entries, then the overrides."""
        values = {name: params[name] for name in _params.TRAINER if name in params}
        return cls(**{**values, **overrides})

    def replace(self, **changes: Any) -> Settings:
        return dataclasses.replace(self, **changes)

    def bend(self) -> float:
        """Where the loss bends, in the targets' units: loss_scale, but
        arctan's (Ceres's) is in squared units."""
        scale = float(self.loss_scale)
        return math.sqrt(scale) if self.loss == "arctan" else scale

    def reach(self) -> float:
        """The residual beyond which a redescending loss hears a row no
        more (see HEARD_SHARE): tukey's scale, where arctan's ρ′ = 1/100."""
        return self.bend() * (99.0**0.25 if self.loss == "arctan" else 1.0)

    def scale_reaching(self, residual: float) -> float:
        """The loss_scale whose reach is this residual."""
        if self.loss == "arctan":
            return float((residual / 99.0**0.25) ** 2)
        return residual

    def monotone_start(self) -> Settings | None:
        """The settings of the fit a fit of a redescending loss starts
        from: huber bending where the loss does, for half the iterations;
        None for other losses (and below two iterations)."""
        if self.loss not in REDESCENDING or int(self.max_iter) < 2:
            return None
        return self.replace(loss="huber", loss_scale=self.bend(), max_iter=int(self.max_iter) // 2)

    def thread_count(self) -> int:
        """The threads of a fit of these settings (see kelvane._parallel)."""
        return _parallel.threads(self.threads)

    def batch(self, num_weights: int) -> int:
        """Rows per mini-batch step; 0 for full batch."""
        if self.batch_size is None:
            return 0
        if isinstance(self.batch_size, str):  # "auto"
            return max(2500, num_weights)
        return int(self.batch_size)

    def options(self, layers: list[int], num_outputs: int, seed: int) -> _core.TrainOptions:
        """The native trainer's options: the one place where Python names
        meet the trainer's."""
        options = _core.TrainOptions()
        options.layers = layers
        options.num_outputs = num_outputs
        options.seed = seed
        if self.n_init == "auto":
            options.num_starts = AUTO_STARTS
            options.screen_iterations = min(max(3, int(self.max_iter) // 10), 10)
            options.quiet_starts = QUIET_STARTS
            options.quiet_screen_iterations = QUIET_SCREENING * options.screen_iterations
        else:
            options.num_starts = int(self.n_init)
        options.max_iterations = min(int(self.max_iter), 2**64 - 1)
        options.batch_size = self.batch(_inputs.allocatable(layers, num_outputs))
        options.num_threads = self.thread_count()
        options.loss = self.loss
        options.loss_scale = float(self.loss_scale)
        options.tolerance = float(self.tol)
        options.tolerance_window = int(self.n_iter_no_change)
        options.relative_tolerance = bool(self.relative_tol)
        options.likelihood_tolerance = LIKELIHOOD_GAIN if self.tol > 0 else 0.0
        # "auto" (or a fold's "evidence"): chosen from the data, starting
        # near zero, so that mini-batch passes (which keep it) and the first
        # full steps are not held back (see TrainLMOptions): a precise fit
        # (sinc to 1e-6) needs weights whose squared norm is thousands, and
        # 1e-3 of that outweighs its residuals until the evidence lowers it.
        options.auto_alpha = isinstance(self.alpha, str)
        options.alpha = AUTO_ALPHA_START if options.auto_alpha else float(self.alpha)
        options.time_limit = 0.0 if self.time_limit is None else float(self.time_limit)
        options.linear_solver = self.linear_solver
        options.two_valued_by_gap = self.input_scaling in ("auto", "gap")
        return options

    def require(
        self,
        solver: str,
        *,
        num_outputs: int = 1,
        early_stopping: bool = False,
        weighted: bool = False,
        incremental: bool = False,
    ) -> None:
        """Refuses what the estimator's ``solver`` cannot do: Ceres's
        trainer (``_native_s_gpu_.ann_train``) has no penalty, held-out
        data, several outputs, sample weights or streams."""
        if solver == "lm":
            return
        if incremental:
            raise ValueError("partial_fit needs solver='lm'")
        penalized = self.alpha != "auto" and float(self.alpha) > 0
        if penalized or early_stopping or num_outputs > 1:
            raise ValueError(
                "solver='ceres' supports neither alpha, early_stopping nor "
                "several outputs; use solver='lm' or set alpha=0 and "
                "early_stopping=False"
            )
        if weighted:
            raise ValueError("solver='ceres' does not take sample_weight")

    def plan(
        self,
        shape: Shape,
        *,
        external: bool = False,
        incremental: bool = False,
        committee: bool = False,
    ) -> Plan:
        """The policies for a fit of this shape: the starts (with
        committee, those n_init="auto" averages: an estimator's), the
        linear solver (C++'s answer, then fixed for the run) and how the
        penalty is chosen. A batch of a stream (incremental) takes at most
        STREAM_STEPS iterations of one start. A redescending loss may start
        from a monotone one (starts_monotone)."""
        graduated = self.starts_monotone(shape, external=external, incremental=incremental)
        base = self.replace(n_init=1, max_iter=STREAM_STEPS) if incremental else self
        single, seconds = base.replace(n_init=1).ask_solver(shape, external)
        members = 1
        if committee and not (incremental or external):
            members = base.committee(shape)
        n_init = base.n_init
        # Networks large enough for matrix-free steps take one start: each
        # is as costly as a whole small fit.
        # A committee begins with one start: more follow where they pay.
        if n_init == "auto" and (single == "cg" or members > 1):
            n_init = 1
        resolved = base.replace(n_init=n_init)
        solver, _ = resolved.ask_solver(shape, external)
        penalty = EVIDENCE
        if not (incremental or external):
            penalty = self.penalty_policy(shape, single)
        return Plan(
            resolved.replace(linear_solver=solver),
            self,
            seconds,
            penalty,
            members,
            incremental,
            graduated,
        )

    def starts_monotone(self, shape: Shape, *, external: bool, incremental: bool) -> bool:
        """Whether a fit of a redescending loss starts from a monotone one
        (see monotone_start): a whole local fit from a random start does. A
        warm start continues from its weights as given. A stream's first
        pass (one step) and a cluster's fit (whose workers evaluate one
        loss) cannot, and are refused."""
        if self.loss not in REDESCENDING or shape.warm:
            return False
        if incremental or external:
            where = "partial_fit" if incremental else "a Dask fit"
            raise ValueError(
                f"{where} cannot begin a fit of the {self.loss} loss: it gives no "
                "pull to residuals beyond its scale, so from random weights it "
                "stays near a constant; fit a first batch locally with fit() "
                "(which starts from a huber fit) and continue from its weights, "
                "or use the huber or cauchy loss"
            )
        return int(self.max_iter) >= 2

    def committee(self, shape: Shape) -> int:
        """How many starts n_init="auto" may average (kelvane._committee
        decides after the first whether more pay); warm starts, fits on
        held-out data and robust losses take one (a member that fits a few
        outliers would pull the mean, and their squared errors cannot tell
        it). The merged network keeps its covariance (prediction
        intervals): as many members as that allows, none where fewer than
        two fit."""
        robust = self.loss != "squared_error"
        if self.n_init != "auto" or shape.warm or shape.validating or robust:
            return 1
        return _committee.most_members(shape.layers, shape.num_outputs, COMMITTEE)

    def ask_solver(self, shape: Shape, external: bool) -> tuple[str, float]:
        """C++'s answer: the linear solver a run of these settings takes
        on this shape, and its predicted seconds per step."""
        options = self.options(shape.layers, shape.num_outputs, 0)
        solver, seconds = _core.linear_solver(
            options, shape.total_weight, external=external, warm=shape.warm
        )
        return str(solver), float(seconds)

    def penalty_policy(self, shape: Shape, solver: str) -> str:
        """How alpha="auto" chooses the penalty (see kelvane._alpha): on
        data scarce for the network, among candidates, whatever the width
        (so that a wider network is held back as a narrower one is): by the
        curvature of a path of fits on all rows where the rows are many
        and the curvature is formed (_alpha.by_curvature), else by K-fold
        cross-validation; on other data by a held-out split where steps
        are matrix-free (the curvature never formed), or by the evidence."""
        if self.alpha != "auto" or shape.warm or shape.validating:
            return EVIDENCE
        count = _inputs.allocatable(shape.layers, shape.num_outputs)
        if self.loss == "squared_error" and _alpha.scarce(shape.total_weight, count):
            if _alpha.by_curvature(shape.total_weight, count):
                return CURVATURE
            return CROSS_VALIDATED
        if solver == "cg" and _alpha.can_hold_out(shape.num_rows):
            return HELD_OUT
        return EVIDENCE


@dataclass(frozen=True)
class Shape:
    """What the policies need to know of a fit's data."""

    layers: list[int]
    num_outputs: int
    num_rows: int
    total_weight: float  # the sample count, or the weights' sum
    warm: bool = False  # starts from given weights
    validating: bool = False  # held-out data given

    @property
    def overparametrised(self) -> bool:
        """More weights than samples (the weights' sum)."""
        return _inputs.allocatable(self.layers, self.num_outputs) > self.total_weight


@dataclass(frozen=True)
class Plan:
    """Settings with every policy decided: ``settings`` as the trainer
    runs them (the linear solver fixed), the ``requested`` ones they came
    from (what the folds of a cross-validation run), the predicted seconds
    per step, how the penalty is chosen (EVIDENCE, HELD_OUT,
    CROSS_VALIDATED, CURVATURE), and how many starts are averaged (1: the best
    start alone)."""

    settings: Settings
    requested: Settings
    seconds: float
    penalty: str
    members: int = 1
    incremental: bool = False  # a pass of a stream
    graduated: bool = False  # starts from a monotone loss (Settings.monotone_start)

    @property
    def linear_solver(self) -> str:
        return self.settings.linear_solver


def _fields_follow_the_table() -> None:
    fields = [f.name for f in dataclasses.fields(Settings)]
    if set(fields) != set(_params.TRAINER):
        raise ImportError(f"Settings {fields} and the parameter table disagree")


_fields_follow_the_table()
