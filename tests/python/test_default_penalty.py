"""The penalty chosen from the data (alpha="auto"): robust losses keep
resisting outliers under it, and training longer never makes the model
markedly worse."""

import warnings

import numpy as np
import pytest
from kelvane import MLPRegressor, _alpha
from sklearn.datasets import make_friedman1, make_friedman2
from sklearn.exceptions import ConvergenceWarning


@pytest.fixture(scope="module")
def outliers():
    """Friedman #1 with 10 % of the training targets shifted by hundreds,
    and the clean targets."""
    X, y = make_friedman1(1500, noise=1.0, random_state=1)
    y_train = y[:500].copy()
    rng = np.random.default_rng(1)
    shifted = rng.random(500) < 0.1
    y_train[shifted] += rng.uniform(100, 500, shifted.sum())
    return X[:500], y_train, X[500:], y[500:], y[:500]


def _r2(y, prediction):
    return 1.0 - np.sum((y - prediction) ** 2) / np.sum((y - y.mean()) ** 2)


@pytest.fixture(scope="module")
def clean_reference(outliers):
    """R² of an unpenalised squared-error fit on the clean targets."""
    X, _, X_test, y_test, y_clean = outliers
    fit = MLPRegressor((10,), alpha=0, random_state=0).fit(X, y_clean)
    return _r2(y_test, fit.predict(X_test))


# Seeds whose evidence fit reached for a few outliers (clean R² -1.2 and
# -67) while its noise level came from the curvature weights alone, and
# one whose fit did not.
@pytest.mark.parametrize("loss, seed", [("huber", 0), ("soft_l1", 12), ("soft_l1", 0)])
def test_robust_losses_resist_outliers_with_the_default_penalty(
    outliers, clean_reference, loss, seed
):
    X, y, X_test, y_test, _ = outliers
    assert clean_reference > 0.9
    fit = MLPRegressor((10,), loss=loss, random_state=seed).fit(X, y)
    # The noise is the clean rows' (variance 1), not the outliers'.
    assert fit.noise_variance_ < 4.0
    assert _r2(y_test, fit.predict(X_test)) > clean_reference - 0.03


def test_the_retraining_penalty_holds_where_the_loss_bends_far_below_the_noise():
    """Friedman #2 (noise 125) with 10 % of the targets shifted by thousands,
    huber at loss_scale 1: the fit of seed 2 follows outliers, and a fixed
    penalty not weighed by the loss's curvature (linear on almost every
    row) left the constant (R² 0.00)."""
    X, y = make_friedman2(1500, noise=125.0, random_state=0)
    _, clean = make_friedman2(1500, noise=0.0, random_state=0)
    y_train = y[:500].copy()
    rng = np.random.default_rng(1)
    shifted = rng.random(500) < 0.1
    y_train[shifted] += rng.uniform(5000, 20000, shifted.sum())
    fit = MLPRegressor((10,), loss="huber", random_state=2).fit(X[:500], y_train)
    assert _r2(clean[500:], fit.predict(X[500:])) > 0.85


def test_a_fit_following_outliers_is_refused_where_no_penalty_mends_it(outliers, monkeypatch):
    X, y, *_ = outliers
    # Whichever seed follows outliers moves with every change of the
    # training path, so the check is made to find them: its own verdicts are
    # tested on fits of known shape below.
    monkeypatch.setattr(_alpha, "follows_outliers", lambda *_: True)
    monkeypatch.setattr(_alpha, "ROBUST_PENALTIES", ())
    with pytest.raises(ValueError, match="huber fit follows a few outlying targets"):
        MLPRegressor((10,), loss="huber", random_state=0).fit(X, y)


def test_a_true_step_is_not_taken_for_outliers():
    """Targets mostly 0 (a tiny median absolute deviation) with a sharp step
    up to 10 on a fifth of the input range: the robust fit keeps the step."""
    rng = np.random.default_rng(0)
    X = rng.uniform(0, 1, (1000, 3))
    y = (X[:, 0] > 0.8) * (10 + X[:, 1]) + rng.normal(0, 0.1, 1000)
    fit = MLPRegressor((10,), loss="huber", random_state=0).fit(X[:500], y[:500])
    assert _r2(y[500:], fit.predict(X[500:])) > 0.97


