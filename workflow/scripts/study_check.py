#!/usr/bin/env python3
"""The study check alone, as a run of the workflow makes it before any job:
`study_check.py STUDY` says whether the study can run, or what stops it (status 1)."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from halvo_workflow.study import check  # noqa: E402

if __name__ == "__main__":
    sys.exit(check.main(sys.argv[1:]))
