"""Both cores: a search's independent fits side by side where their rows
are few, each with its share of the threads; the same results whatever
the schedule; the thread count from threads, joblib or threadpoolctl."""

import threading
import time
import warnings

import joblib
import kelvane
import numpy as np
import pytest
import threadpoolctl
from conftest import recorder
from kelvane import MLPRegressor, _alpha, _core, _deadline, _parallel, _progress
from sklearn.exceptions import ConvergenceWarning


def _table(rows, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.uniform(-2, 2, (rows, 3))
    y = np.sin(x[:, 0]) * x[:, 1] + 0.5 * x[:, 2] ** 2 + 0.1 * rng.normal(size=rows)
    return x, y


@pytest.mark.parametrize(
    "tasks, rows, total, schedule",
    [
        (20, 200, 2, (2, 1)),  # few rows: side by side
        (20, 200, 3, (3, 1)),
        (20, 200, 1, (1, 1)),  # one thread: one after another
        (1, 200, 2, (1, 2)),  # one fit: it has every thread
        (3, 200, 8, (3, 2)),  # fewer fits than threads: each a share
        (20, 8 * 1024, 2, (1, 2)),  # rows filling every thread: within each fit
        (20, 8 * 1024 - 1, 2, (2, 1)),
    ],
)
def test_plan_runs_fits_side_by_side_unless_their_rows_fill_the_threads(
    tasks, rows, total, schedule
):
    assert _parallel.plan(tasks, rows, total) == schedule


def test_tasks_run_with_their_share_and_results_come_in_task_order():
    seen = []

    def task(i):
        seen.append((threading.get_ident(), _parallel.threads(None), _parallel.threads(8)))
        return i * i

    assert _parallel.run(task, 7, (2, 3)) == [i * i for i in range(7)]
    # Every task, whatever it was given, takes its share; no more runners
    # than scheduled; the share ends with the run.
    assert {(a, b) for _, a, b in seen} == {(3, 3)}
    assert len({ident for ident, _, _ in seen}) <= 2
    assert _parallel.threads(5) == 5


def test_a_task_refused_stops_every_later_one_and_the_earliest_error_is_raised():
    begun = []

    def task(i):
        begun.append(i)
        return i

    assert _parallel.run(task, 6, (2, 1), begin=lambda i: i < 3) == [0, 1, 2, None, None, None]
    assert sorted(begun) == [0, 1, 2]

    def failing(i):
        if i in (2, 4):
            raise RuntimeError(f"task {i}")
        return i

    for schedule in [(1, 1), (2, 1)]:
        with pytest.raises(RuntimeError, match="task 2"):
            _parallel.run(failing, 6, schedule)


@pytest.mark.parametrize(
    "context, given, expected",
    [
        (lambda: threadpoolctl.threadpool_limits(limits=1), None, 1),
        (lambda: joblib.parallel_config(n_jobs=1), None, 1),
        (lambda: joblib.parallel_config(n_jobs=-1), None, kelvane._inputs.threads(None)),
        # A count given wins over both.
        (lambda: threadpoolctl.threadpool_limits(limits=1), 2, 2),
        (lambda: joblib.parallel_config(n_jobs=1), 3, 3),
    ],
)
def test_the_thread_count_follows_joblib_and_threadpoolctl_unless_given(context, given, expected):
    with context():
        assert _parallel.threads(given) == expected


@pytest.fixture
def native_calls(monkeypatch):
    """Every native fit: (its thread, its num_threads, its rows)."""
    calls = []
    real = _core.train

    def recorded(options, x, y, *args, **kwargs):
        calls.append((threading.get_ident(), options.num_threads, len(y)))
        return real(options, x, y, *args, **kwargs)

    monkeypatch.setattr(_core, "train", recorded)
    return calls


def _penalty_search_calls(calls):
    """The calls of a search's quick fits (all but the last, the final
    fit's, on every row)."""
    return calls[:-1]


@pytest.mark.parametrize(
    "threads, within_fit, runners, each",
    [
        (1, False, 1, 1),
        (2, False, 2, 1),  # side by side, one thread each
        (2, True, 1, 2),  # rows fill the threads: one at a time, two each
    ],
)
def test_a_penalty_search_shares_the_threads_as_planned(
    native_calls, monkeypatch, threads, within_fit, runners, each
):
    if within_fit:
        monkeypatch.setattr(_parallel, "SEGMENTS_PER_THREAD", 0)
    x, y = _table(150)
    kelvane.fit([3, 10], x, y, random_state=0, threads=threads, n_init=1)
    searched = _penalty_search_calls(native_calls)
    assert len(searched) == 5 * 4
    assert {n for _, n, _ in searched} == {each}
    assert len({ident for ident, _, _ in searched}) <= runners
    assert native_calls[-1][1] == threads  # the final fit has them all


def _wide(rows=150, inputs=40, seed=0):
    """Many inputs on few rows: at two threads the old cost model, counting
    a thread these rows never use, took matrix-free steps where one thread
    took dense ones."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, inputs))
    return x, np.tanh(x[:, 0] - x[:, 1]) + 0.1 * rng.normal(size=rows)


@pytest.mark.parametrize(
    "fit",
    [
        lambda x, y, t: kelvane.fit([40, 10], x, y, random_state=0, threads=t, n_init=1, alpha=1.0),
        lambda x, y, t: MLPRegressor(random_state=3, threads=t, max_iter=50).fit(x, y),
        lambda x, y, t: MLPRegressor("auto", random_state=3, threads=t, max_iter=20).fit(x, y),
    ],
)
def test_fits_are_identical_for_a_seed_whatever_the_threads(fit):
    x, y = _wide()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        warnings.simplefilter("ignore", UserWarning)  # more weights than rows
        results = [fit(x, y, t) for t in (2, 2, 1)]
    weights = [getattr(r, "weights_", getattr(r, "weights", None)) for r in results]
    for w in weights[1:]:
        np.testing.assert_array_equal(w, weights[0])


def test_a_deadline_begins_no_fit_after_it_passes_when_fits_run_side_by_side(monkeypatch):
    """Fake time: each fit advances it by a second; the search may take
    6.5 of the ten its fits would: no fit begins once the deadline has
    passed or the fits so far say it would pass first, and the cut is
    recorded."""
    now = [0.0]
    lock = threading.Lock()
    monkeypatch.setattr(_deadline, "now", lambda: now[0])
    x, y = _table(100)
    begun = []

    def train(xf, yf, swf, alpha, left):
        with lock:
            begun.append(now[0])
            now[0] += 1.0
        return alpha

    def score(alpha, xh, yh, swh):
        return {"evidence": 1.0, 1.0: 2.0}[alpha]

    deadline = _deadline.Deadline(6.5)
    splits = _alpha.fold_splits(x, y, None, 0)
    options = ("evidence", 1.0)
    errors = _alpha.split_errors(train, score, x, y, None, splits, deadline, options, threads=2)
    assert 0 < len(begun) < errors.size
    assert all(t < 6.5 for t in begun)
    assert np.isnan(errors).any()
    now[0], begun[:] = 0.0, []
    deadline = _deadline.Deadline(6.5)
    _alpha.choose(train, score, x, y, None, 0, deadline, options, threads=2)
    (cut,) = deadline.cuts
    assert "the penalty search after" in cut


def test_records_reach_the_display_one_at_a_time_and_the_callback_on_this_thread(
    monkeypatch, capsys
):
    """The penalty's fold fits run side by side on threads of their own and
    a committee's members side by side in the trainer: their records reach
    the display one at a time, and the callback (which hears the final fit
    and the committee) on the thread that called fit."""
    x, y = _table(60)
    inside, overlaps, shown = [0], [0], []
    update = _progress.Progress.update

    def watched(self, record):
        inside[0] += 1
        overlaps[0] += inside[0] > 1
        shown.append((self.frames[-1].name, threading.get_ident()))
        time.sleep(1e-4)  # widens the window in which another call could enter
        update(self, record)
        inside[0] -= 1

    monkeypatch.setattr(_progress.Progress, "update", watched)
    heard, callback = recorder(lambda r: (r.phase, threading.get_ident()))
    model = MLPRegressor(
        (10,), random_state=0, threads=2, max_iter=30, verbose=2, callback=callback
    )
    model.fit(x, y)
    capsys.readouterr()
    assert model.layers_[1] > 10  # a committee
    assert overlaps[0] == 0
    searched = {t for phase, t in shown if phase == "penalty search"}
    assert len(searched) == 2  # the folds ran side by side
    assert {phase for phase, _ in heard} == {"final fit", "committee"}
    assert {t for _, t in heard} == {threading.get_ident()}


def test_committee_members_one_after_another_equal_those_side_by_side(monkeypatch):
    x, y = _table(60)
    side_by_side = MLPRegressor((10,), random_state=0, threads=2, max_iter=30).fit(x, y)
    assert side_by_side.layers_[1] > 10  # a committee
    monkeypatch.setattr(_parallel, "SEGMENTS_PER_THREAD", 0)
    in_turn = MLPRegressor((10,), random_state=0, threads=2, max_iter=30).fit(x, y)
    np.testing.assert_array_equal(in_turn.weights_, side_by_side.weights_)


@pytest.mark.parametrize("rows, faster", [(150, False), (1000, False), (5000, True)])
def test_a_step_costs_less_on_more_threads_only_where_its_rows_keep_them_busy(rows, faster):
    """A thread sums at least 1,024 rows at a time (a network of 421
    weights): fewer rows keep one busy, so the predicted step, and the
    path it picks, are those of one thread."""
    one, two = (kelvane.step_cost([40, 10], rows, threads=t) for t in (1, 2))
    assert one[0] == two[0]
    assert (two[1] < one[1]) == faster
    if not faster:
        assert two == one


@pytest.mark.parametrize(
    "context",
    [
        lambda: threadpoolctl.threadpool_limits(limits=1),
        lambda: joblib.parallel_config(n_jobs=1),
    ],
)
def test_a_fit_given_no_count_keeps_to_the_limit_in_force(native_calls, context):
    x, y = _table(150)
    with context():
        MLPRegressor((10,), random_state=0, max_iter=20).fit(x, y)
    assert len(native_calls) > 20  # the search's fits, the final fit, a committee's
    assert {n for _, n, _ in native_calls} == {1}
    assert {ident for ident, _, _ in native_calls} == {threading.get_ident()}
