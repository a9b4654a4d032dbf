"""One table of bad parameter values, refused in the same words by
kelvane.fit and by the estimator (scikit-learn's wording)."""

import kelvane
import numpy as np
import pytest
from kelvane import MLPRegressor

BAD = [
    ("threads", 0),
    ("threads", 1025),
    ("threads", 2.0),
    ("n_init", 0),
    ("batch_size", 0),
    ("batch_size", "full"),
    ("loss", "l1"),
    ("loss_scale", 0.0),
    ("loss_scale", 1e200),
    ("tol", -1.0),
    ("tol", float("nan")),
    ("n_iter_no_change", 0),
    ("alpha", -0.1),
    ("time_limit", 0),
    ("callback", 3),
    ("input_scaling", "quantile"),
]


@pytest.mark.parametrize("name, value", BAD)
def test_bad_values_are_refused_alike_by_fit_and_the_estimator(name, value):
    X = np.random.default_rng(0).normal(size=(30, 2))
    y = X[:, 0]
    messages = []
    for call in (
        lambda: kelvane.fit([2, 3], X, y, **{name: value}),
        lambda: MLPRegressor((3,), **{name: value}).fit(X, y),
    ):
        with pytest.raises(ValueError, match=f"The '{name}' parameter of") as raised:
            call()
        messages.append(str(raised.value))
    fit_says, estimator_says = (m.split(" must be ", 1)[1] for m in messages)
    assert fit_says == estimator_says
