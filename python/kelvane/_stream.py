"""What a stream's batches taught, carried to the next batch as a prior.

After each batch the rows seen so far are summed up by the Gauss–Newton
quadratic of their objective about the weights reached (a Laplace, or
recursive least squares, update): Q(w) = c + gᵀd + ½ dᵀDd, d = w − w_prev,
with D the accumulated JᵀJ and g the rows' gradient at w_prev. The next
batch minimises its own objective plus Q plus the penalty; a network linear
in its weights streamed this way ends where one fit on all rows ends. The
penalty stays apart from Q (it is counted once, whatever the batches), and
``alpha="auto"`` re-estimates it after each batch by the evidence over
every row seen.

Q lives in the training units of the stream's scaling. When a batch moves
the scaling, Q is carried into the new units exactly: the weights map
linearly between the two units (w_old = S w_new + s), so D becomes SᵀDS and
g Sᵀg; the rows' residuals change units with the targets' scale, which
multiplies the whole quadratic by the square of the scales' ratio (their
mean with several outputs, the one approximation).

D is P×P; networks of more than ``DENSE_LIMIT`` weights keep its diagonal
alone.

Rows seen before (the same inputs, targets and weight; known by a 64-bit
hash of each, kept sorted) replace their share of the memory instead of
adding to it, as incremental Gauss–Newton relinearises a term: before a
batch is added, Q is multiplied by 1 − r, r the batch's weight of rows seen
before over the weight of every row seen. Passes over one table then
refresh the stale linearisations rather than pile them up, the memory
counts each row once (in the evidence too), and it stays what one fit on
the distinct rows would weigh. Identical rows of one table that fall in
different batches count as one row seen twice.

A stream also judges itself as it goes: see kelvane._prequential.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np

from kelvane import _alpha, _core, _covariance, _layout, _moments, _prequential, _state
from kelvane._settings import AUTO_ALPHA_START

# Weights beyond which a stream keeps only the diagonal of the curvature:
# the dense one costs P² to keep and P³ to re-express (as the covariance
# of intervals, kelvane's limit for which is the same).
DENSE_LIMIT = 2000
# Fixed-point rounds of the evidence between batches.
_EVIDENCE_ROUNDS = 10
# The range a re-estimated penalty keeps to.
_ALPHA_RANGE = (AUTO_ALPHA_START, 1e6)
# Where the evidence over a stream's first batch starts.
_FIRST_ALPHA = 1.0
# How far a stream's objective over the rows seen (a sum of squares) may
# fall below zero, relative to where the batch began: rounding.
_COST_SLACK = 1e-8
# Rows of the identity re-expressed at a time (memory of the map).
_CHUNK = 256
# Where each row's hash starts (any odd constant).
_SEED = np.uint64(0x9E3779B97F4A7C15)
# Eigenvalues of a fit's covariance below this fraction of its largest are
# directions it leaves out (a pseudo-inverse's zeros and their rounding):
# they carry no curvature into the stream's precision.
_COVARIANCE_RANK_TOLERANCE = 1e-12


def empty(num_parameters: int, alpha: float) -> dict[str, Any]:
    """The memory of a stream that has seen no rows, under penalty alpha."""
    shape = (num_parameters,) * (2 if num_parameters <= DENSE_LIMIT else 1)
    return {
        "precision": np.zeros(shape),
        "gradient": np.zeros(num_parameters),
        "cost": 0.0,
        "count": 0.0,
        "alpha": float(alpha),
        "seen": np.zeros(0, dtype=np.uint64),
    }


def row_hashes(x: np.ndarray, y: np.ndarray, w: np.ndarray | None) -> np.ndarray:
    """A 64-bit hash of each row's (inputs, targets, weight) bytes."""
    weight = np.ones(len(y)) if w is None else w
    # + 0.0 makes -0.0 hash as 0.0.
    values = np.column_stack([x, np.reshape(y, (len(y), -1)), weight]).astype(np.float64) + 0.0
    bits = np.ascontiguousarray(values).view(np.uint64)
    out = np.full(len(y), _SEED, dtype=np.uint64)
    with np.errstate(over="ignore"):
        for column in bits.T:
            out = _mixed(out ^ column)
    return out


