"""Writes RESULTS.md from the raw results in results/*.json: one section per
benchmark, its latest run (earlier runs live in git history).

Every section keeps the run it came from: its date, commit, command and
environment (machine and versions) stand under its title, and a table of runs
at the top shows where sections come from different runs, machines or
versions. The hand-written reading in summary.md names the run each of its
paragraphs describes; a paragraph whose section has been re-run since is
marked as describing the earlier run.

Usage: python bench/assemble.py
"""

import glob
import json
import os
import re

from common import RESULTS

HERE = os.path.dirname(os.path.abspath(__file__))

# The order of the sections; results not listed here follow by name.
ORDER = [
    "fast_trainer",
    "serving",
    "hot_paths",
    "stop_latency",
    "fixed_cost",
    "estimator",
    "tables",
    "phases",
    "cores",
    "sparse_input",
    "accuracy",
    "intervals",
    "robust_outliers",
    "wrong_models",
    "stream_passes",
    "large_networks",
    "multi_output",
    "dask_cluster",
    "eval_throughput",
    "tanh_throughput",
    "train_sinc",
    "solver_variants",
    "train_friedman",
    "scaling",
]


def load_results():
    results = {}
    for path in glob.glob(os.path.join(RESULTS, "*.json")):
        with open(path) as f:
            result = json.load(f)
        results[result["name"]] = result
    known = [name for name in ORDER if name in results]
    return [results[name] for name in known + sorted(set(results) - set(known))]


def environments(results):
    """One label per distinct (machine, versions), in order of appearance."""
    labels = {}
    for result in results:
        key = json.dumps([result["run"]["machine"], result["run"]["versions"]], sort_keys=True)
        labels.setdefault(key, f"E{len(labels) + 1}")
    return labels


def environment_of(result, labels):
    key = json.dumps([result["run"]["machine"], result["run"]["versions"]], sort_keys=True)
    return labels[key]


def describe_environment(key):
    machine, versions = json.loads(key)
    cores = f"{machine['cores']} cores"
    if machine.get("cores_usable") not in (None, machine["cores"]):
        cores += f" ({machine['cores_usable']} usable)"
    parts = [f"{machine['cpu']}, {cores}"]
    if machine.get("memory_gib"):
        parts.append(f"{machine['memory_gib']} GiB")
    if machine.get("os"):
        parts.append(machine["os"])
    if machine.get("glibc"):
        parts.append(f"glibc {machine['glibc']}")
    text = "; ".join(parts)
    listed = ", ".join(f"{k} {v}" for k, v in versions.items() if k != "ceres")
    if "ceres" in versions:
        listed += f", Ceres {versions['ceres']}"
    return f"{text}. {listed}"


def run_line(result, labels):
    run = result["run"]
    commit = run["commit"] + (" with uncommitted changes" if run.get("modified") else "")
    load = ""
    if run.get("load_average"):
        load = f", load average {run['load_average'][1]} over its last 5 minutes"
    line = (
        f"*Run {run['date']}, commit {commit}, environment "
        f"{environment_of(result, labels)}{load}; command `{run['command']}`.*"
    )
    carried = result.get("carried_over")
    if carried:
        line += f" *{carried}*"
    return line


def section(result, labels):
    """The section's Markdown with the run stated under its first heading
    (sections without one get a heading of their name); its later headings
    go one level down, so that each benchmark is one section."""
    lines = result["markdown"].rstrip().splitlines()
    if not lines or not lines[0].startswith("#"):
        lines = [f"## {result['name']}", ""] + lines
    rest = ["#" + line if line.startswith("#") else line for line in lines[1:]]
    return "\n".join([lines[0], "", run_line(result, labels)] + rest)


def runs_table(results, labels):
    rows = [
        "| section | date | commit | environment | command | status |",
        "|---|---|---|---|---|---|",
    ]
    for result in results:
        run = result["run"]
        status = "carried over" if result.get("carried_over") else "measured"
        rows.append(
            f"| {result['name']} | {run['date']} | {run['commit']}"
            f"{'+' if run.get('modified') else ''} | {environment_of(result, labels)} "
            f"| `{run['command']}` | {status} |"
        )
    return "\n".join(rows)


MARKER = re.compile(r"^- \[(?P<name>\w+)@(?P<commit>\w+)\] ")


def summary(results):
    """summary.md, each paragraph tagged [name@commit] with the run it
    reads; a paragraph whose result now comes from another run says so."""
    path = os.path.join(HERE, "summary.md")
    if not os.path.exists(path):
        return ""
    commits = {r["name"]: r["run"]["commit"] for r in results}
    out = []
    with open(path) as f:
        for line in f.read().rstrip().splitlines():
            match = MARKER.match(line)
            if match:
                name, commit = match["name"], match["commit"]
                now = commits.get(name)
                note = f"*(`{name}`, the run at {commit}"
                if now is None:
                    note += "; that result is no longer among the results)*"
                elif now != commit:
                    note += f"; the section below is from another run, at {now})*"
                else:
                    note += ")*"
                line = "- " + note + " " + line[match.end() :]
            out.append(line)
    return "\n".join(out) + "\n"


def main():
    results = load_results()
    labels = environments(results)
    text = [
        "# Benchmark results",
        "",
        "Written by `python bench/assemble.py` from the raw results in `bench/results/*.json`. "
        "Each section holds the latest run of one benchmark script, named under its title "
        "(earlier runs are in the repository's history): "
        "the date, the commit, the environment (machine and versions, listed below) and the "
        "command. Within a section the contenders ran one after another in one process, so "
        "its ratios compare like with like; figures from different sections come from "
        "different runs, possibly on different machines, and compare only with care. "
        "Sections marked carried over were not re-measured: their figures are those of the "
        "run named. `bash bench/run.sh` re-runs every benchmark and then this script.",
        "",
        "## Runs",
        "",
        runs_table(results, labels),
        "",
        "Environments:",
        "",
        *[f"- **{label}**: {describe_environment(key)}" for key, label in labels.items()],
        "",
        summary(results),
    ]
    for result in results:
        text += [section(result, labels), ""]
    with open(os.path.join(HERE, "RESULTS.md"), "w") as f:
        f.write("\n".join(text).rstrip() + "\n")


if __name__ == "__main__":
    main()