def _spiky(x):
    """A smooth plane with a spike of height 100 around (0.5, 0.5)."""
    return (x.sum(axis=1) + 100 * np.exp(-(((x - 0.5) ** 2).sum(axis=1)) / 1e-5))[:, None]


@pytest.mark.parametrize(
    "function, spikes",
    [
        (lambda x: x.sum(axis=1)[:, None], False),
        (lambda x: (10.0 * (x[:, 0] > 0.5) + x[:, 1])[:, None], False),
        (_spiky, True),
    ],
)
def test_following_outliers_is_told_from_smooth_fits_and_true_steps(function, spikes):
    """A plane, a step of 10 with rows on both sides, and a plane with a
    spike at one row, each as the fit and its values at the rows as the
    targets."""
    rng = np.random.default_rng(3)
    x = rng.uniform(0, 1, (300, 2))
    x[0] = 0.5  # the spike is at a row, as where a fit follows an outlier
    assert _alpha.follows_outliers(function(x), x, function(x).ravel()) == spikes


def _one_hot_table(seed, n=700, levels=(6, 4, 3)):
    """Categories of skewed frequencies, one-hot, two numeric columns, and
    an interaction; rare combinations are left for the model to guess."""
    rng = np.random.default_rng(seed)
    cats = [rng.choice(k, n, p=rng.dirichlet(np.full(k, 0.7))) for k in levels]
    effects = [rng.normal(0, 1, k) for k in levels]
    num = rng.normal(size=(n, 2))
    y = sum(e[c] for e, c in zip(effects, cats)) + np.sin(num[:, 0])
    y += 0.5 * num[:, 1] * (cats[0] % 3) + 1.5 * (cats[1] == 1) * (cats[2] == 2)
    y += 0.4 * rng.normal(size=n)
    X = np.column_stack([np.eye(k)[c] for k, c in zip(levels, cats)] + [num])
    combos = np.column_stack(
        [np.eye(k)[rng.integers(0, k, 2000)] for k in levels] + [rng.normal(size=(2000, 2))]
    )
    return X[:500], y[:500], X[500:], y[500:], combos


@pytest.mark.many_fits
@pytest.mark.parametrize("seed", [1, 2])
def test_training_longer_keeps_the_weights_bounded(seed):
    X, y, X_test, y_test, combos = _one_hot_table(seed)
    short, long = (
        MLPRegressor((5,), max_iter=iterations, random_state=0, n_init=1).fit(X, y)
        for iterations in (30, 300)
    )
    assert long.score(X_test, y_test) > short.score(X_test, y_test) - 0.02
    growth = np.linalg.norm(long.coefs_[-1]) / np.linalg.norm(short.coefs_[-1])
    assert growth < 4, growth
    # Any combination of categories stays within a few spreads of the mean.
    assert np.abs(long.predict(combos) - y.mean()).max() < 10 * y.std()


@pytest.mark.many_fits
def test_wider_and_longer_are_not_worse():
    """On a small noisy table (240 rows, two of five inputs irrelevant) the
    defaults hold back a wider or deeper network as they do (10,), and
    more iterations change nothing that matters."""
    rng = np.random.default_rng(3)
    X = rng.uniform(-1.5, 1.5, (1240, 5))
    y = np.sin(2 * X[:, 0]) + X[:, 1] * X[:, 2] + 0.3 * rng.normal(size=1240)
    X, y, X_test, y_test = X[:240], y[:240], X[240:], y[240:]

    def score(hidden, **params):
        return MLPRegressor(hidden, random_state=0, **params).fit(X, y).score(X_test, y_test)

    base = score((10,))
    assert base > 0.85  # the noise allows about 0.9
    for hidden in [(40,), (20, 20)]:
        assert score(hidden) > base - 0.01, hidden
    assert score((10,), max_iter=1000) > base - 0.005


@pytest.mark.parametrize("excess, chosen", [(0.02, "evidence"), (0.10, 10.0)])
def test_cross_validation_keeps_the_evidence_unless_clearly_beaten(excess, chosen):
    from kelvane import _alpha

    x = np.arange(40.0).reshape(-1, 1)
    y = np.zeros(40)
    # Each fold's error: 1 for the penalty 10, 1 + excess for the evidence,
    # 2 for the others.
    error = {10.0: 1.0, "evidence": 1.0 + excess}
    picked = _alpha.choose(
        lambda xf, yf, swf, alpha, left: alpha,
        lambda alpha, xf, yf, swf: error.get(alpha, 2.0),
        x,
        y,
        None,
        seed=0,
        deadline=None,
    )
    assert picked == chosen


