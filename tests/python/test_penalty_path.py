"""alpha="auto" on scarce data of many rows: the candidates fitted as a
warm-started path on most rows, each scored on the rows held out of them
(kelvane._alpha.path)."""

import numpy as np
import pytest
from conftest import forward
from kelvane import MLPRegressor, _alpha, _deadline, _settings, _train
from kelvane._settings import Settings, Shape


def _held(rows, seed=0):
    """The rows the path holds out: a seeded fifth of them."""
    order = np.random.default_rng([seed, 1]).permutation(rows)
    return np.sort(order[: int(round(rows * _alpha.PATH_HELD_OUT))])


def test_the_score_is_the_error_on_rows_the_path_never_fits():
    """A candidate's fit is the same whatever the held-out rows' targets,
    and its score is their squared error under its weights (a NumPy
    forward pass), with the determined parameters beside it."""
    rng = np.random.default_rng(0)
    x = rng.uniform(-2, 2, (1200, 4))
    y = np.sin(x[:, 0]) * x[:, 1] + 0.3 * rng.normal(size=1200)
    held = _held(1200)
    moved = y.copy()
    moved[held] += 100.0
    fits = []
    for targets in (y, moved):
        problem = _train.Problem.of([4, 10], x, targets)
        train, score = _train.path_fits(Settings(alpha="auto").plan(problem.shape()), problem, 0)
        result = train(1.0, None, None)
        fits.append((np.asarray(result["weights"]), score(result)))
    np.testing.assert_array_equal(fits[0][0], fits[1][0])
    for (weights, (error, determined)), targets in zip(fits, (y, moved)):
        expected = np.mean((forward([4, 10], weights, x[held]) - targets[held]) ** 2)
        assert error == pytest.approx(expected, rel=1e-9)
        assert 1.0 < determined < weights.size


@pytest.mark.many_fits
def test_noise_over_many_inputs_gets_the_largest_penalty():
    """1,000 rows of pure noise over 20 inputs: a penalty the curvature's
    own error estimate favoured (1) fits the noise; the held-out rows
    choose the largest, and the model predicts about the mean."""
    rng = np.random.default_rng(0)
    x, y = rng.normal(size=(1000, 20)), rng.normal(size=1000)
    model = MLPRegressor(random_state=0).fit(x, y)
    assert model.alpha_ == max(_alpha.CANDIDATES[1:])
    xt, yt = rng.normal(size=(5000, 20)), rng.normal(size=5000)
    assert model.score(xt, yt) > -0.02


def test_the_path_starts_each_candidate_from_the_one_before():
    """Only the first candidate starts cold; each later one from the fit
    before it, the evidence first, then the fixed penalties upward."""
    starts = []

    def train(alpha, weights, left):
        starts.append((alpha, weights))
        return {"weights": f"w{alpha}", "reason": "tol"}

    chosen, fit = _alpha.path(train, lambda r: (1.0, 5.0), None, ("evidence", 100.0, 10.0, 1.0))
    assert starts == [("evidence", None), (1.0, "wevidence"), (10.0, "w1.0"), (100.0, "w10.0")]
    # Every score ties: a fixed penalty of the fewest determined
    # parameters, the first of them.
    assert chosen == 1.0 and fit["weights"] == "w1.0"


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


@pytest.mark.parametrize(
    "scores, chosen",
    [
        # The evidence barely lower than a fixed penalty: the fixed one (the
        # evidence's final fit can determine far more than its scored one).
        ({"evidence": (0.92595, 47.0), 100.0: (0.92451, 66.0)}, 100.0),
        ({"evidence": (0.920, 47.0), 100.0: (0.924, 66.0)}, 100.0),
        # The evidence clearly lowest: the evidence.
        ({"evidence": (0.80, 90.0), 1.0: (0.90, 120.0), 100.0: (0.95, 20.0)}, "evidence"),
        # Among fixed penalties within the margin, the fewest determined.
        ({1.0: (0.500, 80.0), 10.0: (0.501, 40.0), 100.0: (0.60, 10.0)}, 10.0),
        ({"evidence": (np.inf, 1.0)}, "evidence"),
    ],
)
def test_the_path_prefers_a_fixed_penalty_to_an_evidence_barely_ahead(scores, chosen):
    assert _alpha.simplest(scores) == chosen


def test_a_held_out_row_has_no_copy_among_the_rows_it_scores():
    """Repeated rows stay on one side of the path's split, which holds out
    about its share of the rows."""
    rng = np.random.default_rng(0)
    x, y = rng.normal(size=(600, 4)), rng.normal(size=600)
    xd, yd = np.vstack([x, x[:300]]), np.concatenate([y, y[:300]])
    held, kept = _alpha._held_rows(xd, yd, 0, _alpha.PATH_HELD_OUT)
    assert np.intersect1d(held, kept).size == 0 and held.size + kept.size == 900
    rows = np.column_stack([xd, yd])
    as_set = lambda idx: {r.tobytes() for r in rows[idx]}  # noqa: E731
    assert not as_set(held) & as_set(kept)
    assert abs(held.size - 0.2 * 900) <= 2
