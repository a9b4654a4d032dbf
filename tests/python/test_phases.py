"""Where a fit's time goes (phase_times_) and the progress that names each
phase: the callback's records, the bars and the lines."""

import itertools
import time
import warnings

import kelvane
import numpy as np
import pytest
from kelvane import MLPRegressor, _phases


@pytest.fixture
def scarce():
    # 120 rows for the 71 weights of (10,) over 5 inputs: the penalty is
    # cross-validated, and the committee may follow.
    rng = np.random.default_rng(0)
    X = rng.normal(size=(120, 5))
    return X, np.sin(X[:, 0]) + 0.1 * rng.normal(size=120)


def phases_seen(records):
    """The phases of the records, each run of equal ones once."""
    return [p for p, _ in itertools.groupby(r.phase for r in records)]


def test_callback_hears_the_phases_in_order_and_times_sum_to_the_fit(scarce):
    X, y = scarce
    records = []
    model = MLPRegressor(random_state=0, callback=records.append)
    began = time.perf_counter()
    model.fit(X, y)
    elapsed = time.perf_counter() - began
    # The penalty's folds only choose: the callback hears the fits whose
    # weights make the model.
    seen = phases_seen(records)
    assert seen[0] == "final fit" and set(seen) <= {"final fit", "committee"}
    assert len([r for r in records if r.phase == "final fit"]) == model.n_iter_ + 1
    # The native record's attributes pass through.
    assert all(isinstance(r.mse, float) and r.iteration >= 0 for r in records)
    assert "phase='final fit'" in repr(records[-1]) or "phase='committee'" in repr(records[-1])
    times = model.phase_times_
    assert list(times) == [p for p in _phases.PHASES if p in times]
    assert {"inputs", "penalty search", "final fit", "other"} <= set(times)
    assert all(t >= 0 for t in times.values())
    assert sum(times.values()) <= elapsed


def test_a_callback_cap_caps_the_final_fit_and_no_committee_follows_a_stop(scarce):
    """A callback that stops at iteration 5 stops the final fit there, as
    max_iter=5 would (the search's fits never reach it), and no member
    stopped at once is averaged in; a stop in the committee leaves out the
    members it cut, and the fit says the callback ended it."""
    X, y = scarce
    capped = MLPRegressor(random_state=0, callback=lambda r: r.iteration >= 5).fit(X, y)
    assert capped.stop_reason_ == "callback" and capped.n_iter_ == 5
    assert capped.layers_[1] == 10  # the first fit alone
    assert capped.score(X, y) > 0.5
    whole = MLPRegressor(random_state=0).fit(X, y)
    assert whole.layers_[1] > 10  # the fixture's fit has a committee
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no time limit named for the stop
        stopped = MLPRegressor(random_state=0, callback=lambda r: r.phase == "committee")
        stopped.fit(X, y)
    assert stopped.stop_reason_ == "callback"
    assert stopped.layers_[1] == 10
    np.testing.assert_allclose(stopped.predict(X), capped_free_first(X, y), rtol=1e-9)


def capped_free_first(X, y):
    """The first member's predictions: the fit without its committee."""
    return MLPRegressor(random_state=0, n_init=1).fit(X, y).predict(X)


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
def test_verbose_names_the_phases(scarce, capsys):
    X, y = scarce
    MLPRegressor(random_state=0, verbose=1, max_iter=20).fit(X, y)
    err = capsys.readouterr().err
    assert "penalty search" in err and "final fit" in err
    # The search's bar counts the iterations its fits can take: 5 folds by
    # 4 candidates by 20.
    assert "/400 " in err
    MLPRegressor(random_state=0, verbose=2, max_iter=20).fit(X, y)
    lines = capsys.readouterr().out.splitlines()[1:]
    named = [line.split(":")[0] for line in lines]
    assert named[0] == "penalty search" and "final fit" in named
    assert all(line.split(": ", 1)[1].startswith("Iteration ") for line in lines)
    # Each fold's fit shows from its first iteration: 5 folds by 4 candidates.
    firsts = [line for line in lines if line.startswith("penalty search: Iteration 1,")]
    assert len(firsts) == 5 * 4


def test_fit_function_carries_phase_times_and_phases(scarce):
    X, y = scarce
    phases = []
    result = kelvane.fit([5, 10], X, y, random_state=0, callback=lambda r: phases.append(r.phase))
    assert set(phases) == {"final fit"}
    assert {"inputs", "penalty search", "final fit"} <= set(result.phase_times)
    quiet = kelvane.fit([5, 10], X, y, random_state=0)
    np.testing.assert_array_equal(quiet.weights, result.weights)


def test_each_second_counts_in_the_innermost_phase(monkeypatch):
    ticks = itertools.count()
    monkeypatch.setattr(_phases.time, "perf_counter", lambda: float(next(ticks)))
    with _phases.recording() as clock:  # tick 0
        with _phases.phase("final fit"):  # 1: other
            with _phases.phase("committee"):  # 2: final fit
                pass  # 3: committee
            clock.shift("intervals", 10.0)  # 4: final fit, its 2 moved
        # 5: final fit
        times = clock.times()  # 6: other
    assert times == {"final fit": 1.0, "intervals": 2.0, "committee": 1.0, "other": 2.0}
    # Outside a recording, a phase costs nothing and records nothing.
    with _phases.phase("final fit"):
        assert _phases.run_callback() is None