@pytest.mark.parametrize("seed", [0, 1])
def test_the_fit_ends_once_loss_and_penalty_settle_and_warns_only_when_cut_short(seed):
    """The evidence re-estimates the penalty after every step; a change
    too small to shift the objective by tol must not keep the fit going
    (it used to run through all 50 re-estimations). max_iter warns only
    where more iterations still gained more than tol."""
    rng = np.random.default_rng(seed)
    X = rng.uniform(-1, 1, (1500, 5))
    y = np.sin(2 * X[:, 0]) + X[:, 1] * X[:, 2] + 0.1 * rng.normal(size=1500)
    fits = {}
    for max_iter in (200, 8):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            fits[max_iter] = MLPRegressor((8,), max_iter=max_iter, random_state=0).fit(X, y)
        warned = any(issubclass(w.category, ConvergenceWarning) for w in caught)
        assert warned == (max_iter == 8)
    full, short = fits[200], fits[8]
    assert full.stop_reason_ in ("tol", "gradient") and full.n_iter_ < 50
    assert short.stop_reason_ == "max_iter"
    # The objective on standardised targets is (1 - R²) / 2: the iterations
    # after the eighth gained more than tol (1e-4).
    assert (full.score(X, y) - short.score(X, y)) / 2 > 1e-4


def _variance_factor(r, loss, c):
    """Huber's E[ψ²] / E[ψ']² of residuals r, in NumPy from the losses'
    definitions, E[ψ'] at least 0.35 E[ρ']."""
    s = r * r
    if loss == "huber":
        rho1 = np.where(s > c * c, c / np.sqrt(s), 1.0)
        psi1 = np.where(s > c * c, 0.0, 1.0)
    else:  # soft_l1: ρ = 2c²(√(1 + s/c²) − 1)
        rho1 = 1.0 / np.sqrt(1.0 + s / c**2)
        psi1 = rho1**3
    return np.mean((rho1 * r) ** 2) / max(psi1.mean(), 0.35 * rho1.mean()) ** 2


# Inside the bend (the squares' noise), across it, far below the noise
# (no row inside: the floor).
@pytest.mark.parametrize("loss, scale", [("huber", 5.0), ("soft_l1", 0.1), ("huber", 1e-4)])
def test_a_robust_noise_level_is_hubers_variance_factor(loss, scale):
    rng = np.random.default_rng(3)
    X = rng.uniform(-1, 1, (300, 2))
    y = np.sin(3 * X[:, 0]) + X[:, 1] + 0.1 * rng.normal(size=300)
    fit = MLPRegressor((4,), loss=loss, loss_scale=scale, alpha=1e-3, random_state=0).fit(X, y)
    r = y - fit.predict(X)
    freedom = len(y) / (len(y) - fit.effective_parameters_)
    expected = _variance_factor(r, loss, scale) * freedom
    assert fit.noise_variance_ == pytest.approx(expected, rel=1e-6)


@pytest.mark.many_fits
def test_wider_is_not_worse_where_it_has_more_weights_than_samples():
    """Four draws of a noisy table of 240 rows and six inputs (a linear
    term, a bend, an interaction, noise of the signal's size): (40,) has
    321 weights, more than the samples, where (10,) has 81: over the
    draws, its mean held-out R² is at least (10,)'s - 0.01 (each draw
    swings by up to 0.03 with the start, so one draw alone could pass by
    luck)."""
    differences = []
    for seed in range(4):
        rng = np.random.default_rng(seed)
        X = rng.normal(size=(4240, 6))
        clean = X[:, 0] + 0.5 * np.tanh(2 * X[:, 1]) + 0.3 * X[:, 2] * X[:, 3]
        y = clean + rng.normal(size=len(X))
        X, y, X_test, y_test = X[:240], y[:240], X[240:], y[240:]
        r2 = {}
        for hidden in [(10,), (40,)]:
            model = MLPRegressor(hidden, random_state=seed).fit(X, y)
            r2[hidden] = _r2(y_test, model.predict(X_test))
        # The wide network is the case in point, and neither fit is useless.
        assert model.weights_.size >= 321 > len(y)
        assert min(r2.values()) > 0.4
        differences.append(r2[(40,)] - r2[(10,)])
    assert np.mean(differences) > -0.01, differences
