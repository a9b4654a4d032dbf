"""alpha="auto" on scarce data of many rows: the candidates fitted as a
warm-started path on all rows, each scored by generalised cross-validation
from the curvature its fit forms (kelvane._alpha.path)."""

import numpy as np
import pytest
from conftest import forward
from kelvane import MLPRegressor, _alpha, _core, _deadline, _settings, _train
from kelvane._settings import Settings, Shape


def _biases(layers):
    """1 on each layer's biases (unpenalised), 0 on its weights, in the
    flat layout (per transition the bias, then the matrix)."""
    sizes, mask = [*layers, 1], []
    for i in range(len(sizes) - 1):
        mask += [1] * sizes[i + 1] + [0] * (sizes[i] * sizes[i + 1])
    return np.array(mask, dtype=bool)


def _jacobian(layers, weights, x, step=1e-6):
    """The network's outputs' derivatives by central differences."""
    columns = []
    for k in range(weights.size):
        up, down = weights.copy(), weights.copy()
        up[k] += step
        down[k] -= step
        columns.append((forward(layers, up, x) - forward(layers, down, x)) / (2 * step))
    return np.column_stack(columns)


@pytest.mark.parametrize("weighted", [False, True])
def test_the_score_is_gcv_from_the_leverages_of_the_penalised_curvature(weighted):
    """A [2, 3] network under the penalty 0.5, trained in units where the
    scaling is the identity: the path's score equals n·RSS / (n − Σ h_i)²
    with the leverages h_i = w_i j_iᵀ (JᵀWJ + A)⁻¹ j_i from a
    finite-difference Jacobian and a dense solve (A on the weights, not
    the biases; n the total sample weight)."""
    rng = np.random.default_rng(0)
    layers, alpha = [2, 3], 0.5
    x = rng.normal(size=(40, 2))
    y = np.sin(x[:, 0]) + 0.5 * x[:, 1] + 0.1 * rng.normal(size=40)
    w = rng.integers(1, 4, 40).astype(float) if weighted else np.ones(40)
    options = Settings(alpha=alpha, n_init=1).options(layers, 1, 0)
    # As the path fits a fixed penalty: γ counted, no covariance.
    options.uncertainty, options.count_parameters = False, True
    identity = _core.standard_scaling([0.0, 0.0], [1.0, 1.0], [0.0], [1.0])
    result = _core.train(options, x, y, sample_weights=w if weighted else None, scaling=identity)
    weights = np.asarray(result["weights"])

    jac = _jacobian(layers, weights, x)
    penalty = np.where(_biases(layers), 0.0, alpha)
    curvature = jac.T @ (w[:, None] * jac) + np.diag(penalty)
    leverages = w * np.einsum("ij,ji->i", jac, np.linalg.solve(curvature, jac.T))
    rss = float(np.sum(w * (y - forward(layers, weights, x)) ** 2))
    n = w.sum()
    expected = n * rss / (n - leverages.sum()) ** 2

    problem = _train.Problem.of(layers, x, y, w if weighted else None)
    plan = Settings(alpha="auto").plan(problem.shape())
    _, score = _train.path_fits(plan, problem, 0)
    error, determined = score(result)
    assert determined == pytest.approx(leverages.sum(), rel=1e-5)
    assert error == pytest.approx(expected, rel=1e-5)


def test_the_path_starts_each_candidate_from_the_one_before():
    """Only the first candidate starts cold; each later one from the fit
    before it, the evidence first, then the fixed penalties upward."""
    starts = []

    def train(alpha, weights, left):
        starts.append((alpha, weights))
        return {"weights": f"w{alpha}", "reason": "tol"}

    chosen, fit = _alpha.path(train, lambda r: (1.0, 5.0), None, ("evidence", 100.0, 10.0, 1.0))
    assert starts == [("evidence", None), (1.0, "wevidence"), (10.0, "w1.0"), (100.0, "w10.0")]
    # Every score ties: the fewest determined parameters, then the first.
    assert chosen == "evidence" and fit["weights"] == "wevidence"


