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


@pytest.mark.parametrize("rough, widths", [(False, (3,)), (True, (25,))])
def test_auto_width_follows_the_complexity_of_the_target(rng, tmp_path, rough, widths):
    x, y = _table(rng, rough)
    model = MLPRegressor("auto", random_state=0).fit(x, y)
    assert model.hidden_layer_sizes_ == widths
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


def test_the_evidence_is_a_candidate_only_on_dense_steps():
    from kelvane import _alpha

    assert "evidence" in _alpha.candidates(matrix_free=False)
    assert _alpha.candidates(matrix_free=True) == tuple(
        c for c in _alpha.CANDIDATES if c != "evidence"
    )
