"""time_limit: one deadline for the whole fit. Time is faked (kelvane's
deadlines read kelvane._deadline.now) and advanced by the work done, so
that the deadline passes at a known point; no test bounds real seconds."""

import warnings

import kelvane
import numpy as np
import pytest
from kelvane import MLPRegressor, _alpha, _deadline, _parallel, _train
from sklearn.exceptions import ConvergenceWarning


@pytest.fixture
def clock(monkeypatch):
    """A fake clock for every deadline: [seconds], advanced by the tests."""
    now = [0.0]
    monkeypatch.setattr(_deadline, "now", lambda: now[0])
    return now


# The fake seconds a quick fit of a search takes.
FOLD_FIT = 10.0


@pytest.fixture
def timed_fold_fits(monkeypatch, clock):
    """Every quick fit of a search (a penalty's fold, a width's) advances
    the fake clock by FOLD_FIT; the final fit then has real seconds to
    spare. The clock counts one fit at a time: the searches' fits run one
    after another (test_parallel times fits side by side)."""
    monkeypatch.setattr(_parallel, "SEGMENTS_PER_THREAD", 0)
    real = _train.fold_fits

    def timed(*args, **kwargs):
        train, score = real(*args, **kwargs)

        def timed_train(*fit_args):
            clock[0] += FOLD_FIT
            return train(*fit_args)

        return timed_train, score

    monkeypatch.setattr(_train, "fold_fits", timed)
    return clock


