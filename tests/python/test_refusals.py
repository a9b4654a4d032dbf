"""Where no sound answer exists, an error that names the cause in the
caller's terms: never a result that only looks like one."""

import os
import subprocess
import sys
import textwrap

import kelvane
import numpy as np
import pytest
from kelvane import MLPRegressor


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(5)
    X = rng.uniform(-1, 1, size=(200, 2))
    return X, np.sin(2 * X[:, 0]) + X[:, 1] ** 2 + 0.05 * rng.normal(size=200)


# -- intervals without degrees of freedom -------------------------------------


@pytest.mark.parametrize(
    "make",
    [
        # 10 samples for 17 weights, unpenalised: every weight determined.
        lambda X, y: MLPRegressor((4,), alpha=0, random_state=0).fit(X[:10], y[:10]),
        # One row: no residual can tell the noise.
        lambda X, y: MLPRegressor((4,), random_state=0).partial_fit(X[:1], y[:1]),
    ],
    ids=["more weights than samples", "one row"],
)
def test_no_intervals_without_degrees_of_freedom(data, make):
    X, y = data
    model = make(X, y)
    far = np.array([[40.0, -40.0]])
    with pytest.raises(ValueError, match="degrees of freedom"):
        model.predict(far, return_std=True)
    assert model.predict(far).shape == (1,)  # the mean is still there


def test_intervals_with_freedom_left_are_finite_and_positive(data):
    X, y = data
    mean, std = MLPRegressor((4,), random_state=0).fit(X, y).predict(X[:5], return_std=True)
    assert np.all(np.isfinite(std)) and np.all(std > 0.01)


# -- the number of outputs is said, not guessed --------------------------------


def test_predict_takes_the_number_of_outputs(data):
    X, y = data
    two = kelvane.fit([2, 3], X, np.column_stack([y, -y]), max_iter=3, random_state=0)
    one = kelvane.fit([2, 4], X, y, max_iter=3, random_state=0)
    assert one.weights.size == two.weights.size == 17
    with pytest.raises(ValueError, match=r"17 values.*2 outputs|2 outputs.*17 values"):
        kelvane.predict([2, 4], two.weights, X, n_outputs=2)
    with pytest.raises(ValueError, match=r"17 values.*13"):
        kelvane.predict([2, 3], one.weights, X)  # one output by default
    assert kelvane.predict([2, 3], two.weights, X, n_outputs=2).shape == (200, 2)
    assert kelvane.predict([2, 4], one.weights, X).shape == (200,)


# -- errors name the caller's row -------------------------------------------------


@pytest.mark.parametrize("where", ["inputs", "targets"])
def test_bad_values_are_named_by_the_callers_row(where):
    # Scarce data: alpha="auto" cross-validates on shuffled folds.
    rng = np.random.default_rng(0)
    X = rng.uniform(-1, 1, size=(120, 2))
    y = X.sum(axis=1)
    (X if where == "inputs" else y)[70] = np.nan
    with pytest.raises(ValueError, match=rf"{where} contain NaN or infinity \(sample 70\b"):
        kelvane.fit([2, 8], X, y, random_state=0)


# -- smaller ones -----------------------------------------------------------------


def test_targets_without_columns_are_not_called_empty(data):
    X, _ = data
    with pytest.raises(ValueError, match=r"\(200, 0\).*no outputs"):
        kelvane.fit([2, 3], X, np.zeros((200, 0)))


@pytest.mark.parametrize(
    "samples, threads, text",
    [
        (100, 0, "threads"),
        (100, 5000, "threads"),
        (float("nan"), 1, "num_samples"),
        (-5, 1, "num_samples"),
        (float("inf"), 1, "num_samples"),
    ],
)
def test_step_cost_checks_its_arguments(samples, threads, text):
    with pytest.raises(ValueError, match=text):
        kelvane.step_cost([3, 10], samples, threads=threads)


