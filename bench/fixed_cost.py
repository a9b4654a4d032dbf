"""The defaults' fixed cost in fit: n_init="auto" and alpha="auto" against
a single start without a penalty, side by side in one run, on an easy
smooth problem (sinc(10x), 20,000 points, layers (1, 20)).

For each contender: the seconds to training MSE 1e-6 (from the records of
every start) and the seconds of the whole fit, each the median of REPEATS
runs, and their ratio to the single start's. kelvane.fit and
kelvane.MLPRegressor (whose n_init="auto" takes one start, and more only
where they pay: see the user guide) are measured alike, on every thread.

    python fixed_cost.py

Writes results/fixed_cost.json.
"""

import time

import kelvane
import numpy as np

from common import table, write_result

REPEATS = 3
TARGET = 1e-6


def _fit(api, **params):
    """Seconds to TARGET (None if never) and seconds in all."""
    x = np.linspace(-1.0, 1.0, 20_000)
    y = np.sinc(10 * x)
    reached = []

    def record(rec):
        if rec.mse <= TARGET and not reached:
            reached.append(time.perf_counter())

    begin = time.perf_counter()
    if api == "fit":
        kelvane.fit([1, 20], x, y, random_state=0, callback=record, **params)
    else:
        model = kelvane.MLPRegressor((20,), random_state=0, callback=record, **params)
        model.fit(x[:, None], y)
    end = time.perf_counter()
    return (reached[0] - begin if reached else None), end - begin


def main():
    contenders = [
        ("kelvane.fit, n_init=1, alpha=0", "fit", dict(n_init=1, alpha=0.0)),
        ("kelvane.fit, defaults", "fit", {}),
        ("MLPRegressor, n_init=1, alpha=0", "estimator", dict(n_init=1, alpha=0.0)),
        ("MLPRegressor, defaults", "estimator", {}),
    ]
    times = {name: [] for name, _, _ in contenders}
    for _ in range(REPEATS):  # interleaved, so that load affects all alike
        for name, api, params in contenders:
            times[name].append(_fit(api, **params))
    data = {}
    for name, _, _ in contenders:
        to_target = [t for t, _ in times[name] if t is not None]
        data[name] = {
            "to_target": float(np.median(to_target)) if len(to_target) == REPEATS else None,
            "total": float(np.median([s for _, s in times[name]])),
            "runs": times[name],
        }
    rows = []
    for name, api, _ in contenders:
        own = data[name]
        single = data[f"{'kelvane.fit' if api == 'fit' else 'MLPRegressor'}, n_init=1, alpha=0"]
        hit, base = own["to_target"], single["to_target"]
        rows.append(
            [
                name,
                "never" if hit is None else f"{hit:.3f}",
                "—" if hit is None or base is None else f"{hit / base:.2f}",
                f"{own['total']:.2f}",
                f"{own['total'] / single['total']:.2f}",
            ]
        )
    markdown = "\n".join(
        [
            "## The defaults' fixed cost: sinc(10x), 20,000 points, layers (1, 20)",
            "",
            f"`python bench/fixed_cost.py`: median of {REPEATS} interleaved runs each, every "
            "thread; the ratios are to the single start without a penalty of the same API. "
            "Aim: the defaults within 1.3x of it.",
            "",
            table(
                [
                    "contender",
                    "s to MSE 1e-6",
                    "ratio",
                    "s whole fit",
                    "ratio",
                ],
                rows,
            ),
        ]
    )
    write_result("fixed_cost", markdown, data=data)


if __name__ == "__main__":
    main()