def test_a_warm_started_candidate_takes_fewer_iterations_than_a_cold_one():
    """On the path's own fits (a (10,) network on 1,200 rows), the penalty
    10 from the fit at 1 converges in fewer iterations than from a random
    start."""
    rng = np.random.default_rng(1)
    x = rng.uniform(-2, 2, (1200, 4))
    y = np.sin(x[:, 0]) * x[:, 1] + 0.5 * x[:, 2] ** 2 + 0.3 * rng.normal(size=1200)
    problem = _train.Problem.of([4, 10], x, y)
    train, _ = _train.path_fits(Settings(alpha="auto").plan(problem.shape()), problem, 0)
    below = train(1.0, None, None)
    warm = train(10.0, below["weights"], None)
    cold = train(10.0, None, None)
    assert warm["reason"] != "max_iter"
    assert warm["n_iter"] < cold["n_iter"]


def _noise_and_smooth(rows=1200):
    rng = np.random.default_rng(2)
    x = rng.uniform(-2, 2, (rows, 5))
    return x, {
        "noise": rng.normal(size=rows),
        "smooth": np.sin(x[:, 0]) + 0.5 * x[:, 1] * x[:, 2],
    }


@pytest.mark.many_fits
@pytest.mark.parametrize("target, largest", [("noise", True), ("smooth", False)])
def test_the_path_chooses_the_largest_penalty_for_noise_and_a_small_one_for_a_smooth_function(
    monkeypatch, target, largest
):
    """(20,) on 1,200 rows of 5 inputs (141 weights, scarce): pure noise
    gets the strongest candidate; a noiseless smooth function the
    evidence or the weakest one, and a close fit."""
    x, targets = _noise_and_smooth()
    chosen, real = [], _alpha.path
    monkeypatch.setattr(_alpha, "path", lambda *a, **k: _recorded(chosen, real, a, k))
    model = MLPRegressor((20,), random_state=0).fit(x, targets[target])
    (alpha,) = chosen
    if largest:
        assert alpha == max(_alpha.CANDIDATES[1:])
    else:
        assert alpha in ("evidence", min(_alpha.CANDIDATES[1:]))
        assert model.score(x, targets[target]) > 0.99


def _recorded(chosen, real, args, kwargs):
    result = real(*args, **kwargs)
    chosen.append(result[0])
    return result


@pytest.mark.parametrize(
    "limit, scored, chosen",
    [
        (None, 4, 10.0),  # uncut: 10 scores lowest
        (2.5, 2, 1.0),  # the evidence and 1 done: the best of those
        (0.5, 0, "evidence"),  # the first fit unfinished: nothing compares
    ],
)
def test_a_cut_path_compares_only_the_candidates_it_completed(monkeypatch, limit, scored, chosen):
    now = [0.0]
    monkeypatch.setattr(_deadline, "now", lambda: now[0])
    errors = {"evidence": 1.0, 1.0: 0.9, 10.0: 0.5, 100.0: 0.8}
    fits = []

    def train(alpha, weights, left):
        now[0] += 1.0
        fits.append(alpha)
        return {"weights": alpha, "reason": "time_limit" if now[0] > (limit or 1e9) else "tol"}

    deadline = _deadline.Deadline(limit)
    picked, fit = _alpha.path(train, lambda r: (errors[r["weights"]], 1.0), deadline, tuple(errors))
    assert picked == chosen
    assert (fit is None) == (scored == 0)
    # No fit begins that the deadline would cut.
    assert len(fits) <= scored + 1
    if scored == 4:
        assert deadline.cuts == []
    else:
        (cut,) = deadline.cuts
        assert f"the penalty search after {scored} of 4 candidates" in cut


def test_the_path_ends_once_the_score_rises_past_its_best():
    fits = []
    errors = {"evidence": 1.0, 1.0: 0.5, 10.0: 0.8, 100.0: 0.2}

    def train(alpha, weights, left):
        fits.append(alpha)
        return {"weights": alpha, "reason": "tol"}

    picked, _ = _alpha.path(train, lambda r: (errors[r["weights"]], 1.0), None, tuple(errors))
    assert fits == ["evidence", 1.0, 10.0] and picked == 1.0


@pytest.mark.parametrize(
    "rows, weight, loss, policy",
    [
        (1200, None, "squared_error", _settings.CURVATURE),
        (900, None, "squared_error", _settings.CROSS_VALIDATED),
        # Sample weights count as frequencies: 600 rows of weight 2.
        (600, 2.0, "squared_error", _settings.CURVATURE),
        (1200, None, "huber", _settings.EVIDENCE),
    ],
)
def test_many_rows_are_scored_by_the_curvature_and_few_by_folds(rows, weight, loss, policy):
    total = rows * (weight or 1.0)
    shape = Shape([5, 20], 1, rows, total)
    assert Settings(loss=loss).penalty_policy(shape, "dense") == policy
