#!/usr/bin/env python3
"""Runs one job of the workflow: `run_job.py NAME`, with the job on standard input as JSON
(halvo_workflow/job.py; rules/common.smk, run_job). The jobs themselves are in the
halvo_workflow package beside this folder (halvo_workflow/jobs.py names them)."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from halvo_workflow import job, jobs  # noqa: E402

if __name__ == "__main__":
    jobs.run(sys.argv[1], job.read())
