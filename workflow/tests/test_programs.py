"""The programs the workflow tests run, given on their command line, and the tests' entry point."""

import argparse
import sys
import unittest

# tool, overlay and make_example: paths of the built programs.
PROGRAMS = {}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--overlay", required=True)
    parser.add_argument("--make-example", required=True)
    arguments, rest = parser.parse_known_args()
    PROGRAMS.update(tool=arguments.tool, overlay=arguments.overlay,
                    make_example=arguments.make_example)
    unittest.main(module="__main__", argv=[sys.argv[0], *rest], verbosity=2)
