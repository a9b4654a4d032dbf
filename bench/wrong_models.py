"""Cases that once returned a wrong or poor model as success, side by side
in one run: a build of an earlier commit (default: the last before they
were mended) against the installed kelvane.

- time limit: Friedman #1 (1,500 rows to train, 1,500 held out, noise 1),
  a (100,) network with time_limit=4.5: held-out R², alpha_, stop reason,
  whether it warned, and elapsed over the limit; and the limit 0.3 on 300
  rows with solver="ceres", n_init=400, hidden_layer_sizes="auto" and
  (10, 10): elapsed over the limit.
- stream: scikit-learn's diabetes (75/25 split, seed 0) streamed in
  quarter chunks over four passes: held-out R² after each pass, against
  one full fit.
- surface: two bumps on a 60×60 grid without noise, kelvane.fit([2, 12])
  with defaults, seeds 0-7: MSE per seed and the fits' seconds.

Each side runs in a subprocess (the earlier build on PYTHONPATH, built by
common.py's ``build_commit``). Writes results/wrong_models.json.

    python bench/wrong_models.py [--before COMMIT] [--after DIR] [--only CASE ...]
"""

import argparse
import json
import time
import warnings

import numpy as np

from common import build_commit, run_side, table, write_result

BEFORE = "e5c01fc"


def _time_limit():
    from kelvane import MLPRegressor
    from sklearn.datasets import make_friedman1

    x, y = make_friedman1(n_samples=3000, noise=1.0, random_state=0)
    out = {}
    began = time.monotonic()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            model = MLPRegressor((100,), time_limit=4.5, random_state=0).fit(x[:1500], y[:1500])
            out["(100,) 4.5 s: held-out R²"] = model.score(x[1500:], y[1500:])
            out["(100,) 4.5 s: alpha_"] = float(model.alpha_)
            out["(100,) 4.5 s: stop"] = model.stop_reason_
        except ValueError as error:
            out["(100,) 4.5 s: stop"] = f"refused: {error}"[:60]
    out["(100,) 4.5 s: warned"] = any("time_limit" in str(w.message) for w in caught)
    out["(100,) 4.5 s: elapsed / limit"] = (time.monotonic() - began) / 4.5
    small_x, small_y = x[:300], y[:300]
    for name, params in (
        ("ceres, n_init=400", dict(solver="ceres", n_init=400)),
        ('"auto" widths', dict(hidden_layer_sizes="auto")),
        ("(10, 10)", dict(hidden_layer_sizes=(10, 10))),
    ):
        began = time.monotonic()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            try:
                MLPRegressor(time_limit=0.3, random_state=0, **params).fit(small_x, small_y)
            except ValueError:
                pass
        out[f"0.3 s, {name}: elapsed / limit"] = (time.monotonic() - began) / 0.3
    return out


def _stream():
    from kelvane import MLPRegressor
    from sklearn.datasets import load_diabetes
    from sklearn.model_selection import train_test_split

    x, y = load_diabetes(return_X_y=True)
    xt, xv, yt, yv = train_test_split(x, y, random_state=0)
    out = {"full fit": MLPRegressor(random_state=0).fit(xt, yt).score(xv, yv)}
    model = MLPRegressor(random_state=0)
    for k in range(4):
        for part in np.array_split(np.arange(len(yt)), 4):
            model.partial_fit(xt[part], yt[part])
        out[f"after pass {k + 1}"] = model.score(xv, yv)
    return out


def _surface():
    import kelvane

    grid = np.linspace(-1, 1, 60)
    x = np.array([(a, b) for a in grid for b in grid])
    y = np.exp(-((x[:, 0] - 0.4) ** 2 + (x[:, 1] - 0.4) ** 2) / 0.2) + np.exp(
        -((x[:, 0] + 0.4) ** 2 + (x[:, 1] + 0.3) ** 2) / 0.2
    )
    out = {}
    began = time.monotonic()
    for seed in range(8):
        out[f"seed {seed}: MSE"] = kelvane.fit([2, 12], x, y, random_state=seed).mse
    out["seconds, 8 fits"] = time.monotonic() - began
    return out


CASES = {"time_limit": _time_limit, "stream": _stream, "surface": _surface}


def side(pythonpath, only):
    return run_side(__file__, pythonpath, ["--only", *only])


def _cell(value):
    if isinstance(value, float):
        return f"{value:.3g}" if abs(value) < 1e-2 else f"{value:.3f}"
    return str(value)


def markdown(before, after, commit):
    lines = [
        "## Wrong models once reported as success: before and after",
        "",
        f"Same run, same machine: the build of `{commit}` against this tree "
        "(`python bench/wrong_models.py`).",
        "",
    ]
    for case in after:
        rows = [
            [key, _cell(before[case].get(key, "-")), _cell(value)]
            for key, value in after[case].items()
        ]
        lines += [f"**{case}**", "", table(["case", "before", "after"], rows), ""]
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--before", default=BEFORE)
    parser.add_argument(
        "--after", default=None, help="PYTHONPATH of the build to compare (default: installed)"
    )
    parser.add_argument("--only", nargs="*", default=list(CASES))
    parser.add_argument("--inside", action="store_true")
    args = parser.parse_args()
    if args.inside:
        print(json.dumps({case: CASES[case]() for case in args.only}))
        return
    before = side(build_commit(args.before), args.only)
    after = side(args.after, args.only)
    write_result(
        "wrong_models",
        markdown(before, after, args.before),
        data={"before": before, "after": after, "before_commit": args.before},
    )


if __name__ == "__main__":
    main()
