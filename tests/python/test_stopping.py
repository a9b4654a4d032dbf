"""When training ends: full steps once their gain in log-likelihood is noise,
mini-batch passes once one does not lower the objective (unless the passes
still shrink the residuals by large factors). Each decision is
recomputed here from the records (loss and MSE in the targets' units)."""

import kelvane
import numpy as np
import pytest
from conftest import forward
from kelvane import _settings
from kelvane._settings import LIKELIHOOD_GAIN


def _noisy(rng, rows):
    x = rng.uniform(-2, 2, size=(rows, 2))
    y = np.sin(2 * x[:, 0]) + x[:, 1] + rng.normal(0, 0.3, size=rows)
    return [2, 6], x, y


@pytest.fixture
def noisy(rng):
    # Enough samples for the likelihood rule (it applies from 1,000).
    return _noisy(rng, 1200)


def likelihood_gains(history, window, rows):
    """Log-likelihood gained over each window ending at record k (k >=
    window), under the noise the residuals at k give: with the objective
    F = Σr²/2 and σ² = Σr²/N, ΔF/σ² = Δloss · N / MSE in any units."""
    loss = np.array([r.loss for r in history])
    mse = np.array([r.mse for r in history])
    return (loss[:-window] - loss[window:]) * rows / mse[window:]


@pytest.mark.parametrize("window", [2, 5])
def test_full_steps_end_at_the_first_window_gaining_less_than_the_threshold(noisy, window):
    layers, x, y = noisy
    common = dict(random_state=0, n_init=1, batch_size=None, alpha=0.0, n_iter_no_change=window)
    result = kelvane.fit(layers, x, y, max_iter=500, **common)
    gains = likelihood_gains(result.history, window, len(y))
    assert result.reason == "tol"
    assert gains[-1] <= LIKELIHOOD_GAIN * window
    assert (gains[:-1] > LIKELIHOOD_GAIN * window).all()
    # tol=0 turns the rule off: the same steps go on past that point.
    longer = kelvane.fit(layers, x, y, max_iter=result.n_iter + 3, tol=0.0, **common)
    assert longer.n_iter == result.n_iter + 3
    np.testing.assert_allclose(
        [r.loss for r in longer.history[: len(result.history)]],
        [r.loss for r in result.history],
        rtol=1e-12,
    )


def test_few_samples_train_past_the_likelihood_threshold(rng):
    layers, x, y = _noisy(rng, 600)
    common = dict(random_state=0, n_init=1, batch_size=None, alpha=0.0, n_iter_no_change=2)
    result = kelvane.fit(layers, x, y, max_iter=500, **common)
    gains = likelihood_gains(result.history, 2, len(y))
    first_below = int(np.argmax(gains <= LIKELIHOOD_GAIN * 2))
    assert gains[first_below] <= LIKELIHOOD_GAIN * 2
    assert len(result.history) - 1 > first_below + 2


# Passes go on past one that does not gain only while their residuals are
# under this share of the targets' variance (little noise) and still gaining.
SIGNAL_SHARE = 0.01


def hand_over(history, window, y):
    """The pass after which full steps take over: the first that does not
    lower the best loss so far, unless its residuals are under SIGNAL_SHARE
    of y's variance and the best passes of the window before it (from the
    first pass on) gained more than the likelihood rule's threshold per
    pass, under the noise that pass's residuals give."""
    loss = np.array([r.loss for r in history])
    mse = np.array([r.mse for r in history])
    best = np.minimum.accumulate(loss)
    for k in range(1, len(loss)):
        span = min(window, k - 1)
        gain = (best[k - span] - best[k]) * len(y) / mse[k]
        gaining = span > 0 and gain > LIKELIHOOD_GAIN * span and mse[k] < SIGNAL_SHARE * y.var()
        if loss[k] >= best[k - 1] and not gaining:
            return k
    return None


@pytest.mark.parametrize("noise", [0.3, 0.0])
def test_mini_batch_passes_hand_over_after_the_first_pass_that_does_not_gain(rng, noise):
    x = rng.uniform(-2, 2, size=(1200, 2))
    y = np.sin(2 * x[:, 0]) + x[:, 1] + rng.normal(0, noise, size=1200)
    common = dict(random_state=1, n_init=1, alpha=0.0, max_iter=60, n_iter_no_change=5)
    result = kelvane.fit([2, 6], x, y, batch_size=10, **common)
    history = result.history
    # Passes record no gradient over all samples; full steps do.
    passes = [r.gradient_norm == 0.0 for r in history[1:]]
    last = hand_over(history, 5, y)
    assert last is not None and len(passes) > last
    assert passes[:last] == [True] * last
    assert not any(passes[last:])


def _bumps():
    """Two bumps on a 60 x 60 grid, no noise."""
    grid = np.linspace(-1, 1, 60)
    x = np.array([(a, b) for a in grid for b in grid])
    y = np.exp(-((x[:, 0] - 0.4) ** 2 + (x[:, 1] - 0.4) ** 2) / 0.2) + np.exp(
        -((x[:, 0] + 0.4) ** 2 + (x[:, 1] + 0.3) ** 2) / 0.2
    )
    return [2, 12], x, y


@pytest.mark.many_fits
@pytest.mark.parametrize("seed", [3, 6, 7])
def test_defaults_leave_a_poor_minimum_of_a_noiseless_surface(seed):
    # Mini-batch passes that still gain carry a start past the minimum that
    # full steps settle in, and the screening widens where the residuals
    # show little noise: seeds 3 and 6 ended at 1.7e-4 and 1.2e-4 with
    # four starts screened for 10 iterations.
    layers, x, y = _bumps()
    result = kelvane.fit(layers, x, y, random_state=seed)
    mse = np.mean((forward(layers, result.weights, x) - y) ** 2)
    assert mse < 1e-4
    assert mse == pytest.approx(result.mse, rel=1e-9)


def _starts_seen(layers, x, y, **settings):
    starts = set()
    result = kelvane.fit(
        layers, x, y, random_state=1, callback=lambda r: starts.add(r.start), **settings
    )
    return result, starts


@pytest.mark.parametrize(
    ("quiet", "n_init", "starts"),
    [
        (True, "auto", set(range(_settings.QUIET_STARTS))),
        (True, _settings.AUTO_STARTS, set(range(_settings.AUTO_STARTS))),
        (False, "auto", set(range(_settings.AUTO_STARTS))),
    ],
)
def test_only_auto_starts_widen_and_only_on_little_noise(noisy, quiet, n_init, starts):
    layers, x, y = _bumps() if quiet else noisy
    _, seen = _starts_seen(layers, x, y, n_init=n_init, max_iter=40)
    assert seen == starts


def test_noisy_data_fit_as_without_widening(noisy, monkeypatch):
    # Bit for bit: the one test of the screened leader's residuals is all
    # that noisy data pay.
    widened, _ = _starts_seen(*noisy)
    monkeypatch.setattr(_settings, "QUIET_STARTS", 0)
    monkeypatch.setattr(_settings, "QUIET_SCREENING", 0)
    narrow, _ = _starts_seen(*noisy)
    assert np.array_equal(widened.weights, narrow.weights)
    assert [r.loss for r in widened.history] == [r.loss for r in narrow.history]
