"""The programs the workflow tests run, given on their command line, and the tests' entry point."""

import argparse
import os
import sys
import unittest

# tool, overlay and make_example: paths of the built programs.
PROGRAMS = {}
SYSTEM_PYTHON = "/usr/bin/python3"
REEXEC = "HALVO_TEST_REEXEC"


def run_under_system_python(script):
    """After a test's imports of Debian's Python packages failed: another Python came first on
    PATH, so the test `script` runs again under the one of the snakemake command, which sees them.
    Returns (and the caller raises the import error) when that Python is the one that failed."""
    if os.environ.get(REEXEC) or not os.access(SYSTEM_PYTHON, os.X_OK):
        return
    os.environ[REEXEC] = "1"
    os.execv(SYSTEM_PYTHON, [SYSTEM_PYTHON, os.path.abspath(script), *sys.argv[1:]])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--overlay", required=True)
    parser.add_argument("--make-example", required=True)
    arguments, rest = parser.parse_known_args()
    PROGRAMS.update(tool=arguments.tool, overlay=arguments.overlay,
                    make_example=arguments.make_example)
    unittest.main(module="__main__", argv=[sys.argv[0], *rest], verbosity=2)