def _table(rows, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.uniform(-2, 2, (rows, 3))
    y = np.sin(x[:, 0]) * x[:, 1] + 0.5 * x[:, 2] ** 2 + 0.1 * rng.normal(size=rows)
    return x, y


def _r2(y, predicted):
    return 1.0 - np.mean((y - predicted) ** 2) / np.var(y)


# Fold k's error of each candidate: 100 is best on the first fold by far, 10
# on the others (and overall). A candidate scored on fewer folds has a
# smaller sum: comparing sums over different folds would pick it.
FOLD_ERRORS = {"evidence": [1.0, 1.0], 100.0: [0.5, 2.0], 10.0: [0.9, 0.2], 1.0: [1.5, 1.5]}


@pytest.mark.parametrize(
    "limit, chosen, complete",
    [
        (None, 10.0, 5),  # uncut: 10 wins over all folds
        (5.5, 100.0, 1),  # fold 0 done, fold 1 not begun: the best on fold 0
        (9.5, 10.0, 2),  # folds 0 and 1 done
        (2.5, "evidence", 0),  # fold 0 unfinished: nothing compares
        (0.5, "evidence", 0),
    ],
)
def test_a_cut_search_compares_candidates_only_on_folds_all_completed(
    clock, limit, chosen, complete
):
    x, y = _table(50)
    fits = []

    def train(xf, yf, swf, alpha, left):
        clock[0] += 1.0
        fits.append(alpha)
        return alpha

    def score(alpha, xh, yh, swh):
        fold = len(fits) > 4  # the second fold and later score alike
        return FOLD_ERRORS[alpha][fold]

    deadline = _deadline.Deadline(limit)
    assert _alpha.choose(train, score, x, y, None, 0, deadline, tuple(FOLD_ERRORS)) == chosen
    assert len(fits) >= 4 * complete
    if complete == 5:
        assert deadline.cuts == []
    else:
        (cut,) = deadline.cuts
        assert f"the penalty search after {complete} of 5 folds" in cut
        # No fit begins that the deadline would cut.
        assert clock[0] <= limit + 1.0


def test_a_cut_penalty_search_leaves_the_final_fit_its_time(timed_fold_fits):
    x, y = _table(400)
    x_test, y_test = _table(400, seed=1)
    uncut = MLPRegressor((10,), random_state=0).fit(x, y)
    assert uncut.stop_reason_ != "time_limit"
    # The search gets half of 120 s: one fold of the four candidates; the
    # next would not end in time. The final fit has the other 80 s.
    with pytest.warns(ConvergenceWarning, match="the penalty search after 1 of 5 folds"):
        cut = MLPRegressor((10,), random_state=0, time_limit=120.0).fit(x, y)
    assert cut.stop_reason_ == "time_limit"
    assert cut.n_iter_ > 5
    assert _r2(y_test, cut.predict(x_test)) > _r2(y_test, uncut.predict(x_test)) - 0.05
    assert _r2(y_test, cut.predict(x_test)) > 0.8


def test_kelvane_fit_names_the_cut_in_its_reason_and_a_warning(timed_fold_fits):
    x, y = _table(200)
    # 25 s for the search: one fold fit, then the next would not end in
    # time. Nothing compares: the evidence chooses.
    with pytest.warns(ConvergenceWarning, match="penalty search after 0 of 5 folds") as caught:
        result = kelvane.fit([3, 10], x, y, random_state=0, time_limit=50.0)
    assert result.reason == "time_limit" and "penalty search" in result.message
    assert "no better than predicting" not in str(caught[0].message)
    assert result.mse < 0.2 * np.var(y)


@pytest.mark.parametrize(
    "limit, scored, widths",
    [
        # A width takes 20 fold fits (5 folds, 4 penalties): 200 s; the
        # search gets 0.3 of the limit: the default's and no time for
        # another, or too little for the default.
        (700.0, "1 of 3", {(10,)}),
        (500.0, "0 of 3", set()),
    ],
)
def test_the_width_search_scores_the_default_first_and_keeps_to_its_share(
    timed_fold_fits, limit, scored, widths
):
    x, y = _table(200)
    with pytest.warns(ConvergenceWarning, match=f"the width search after {scored} widths"):
        model = MLPRegressor("auto", random_state=0, time_limit=limit).fit(x, y)
    # No narrower width scored on the time the default could not finish.
    assert model.hidden_layer_sizes_ == (10,)
    assert set(model.width_scores_) == widths
    assert model.stop_reason_ == "time_limit"
    assert model.score(x, y) > 0.8


def test_ceres_starts_end_at_the_deadline(clock):
    x, y = _table(300)
    after = []

    def one_second_per_record(record):
        clock[0] += 1.0
        if clock[0] > 2.0:
            after.append(record.start)

    with pytest.warns(ConvergenceWarning, match="the Ceres starts during start 1 of 400"):
        model = MLPRegressor(
            (5,),
            solver="ceres",
            alpha=0.0,
            n_init=400,
            max_iter=100,
            random_state=0,
            time_limit=2.0,
            callback=one_second_per_record,
        ).fit(x, y)
    # One record at most after the deadline, and no start begun after it.
    assert len(after) <= 1 and set(after) <= {0}
    assert model.stop_reason_ == "time_limit"


@pytest.mark.parametrize("threads", [1, 2])
def test_native_starts_stop_within_one_step_of_the_deadline(threads):
    # Work of many seconds: 400 starts of a network that no step leaves
    # without progress before the limit.
    x, y = _table(2000)
    records = []
    limit = 0.05
    result = kelvane.fit(
        [3, 20],
        x,
        y,
        n_init=400,
        alpha=0.0,
        tol=0.0,
        max_iter=10**6,
        random_state=0,
        threads=threads,
        time_limit=limit,
        callback=records.append,
    )
    assert result.reason == "time_limit"
    late = [r.start for r in records if r.seconds >= limit]
    # Each start's iterations check the clock before every step; no start
    # begins past the deadline: at most one record past it per runner.
    assert len(late) <= threads and len(set(late)) == len(late)


def test_a_fit_cut_before_it_beats_the_mean_says_so():
    x, y = _table(2000)
    start = kelvane.fit([3, 20], x, y, random_state=0, max_iter=0, n_init=1)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        cut = kelvane.fit([3, 20], x, y, weights=start.weights, time_limit=1e-6, max_iter=10**6)
    assert cut.reason == "time_limit" and cut.n_iter == 0
    (warning,) = [w for w in caught if w.category is ConvergenceWarning]
    assert "no better than predicting the targets' mean" in str(warning.message)
    assert "the final fit after 0 iterations" in str(warning.message)


def test_the_estimator_refuses_a_cut_fit_no_better_than_the_mean():
    x, y = _table(2000)
    model = MLPRegressor(hidden_layer_sizes=(20,), time_limit=1e-6, random_state=0)
    with pytest.raises(ValueError, match="better than predicting the targets' mean"):
        model.fit(x, y)
    assert not hasattr(model, "weights_")
