"""When training ends: full steps once their gain in log-likelihood is noise,
mini-batch passes once one does not lower the objective. Each decision is
recomputed here from the records (loss and MSE in the targets' units)."""

import kelvane
import numpy as np
import pytest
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


def test_mini_batch_passes_hand_over_after_the_first_pass_that_does_not_gain(noisy):
    layers, x, y = noisy
    result = kelvane.fit(
        layers, x, y, random_state=1, n_init=1, batch_size=10, alpha=0.0, max_iter=60
    )
    history = result.history
    loss = [r.loss for r in history]
    # Passes record no gradient over all samples; full steps do.
    passes = [r.gradient_norm == 0.0 for r in history[1:]]
    first_loss = next(k for k in range(1, len(loss)) if loss[k] >= min(loss[:k]))
    assert passes[:first_loss] == [True] * first_loss
    assert not any(passes[first_loss:])
    assert len(passes) > first_loss
