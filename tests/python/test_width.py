"""hidden_layer_sizes="auto", and what keeps wide networks from doing worse
than narrow ones on scarce data: the evidence is no penalty candidate on
matrix-free steps, and the evidence's level can be fixed while it still
weighs the inputs."""

import numpy as np
import pytest
from conftest import forward
from kelvane import MLPRegressor, _width
from sklearn.utils._param_validation import InvalidParameterError


def _table(rng, rough, rows=300):
    x = rng.uniform(-1, 1, (rows, 3))
    if rough:
        clean = np.sin(4 * x[:, 0]) * np.cos(3 * x[:, 1]) + np.sin(5 * x[:, 2])
    else:
        clean = x @ np.array([1.0, -0.5, 0.25]) + 0.05 * x[:, 0] ** 2
    return x, clean + 0.05 * rng.normal(size=rows)


# A near-linear target keeps the default (10,) unless (3,) is clearly better:
# either is a sensible choice there, never the widest.
@pytest.mark.parametrize("rough, allowed", [(False, {(3,), (10,)}), (True, {(25,)})])
def test_auto_width_follows_the_complexity_of_the_target(rng, tmp_path, rough, allowed):
    x, y = _table(rng, rough)
    model = MLPRegressor("auto", random_state=0).fit(x, y)
    assert model.hidden_layer_sizes_ in allowed
    widths = model.hidden_layer_sizes_
    assert set(model.width_scores_) == set(_width.LADDER)
    assert min(model.width_scores_.values()) == 1.0
    assert model.layers_[1] % widths[0] == 0  # a committee of the width chosen
    np.testing.assert_allclose(
        model.predict(x), forward(model.layers_, model.weights_, x), atol=1e-12
    )
    path = tmp_path / "auto.npz"
    model.save(path)
    from kelvane import load

    np.testing.assert_array_equal(load(path).predict(x), model.predict(x))


def test_auto_width_on_few_rows_takes_the_narrowest_untried(rng):
    x, y = _table(rng, True, rows=12)
    model = MLPRegressor("auto", random_state=0).fit(x, y)
    assert model.hidden_layer_sizes_ == _width.LADDER[0] and model.width_scores_ == {}


def test_auto_width_is_a_valid_value_and_others_are_not(rng):
    from kelvane.dask import DaskMLPRegressor

    x, y = _table(rng, False, rows=40)
    for bad in ["wide", "Auto"]:
        with pytest.raises(InvalidParameterError, match="hidden_layer_sizes"):
            MLPRegressor(bad).fit(x, y)
    with pytest.raises(InvalidParameterError, match="hidden_layer_sizes"):
        DaskMLPRegressor("auto")._validate_params()
    # A stream starts with the middle width; a warm start keeps the chosen.
    stream = MLPRegressor("auto", random_state=0).partial_fit(x, y)
    assert stream.hidden_layer_sizes_ == _width.STREAM
    model = MLPRegressor("auto", random_state=0, warm_start=True).fit(x, y)
    layers = list(model.layers_)
    assert model.fit(x, y).layers_ == layers


@pytest.mark.parametrize(
    "matrix_free, more_weights_than_samples, evidence",
    [(False, False, True), (True, False, False), (False, True, False), (True, True, False)],
)
def test_the_evidence_is_a_candidate_only_on_dense_steps_of_fewer_weights_than_samples(
    matrix_free, more_weights_than_samples, evidence
):
    from kelvane import _alpha

    options = _alpha.candidates(matrix_free, more_weights_than_samples)
    assert ("evidence" in options) == evidence
    assert [c for c in options if c != "evidence"] == [
        c for c in _alpha.CANDIDATES if c != "evidence"
    ]


@pytest.mark.parametrize("rows, evidence", [(40, False), (200, True)])
def test_a_fit_weighs_the_evidence_only_with_more_samples_than_weights(
    rng, monkeypatch, rows, evidence
):
    """(10,) on three inputs has 51 weights: scarce data either way, so
    the penalty is cross-validated, among the evidence only on 200 rows."""
    from kelvane import _alpha

    weighed = []
    choose = _alpha.choose

    def spy(*args, **kwargs):
        weighed.append(args[-1])
        return choose(*args, **kwargs)

    monkeypatch.setattr(_alpha, "choose", spy)
    x, y = _table(rng, False, rows=rows)
    MLPRegressor((10,), random_state=0, linear_solver="dense").fit(x, y)
    assert len(weighed) == 1 and ("evidence" in weighed[0]) == evidence


@pytest.mark.parametrize(
    "errors, chosen",
    [
        ({(3,): 1.0, (10,): 1.0, (25,): 1.0}, (10,)),
        ({(3,): 1.0, (10,): 1.015, (25,): 1.0}, (10,)),
        ({(3,): 1.0, (10,): 1.05, (25,): 1.01}, (3,)),
        ({(3,): 1.2, (10,): 1.05, (25,): 1.0}, (25,)),
    ],
)
def test_auto_width_keeps_the_default_unless_another_is_clearly_better(
    rng, monkeypatch, errors, chosen
):
    """Errors within MARGIN (0.02) of the lowest keep (10,); else the
    lowest wins."""
    monkeypatch.setattr(_width, "_error", lambda settings, widths, *rest: errors[widths])
    from kelvane._settings import Settings

    x, y = _table(rng, False, rows=60)
    widths, scores = _width.choose(Settings(), x, y, None, seed=0)
    assert widths == chosen
    lowest = min(errors.values())
    assert scores == pytest.approx({w: e / lowest for w, e in errors.items()})
