"""A job as the rules hand it to a script: its input, output, log, params, threads and wildcards,
as one JSON object on the script's standard input (rules/common.smk, run_script).

The scripts run under the Python that Snakemake runs on, without importing Snakemake: a job then
costs one plain Python start (about 0.05 s) instead of a `script:` job's import of Snakemake's
script machinery (about 0.5 s).
"""

import json
import sys


class Files(list):
    """A job's input, output or log: the paths in order, the named ones also as attributes."""

    def __init__(self, items, names):
        super().__init__(items)
        for name, value in names.items():
            setattr(self, name, value)


class Values:
    """A job's params or wildcards, by name."""

    def __init__(self, values):
        self.__dict__.update(values)


class Job:
    def __init__(self, description):
        for kind in ("input", "output", "log"):
            setattr(self, kind, Files(description[kind]["items"], description[kind]["names"]))
        self.params = Values(description["params"])
        self.wildcards = Values(description["wildcards"])
        self.threads = description["threads"]


def describe(input, output, log, params, threads, wildcards):
    """The JSON text of a job, from the Snakemake job's own values (inside a `run:` block)."""
    def files(named_list):
        return {"items": list(named_list),
                "names": {name: named_list[name] for name in named_list.keys()}}

    return json.dumps({"input": files(input), "output": files(output), "log": files(log),
                       "params": {name: params[name] for name in params.keys()},
                       "wildcards": {name: wildcards[name] for name in wildcards.keys()},
                       "threads": threads},
                      default=sorted)  # sets, such as a study's slide paths, as lists


def read():
    """The job on standard input."""
    return Job(json.load(sys.stdin))