def test_partial_fit_counts_only_passes_it_made(data):
    X, y = data
    model = MLPRegressor((4,), random_state=0).fit(X, y)
    before = (model.n_iter_, len(model.loss_curve_))
    model.set_params(callback=lambda record: True)  # stops at the start
    model.partial_fit(X[:20], y[:20])
    assert (model.n_iter_, len(model.loss_curve_)) == before


def test_partial_fit_after_early_stopping_keeps_the_validation_scores(data):
    X, y = data
    model = MLPRegressor((4,), random_state=0, early_stopping=True, max_iter=20).fit(X, y)
    scores, best = list(model.validation_scores_), model.best_validation_score_
    model.partial_fit(X[:50], y[:50])
    assert model.validation_scores_ == scores and model.best_validation_score_ == best
    assert len(model.loss_curve_) == model.n_iter_


def test_onnx_beyond_two_gigabytes_says_why_and_what_fits(data):
    X, y = data
    model = MLPRegressor((3,), random_state=0, max_iter=2).fit(X[:, :1], y)
    # 89.5 million units: 2.1 GB of float64 weights, viewed (never stored).
    width = 89_500_000
    model.layers_ = [1, width]
    model.weights_ = np.broadcast_to(np.float64(0.5), (3 * width + 1,))
    pytest.importorskip("onnx")
    with pytest.raises(ValueError, match="2 GiB.*dtype=np.float32"):
        model.to_onnx()


@pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="AddressSanitizer needs an unlimited address space",
)
def test_an_address_space_limit_is_refused_up_front():
    # Dense normal equations of 15,001 weights need several GB; under a
    # limit of 1 GB more than the process maps, the fit is refused before
    # any iteration (the callback would count them).
    script = textwrap.dedent(
        """
        import resource
        import numpy as np
        import kelvane

        mapped = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        limit = mapped + 2**30
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        x = np.random.default_rng(0).normal(size=(50, 10))
        iterations = []
        try:
            kelvane.fit([10, 1250], x, x[:, 0], linear_solver="dense", threads=1, n_init=1,
                        callback=iterations.append)
        except MemoryError as error:
            print("refused:", error, len(iterations))
        """
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert "refused:" in done.stdout and "available" in done.stdout, done.stdout + done.stderr
    assert done.stdout.strip().endswith(" 0")


# -- absurd counts and columns of strings ---------------------------------------


@pytest.mark.parametrize(
    "fit",
    [
        lambda X, y: MLPRegressor(n_init=2**40).fit(X, y),
        lambda X, y: kelvane.fit([2, 3], X, y, n_init=2**40),
    ],
    ids=["estimator", "kelvane.fit"],
)
def test_absurd_start_counts_are_refused_before_allocation(data, fit):
    X, y = data
    with pytest.raises(ValueError, match="'n_init' parameter"):
        fit(X, y)


@pytest.mark.parametrize(
    "call",
    [
        lambda df, y, fitted: MLPRegressor(max_iter=2).fit(df, y),
        lambda df, y, fitted: MLPRegressor(max_iter=2).partial_fit(df, y),
        lambda df, y, fitted: fitted.predict(df),
        lambda df, y, fitted: fitted.score(df, y),
        lambda df, y, fitted: kelvane.fit([2, 3], df, y),
        lambda df, y, fitted: kelvane.predict([2, 3], np.zeros(13), df),
    ],
    ids=["fit", "partial_fit", "predict", "score", "kelvane.fit", "kelvane.predict"],
)
def test_a_column_of_strings_is_named(data, call):
    pd = pytest.importorskip("pandas")
    X, y = data
    df = pd.DataFrame({"size": X[:, 0], "city": np.where(X[:, 1] > 0, "Oslo", "Rome")})
    fitted = MLPRegressor(max_iter=2, random_state=0).fit(df.assign(city=X[:, 1]), y)
    with pytest.raises(ValueError, match=r"column 'city' holds strings; encode it .* or drop it"):
        call(df, y, fitted)
