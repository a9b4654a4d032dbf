"""Two runs of bench/tables.py on the same splits, side by side: the
defaults' mean held-out R², fit seconds and 90 % interval coverage per
table, and each run's time against gradient boosting's in the same run
(which cancels most of a shared machine's load).

Run tables.py once per build, each on its own PYTHONPATH and at the same
time (so that both see the same load), then compare:

    PYTHONPATH=OLD python bench/tables.py --only '^kelvane$|HistGradient' --out tables_old &
    PYTHONPATH=NEW python bench/tables.py --only '^kelvane$|HistGradient' --out tables_new
    python bench/tables_compare.py tables_old tables_new --label-a e5c01fc --label-b 1111d79

Writes results/tables_compare.json.
"""

import argparse
import json
import os

from tables import BOOSTING, DEFAULTS, RAW

from common import table, write_result


def _mean(fits, key):
    return sum(f[key] for f in fits) / len(fits)


def _splits(run):
    """The most splits any table of a run was fitted on."""
    return max(len(entry["fits"][DEFAULTS]) for entry in run.values())


def rows(a, b):
    out = []
    for name, entry in b.items():
        if name not in a:
            continue
        old, new = a[name]["fits"][DEFAULTS], entry["fits"][DEFAULTS]
        old_time, new_time = sum(f["seconds"] for f in old), sum(f["seconds"] for f in new)
        old_gb = sum(f["seconds"] for f in a[name]["fits"][BOOSTING])
        new_gb = sum(f["seconds"] for f in entry["fits"][BOOSTING])
        out.append(
            [
                name,
                f"{_mean(old, 'r2'):.4f}",
                f"{_mean(new, 'r2'):.4f}",
                f"{_mean(new, 'r2') - _mean(old, 'r2'):+.4f}",
                f"{old_time / old_gb:.1f}",
                f"{new_time / new_gb:.1f}",
                f"{_mean(old, 'coverage90'):.3f}",
                f"{_mean(new, 'coverage90'):.3f}",
            ]
        )
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("a")
    parser.add_argument("b")
    parser.add_argument("--label-a", default="a")
    parser.add_argument("--label-b", default="b")
    args = parser.parse_args()
    runs = []
    for name in (args.a, args.b):
        with open(os.path.join(RAW, name + ".json")) as f:
            runs.append(json.load(f)["tables"])
    la, lb = args.label_a, args.label_b
    header = [
        "table",
        f"R² {la}",
        f"R² {lb}",
        "difference",
        f"time / boosting's, {la}",
        f"time / boosting's, {lb}",
        f"coverage {la}",
        f"coverage {lb}",
    ]
    text = "\n".join(
        [
            f"## The defaults on real tables: {la} against {lb}",
            "",
            "The two builds' runs of `bench/tables.py` on the same splits "
            f"({_splits(runs[1])} per table), "
            "made at the same time on the shared machine; each fit time as a multiple of "
            "gradient boosting's in the same run.",
            "",
            table(header, rows(*runs)),
        ]
    )
    write_result("tables_compare", text, data={"runs": [args.a, args.b], "labels": [la, lb]})


if __name__ == "__main__":
    main()