def _mixed(h: np.ndarray) -> np.ndarray:
    """splitmix64's finaliser: every input bit moves every output bit."""
    h = (h ^ (h >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
    h = (h ^ (h >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
    return np.asarray(h ^ (h >> np.uint64(31)))


def known(memory: dict[str, Any], hashes: np.ndarray) -> np.ndarray:
    """Which of the rows (their hashes) the memory has seen."""
    seen = memory["seen"]
    if not len(seen):
        return np.zeros(len(hashes), dtype=bool)
    return np.asarray(seen[np.minimum(np.searchsorted(seen, hashes), len(seen) - 1)] == hashes)


def seen_share(memory: dict[str, Any] | None, hashes: np.ndarray, w: np.ndarray | None) -> float:
    """r: the weight of the batch's rows seen before over that of every row
    the memory counts (0 for a memory without rows or hashes)."""
    if memory is None or not memory["count"] > 0:
        return 0.0
    again = known(memory, hashes)
    weight = float(again.sum() if w is None else w[again].sum())
    return float(min(weight / memory["count"], 1.0))


def forgotten(memory: dict[str, Any], share: float, hashes: np.ndarray) -> dict[str, Any]:
    """memory with the rows seen again (their `share` of it) taken out,
    and the batch's hashes among those seen."""
    keep = 1.0 - share
    seen = np.union1d(memory["seen"], hashes).astype(np.uint64)
    if share == 0.0:
        return {**memory, "seen": seen}
    return {
        **memory,
        "precision": memory["precision"] * keep,
        "gradient": memory["gradient"] * keep,
        "cost": memory["cost"] * keep,
        "count": memory["count"] * keep,
        "seen": seen,
    }


def remembers(memory: dict[str, Any]) -> bool:
    """Whether the memory holds anything of the rows seen."""
    return bool(memory["precision"].any() or memory["gradient"].any())


def prior(memory: dict[str, Any], center: np.ndarray) -> tuple[Any, ...] | None:
    """The trainer's prior (precision, center, gradient) about `center`
    (the weights in training units), None where nothing is remembered."""
    if not remembers(memory):
        return None
    return (memory["precision"], center, memory["gradient"])


def moved(
    memory: dict[str, Any], layers: list[int], outputs: int, old: Any, new: Any
) -> dict[str, Any]:
    """memory (in the units of scaling `old`) in those of scaling `new`."""
    if not remembers(memory) or _same(old, new):
        return memory
    S = _map(layers, outputs, old, new)
    ratio = np.asarray(new.target_scale) / np.asarray(old.target_scale)
    factor = float(np.mean(ratio**2))
    D = memory["precision"]
    if D.ndim == 2:
        precision = semidefinite(np.asarray((S.T @ (S.T @ D).T).T) * factor)
    else:
        precision = np.asarray(S.multiply(S).T @ D).ravel() * factor
    return {
        **memory,
        "precision": precision,
        "gradient": np.asarray(S.T @ memory["gradient"]).ravel() * factor,
        "cost": memory["cost"] * factor,
    }


def _same(a: Any, b: Any) -> bool:
    return all(
        np.array_equal(getattr(a, name), getattr(b, name))
        for name in ("input_scale", "input_offset", "target_scale", "target_offset")
    )


def _map(layers: list[int], outputs: int, old: Any, new: Any) -> Any:
    """S, sparse: the weights in `old`'s training units from those in
    `new`'s (the linear part; the targets' offsets go into the biases)."""
    import scipy.sparse  # only once a stream's scaling moves

    p = _layout.count(layers, outputs)
    parts = []
    for begin in range(0, p, _CHUNK):
        rows = np.eye(p)[begin : begin + _CHUNK]
        raw = _core.fold_scaling(layers, rows, new, outputs, linear=True)
        parts.append(
            scipy.sparse.csr_matrix(_core.unfold_scaling(layers, raw, old, outputs, linear=True))
        )
    # Row k of the stack is S e_k: the stack is Sᵀ.
    return scipy.sparse.vstack(parts).T.tocsr()


def learnt(
    memory: dict[str, Any],
    step: np.ndarray,
    equations: tuple[Any, ...],
    count: float,
) -> dict[str, Any]:
    """memory with a batch added: `step` from the memory's center to the
    batch's weights (training units), the batch's (curvature, gradient,
    cost) there, and its rows' total weight."""
    curvature, gradient, cost = equations
    D, g = memory["precision"], memory["gradient"]
    Dd = D @ step if D.ndim == 2 else D * step
    return {
        **memory,
        "precision": D + curvature,
        "gradient": g + Dd + gradient,
        "cost": memory["cost"] + float(g @ step + 0.5 * step @ Dd) + float(cost),
        "count": memory["count"] + float(count),
    }


def equations(partition: Any, weights: np.ndarray, dense: bool) -> tuple[Any, ...]:
    """(JᵀJ or its diagonal, Jᵀr, cost) of a batch's rows at weights."""
    parts = partition.equations(weights) if dense else partition.gradient(weights)
    return parts[0], parts[1], parts[2]


def evidence(memory: dict[str, Any], weights: np.ndarray, mask: np.ndarray, outputs: int) -> float:
    """The penalty MacKay's evidence gives over every row seen: α = γ σ² /
    Σ w² on the connection weights (mask), σ² = 2 cost / (N m − γ), γ
    counted from the curvature D + α·mask; the memory's own α where the
    curvature cannot be factored."""
    alpha = memory["alpha"]
    D = memory["precision"]
    norm = float(mask @ weights**2)
    residuals = memory["count"] * outputs
    if not np.isfinite(residuals):
        return float(alpha)
    for _ in range(_EVIDENCE_ROUNDS):
        inverse = _inverse_diagonal(D, alpha * mask)
        if inverse is None or norm <= 0:
            return float(alpha)
        gamma = float(mask @ (1.0 - alpha * inverse))
        noise = 2.0 * memory["cost"] / max(residuals - gamma, 1.0)
        alpha = float(np.clip(gamma * noise / norm, *_ALPHA_RANGE))
    return float(alpha)


def _inverse_diagonal(D: np.ndarray, penalty: np.ndarray) -> np.ndarray | None:
    """diag((D + diag(penalty))⁻¹), or 1/(D + penalty) for a diagonal D."""
    import scipy.linalg  # SciPy only where a stream runs: not at import

    if D.ndim == 1:
        total = D + penalty
        return 1.0 / total if (total > 0).all() else None
    try:
        factor = scipy.linalg.cho_factor(D + np.diag(penalty))
    except np.linalg.LinAlgError:
        return None
    return np.diag(scipy.linalg.cho_solve(factor, np.eye(len(D))))


def covariance(
    memory: dict[str, Any],
    layers: list[int],
    outputs: int,
    scaling: Any,
    mask: np.ndarray,
    alpha: float,
) -> tuple[_covariance.Factor | None, float | np.ndarray]:
    """The weights' covariance for raw inputs and targets, σ² A B⁻¹ Aᵀ with
    B = D + α·mask and A the fold's linear part (as the factor of that dense
    matrix: a stream's curvature is dense already), and the noise variance
    per output in the targets' units, from every row seen; (None, NaN) with
    a diagonal curvature or where B cannot be inverted or no residual is
    left."""
    import scipy.linalg

    D = memory["precision"]
    nan = float("nan")
    if D.ndim == 1:
        return None, nan
    try:
        inverse = scipy.linalg.cho_solve(
            scipy.linalg.cho_factor(D + np.diag(alpha * mask)), np.eye(len(D))
        )
    except np.linalg.LinAlgError:
        return None, nan
    gamma = float(len(D) - alpha * mask @ np.diag(inverse))
    freedom = memory["count"] * outputs - gamma
    if not freedom >= 1:
        return None, nan
    noise = 2.0 * memory["cost"] / freedom
    half = _core.fold_scaling(layers, noise * inverse, scaling, outputs, linear=True)
    raw = _core.fold_scaling(layers, np.ascontiguousarray(half.T), scaling, outputs, linear=True)
    variance = noise / np.asarray(scaling.target_scale) ** 2
    factor = _covariance.from_dense(0.5 * (raw + raw.T))
    return factor, (float(variance[0]) if outputs == 1 else variance)


def mask(layers: list[int], outputs: int) -> np.ndarray:
    """1 on the connection weights, 0 on the biases (the penalty's)."""
    out = np.zeros(_layout.count(layers, outputs))
    for t in _layout.transitions(layers, outputs):
        out[t.weights] = 1.0
    return out


def from_fit(
    model: Any, layers: list[int], outputs: int, scaling: Any, count: float
) -> dict[str, Any]:
    """The memory of a fit that a stream continues, in the units of
    `scaling`, from its covariance σ²A B⁻¹Aᵀ (raw units, formed from its
    factor: up to DENSE_LIMIT weights): B again, whose
    data part and penalty are not told apart, about the fit's weights, where
    the data's gradient balances the penalty's; `count` rows (NaN:
    uncounted, the penalty then stays as fitted). Empty where the fit has no
    covariance (the stream then keeps only its weights)."""
    alpha = float(getattr(model, "alpha_", AUTO_ALPHA_START))
    p = _layout.count(layers, outputs)
    cov = getattr(model, "covariance_", None)
    # The evidence's penalties differ by input and layer, and alpha_ is the
    # largest: taken as every weight's, its pull (balanced by the data's
    # at the fit's weights) would crush the network. There the prior is
    # centred on the fit's weights, and the stream's evidence re-estimates
    # the penalty from its start.
    evidence = by_evidence(model)
    if evidence:
        alpha = AUTO_ALPHA_START
    memory = empty(p, alpha)
    if cov is None or p > DENSE_LIMIT:
        return memory
    half = _core.unfold_scaling(layers, cov.dense(), scaling, outputs, linear=True)
    training = _core.unfold_scaling(
        layers, np.ascontiguousarray(half.T), scaling, outputs, linear=True
    )
    noise = float(
        np.mean(np.atleast_1d(model.noise_variance_) * np.asarray(scaling.target_scale) ** 2)
    )
    if not (np.isfinite(training).all() and noise > 0):
        return memory
    precision = noise * _pseudo_inverse(training)
    weights = _core.unfold_scaling(layers, model.weights_, scaling, outputs)
    gamma = float(np.nan_to_num(getattr(model, "effective_parameters_", 0.0)))
    # The gradient on the directions the precision spans (a slope along
    # one without curvature has no minimum), and a cost at least what the
    # quadratic then falls by, so that it stays a sum of squares (≥ 0).
    pull = 0.0 if evidence else -alpha
    gradient = precision @ (training @ (pull * mask(layers, outputs) * weights)) / noise
    drop = 0.5 * float(gradient @ training @ gradient) / noise
    return {
        **memory,
        "precision": precision,
        "gradient": gradient,
        "cost": max(0.5 * noise * max(count * outputs - gamma, 0.0), drop),
        "count": float(count),
    }


def _pseudo_inverse(covariance: np.ndarray) -> np.ndarray:
    """The inverse of a covariance on the directions it spans (eigenvalues
    above _COVARIANCE_RANK_TOLERANCE of the largest), zero on the others:
    symmetric positive semi-definite by construction."""
    values, vectors = np.linalg.eigh(0.5 * (covariance + covariance.T))
    kept = values > _COVARIANCE_RANK_TOLERANCE * max(values[-1], 0.0)
    inverse = np.zeros_like(values)
    inverse[kept] = 1.0 / values[kept]
    return np.asarray((vectors * inverse) @ vectors.T)


def semidefinite(precision: np.ndarray) -> np.ndarray:
    """precision made symmetric positive semi-definite: rounding's
    asymmetry averaged away, negative eigenvalues (entries of a diagonal
    one) clipped to zero."""
    if precision.ndim == 1:
        return np.asarray(np.maximum(precision, 0.0))
    values, vectors = np.linalg.eigh(0.5 * (precision + precision.T))
    if values.size == 0 or values[0] >= 0:
        return np.asarray(0.5 * (precision + precision.T))
    return np.asarray((vectors * np.maximum(values, 0.0)) @ vectors.T)


def by_evidence(model: Any) -> bool:
    """Whether a fit's penalty is the evidence's, one per input and per
    layer (alpha="auto" and none of the fixed candidates chosen)."""
    return model.alpha == "auto" and float(model.alpha_) not in _alpha.CANDIDATES[1:]


def carried(
    model: Any, first: bool, layers: list[int], outputs: int, old: Any, new: Any
) -> dict[str, Any]:
    """The memory the next batch trains under, in the units of scaling
    `new`: empty for a new stream, the stream's own (in `old`'s units until
    now), or that of the fit it continues (see from_fit)."""
    alpha = model.alpha if model.alpha != "auto" else AUTO_ALPHA_START
    if first:
        return empty(_layout.count(layers, outputs), alpha)
    memory = getattr(model, "_stream_memory", None)
    if memory is None:
        count = float("nan") if old is None else model._stream_moments["n"]
        return from_fit(model, layers, outputs, new, count)
    return moved(memory, layers, outputs, old, new)


def after_batch(
    memory: dict[str, Any],
    problem: Any,
    scaling: Any,
    settings: Any,
    center: np.ndarray | None,
    raw: dict[str, Any],
) -> dict[str, Any]:
    """memory with the batch `problem` added, trained from `center` (None:
    no weights yet) into raw["weights"]; alpha="auto" re-estimated (by the
    evidence over every row seen)."""
    layers, outputs = problem.layers, problem.num_outputs
    weights = _core.unfold_scaling(layers, raw["weights"], scaling, outputs)
    rows = _core.Partition(
        layers,
        problem.x,
        problem.y,
        scaling,
        settings.loss,
        settings.loss_scale,
        settings.thread_count(),
        problem.sample_weight,
    )
    step = weights if center is None else weights - center
    dense = memory["precision"].ndim == 2
    count = problem.shape().total_weight
    start = np.inf if center is None else memory["cost"] + float(rows.cost(center)[0])
    memory = learnt(memory, step, equations(rows, weights, dense), count)
    # A fit's rows uncounted (a file from before streams) leave the cost NaN.
    uncounted = np.isnan(memory["count"]) and np.isnan(memory["cost"])
    _check(np.isfinite(weights).all(), 0.0 if uncounted else memory["cost"], start)
    if settings.alpha != "auto":
        return memory
    # The trainer's evidence on a first batch weighs one penalty per input
    # (its alpha the largest): the stream's one level starts afresh.
    if center is None:
        memory = {**memory, "alpha": _FIRST_ALPHA}
    return {**memory, "alpha": evidence(memory, weights, mask(layers, outputs), outputs)}


def _check(finite: bool, cost: float, start: float) -> None:
    """Refuses a batch whose weights are not finite or whose objective over
    every row seen (`cost`, a sum of squares; `start`: where the batch
    began) came out negative beyond rounding: the prior no longer
    describes the rows seen, and a model stored from it would mislead."""
    if finite and np.isfinite(cost) and cost >= -_COST_SLACK * np.fmin(start, abs(cost)):
        return
    raise ValueError(
        "partial_fit: the batch left the stream's objective over the rows seen "
        f"at {cost:.6g} (from {start:.6g}) with "
        f"{'finite' if finite else 'non-finite'} weights; the model was not "
        "updated. Refit on the rows seen (fit), or start a new stream."
    )


def scored(
    memory: dict[str, Any], center: np.ndarray | None, problem: Any, scaling: Any, fresh: np.ndarray
) -> dict[str, Any]:
    """memory with each penalty candidate's squared error (training units)
    on the batch's rows not seen before added: the weights the memory's
    quadratic gives under that penalty, which those rows have not taught.
    Summed over a stream's first pass, they are its penalty's
    cross-validation (see penalty). Not before the memory counts as many
    rows as weights: its weights then say little of those of all rows."""
    if center is None or not fresh.any() or not memory["count"] >= len(center):
        return memory
    layers, outputs = problem.layers, problem.num_outputs
    x, y = problem.x[fresh], np.reshape(problem.y, (len(fresh), -1))[fresh]
    w = None if problem.sample_weight is None else problem.sample_weight[fresh]
    # The rows scaled as the trainer scales them: errors in training
    # units, whatever the targets' unit.
    rows = _core.Partition(layers, np.ascontiguousarray(x), y, scaling, "squared_error", 1.0, 1, w)
    errors = [
        2.0 * float(rows.cost(_minimum(memory, center, alpha, layers, outputs))[0])
        for alpha in _alphas(memory)
    ]
    return {**memory, "errors": memory.get("errors", 0.0) + np.array(errors)}


def penalty(memory: dict[str, Any], num_weights: int) -> float:
    """The penalty a batch trains under: the memory's own (as given, or
    the evidence's), or, while the rows seen are scarce for the network
    (where fit cross-validates it, see kelvane._alpha), the candidate whose
    weights predicted the rows not yet seen best (the evidence unless
    another is better by more than _alpha.MARGIN)."""
    errors = memory.get("errors")
    if errors is None or not _alpha.scarce(memory["count"], num_weights):
        return float(memory["alpha"])
    return _alphas(memory)[_alpha.pick(np.asarray(errors))]


def _alphas(memory: dict[str, Any]) -> list[float]:
    """The candidates' penalties, the evidence's first."""
    return [memory["alpha"] if isinstance(c, str) else float(c) for c in _alpha.CANDIDATES]


def _minimum(
    memory: dict[str, Any], center: np.ndarray, alpha: float, layers: list[int], outputs: int
) -> np.ndarray:
    """The weights minimising the memory's quadratic plus the penalty
    alpha: one Newton step from its center."""
    import scipy.linalg

    penalty = alpha * mask(layers, outputs)
    D, g = memory["precision"], memory["gradient"] + penalty * center
    if D.ndim == 1:
        total = D + penalty
        return np.asarray(center - np.divide(g, total, out=np.zeros_like(g), where=total > 0))
    B = D + np.diag(penalty)
    try:
        return np.asarray(center - scipy.linalg.cho_solve(scipy.linalg.cho_factor(B), g))
    except np.linalg.LinAlgError:
        return np.asarray(center - np.linalg.lstsq(B, g, rcond=None)[0])


@dataclass
class Batch:
    """A batch of a stream as it trains: the moments of every row seen
    with it (rows seen before replacing their share), the scaling they
    give, the memory carried into that scaling (scored and forgotten as the
    batch requires), the weights it starts from in training units (None
    for a new stream) and the penalty it trains under (None: the evidence
    on the batch itself, a new stream's under alpha="auto")."""

    moments: dict[str, Any]
    scaling: Any
    memory: dict[str, Any]
    center: np.ndarray | None
    alpha: float | None

    @classmethod
    def of(
        cls, model: Any, first: bool, problem: Any, settings: Any, initial: Any, outputs: int
    ) -> Batch:
        layers = problem.layers
        hashes = row_hashes(problem.x, problem.y, problem.sample_weight)
        remembered = None if first else getattr(model, "_stream_memory", None)
        share = seen_share(remembered, hashes, problem.sample_weight)
        seen = None if first else getattr(model, "_stream_moments", None)
        old = None if seen is None else _moments.scaling([seen], neutral=True)[1]
        batch = _moments.moments(problem.x, problem.y, problem.sample_weight)
        kept = None if seen is None else _moments.shrunk(seen, 1.0 - share)
        moments = _moments.merged([batch] if kept is None else [kept, batch])
        _, scaling = _moments.scaling([moments], neutral=True)
        memory = carried(model, first, layers, outputs, old, scaling)
        center = None if first else _core.unfold_scaling(layers, initial, scaling, outputs)
        if settings.alpha == "auto" and settings.loss == "squared_error":
            memory = scored(memory, center, problem, scaling, ~known(memory, hashes))
        memory = _prequential.tallied(memory, center, problem, scaling, seen, hashes)
        memory = forgotten(memory, share, hashes)
        alpha = penalty(memory, _layout.count(layers, outputs))
        return cls(
            moments, scaling, memory, center, None if first and model.alpha == "auto" else alpha
        )

    def prior(self) -> tuple[Any, ...] | None:
        return None if self.center is None else prior(self.memory, self.center)


def run(
    raw: dict[str, Any], memory: dict[str, Any], layers: list[int], outputs: int, scaling: Any
) -> Any:
    """The estimator's record of a batch's fit: one record per batch, and
    intervals from every row seen (see covariance)."""
    result = _state.Run.of(raw, None)
    result.n_iter, result.history = min(result.n_iter, 1), result.history[-1:]
    alpha = penalty(memory, _layout.count(layers, outputs))
    result.covariance, result.noise_variance = covariance(
        memory, layers, outputs, scaling, mask(layers, outputs), alpha
    )
    result.alpha = alpha
    return result
