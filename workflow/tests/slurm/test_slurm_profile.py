"""The study workflow through workflow/profiles/slurm on a running single-node Slurm cluster.

Run by ctest inside workflow/tests/slurm/with_single_node_slurm, which starts the cluster and
names its partition in HALVO_SLURM_PARTITION:

  with_single_node_slurm python3 test_slurm_profile.py --build-dir BUILD --make-example BIN

The programs and the workflow are first installed from BUILD (cmake --install) into a prefix in a
temporary folder, and run from there the way a site runs them. The profile is used as it is; only
the values a site sets (partition, runtime, memory) are given on the command line.
"""

import argparse
import filecmp
import getpass
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, TESTS)
import test_workflow  # noqa: E402

SETTINGS = {}


def install(build_dir, prefix):
    subprocess.run(["cmake", "--install", build_dir, "--prefix", prefix], check=True,
                   stdout=subprocess.DEVNULL)
    workflow = os.path.join(prefix, "share", "halvo_alignment", "workflow")
    return {
        "tool": os.path.join(prefix, "bin", "halvo_alignment"),
        "overlay": os.path.join(prefix, "bin", "halvo_overlay"),
        "snakefile": os.path.join(workflow, "Snakefile"),
        "profile": os.path.join(workflow, "profiles", "slurm"),
    }


def site_values():
    """What a site sets for its cluster, on the command line instead of in the profile."""
    return ["--default-resources", "slurm_partition=" + SETTINGS["partition"], "runtime=30",
            "mem_mb=1000", "cpus_per_task=1"]


class SlurmProfile(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="halvo-slurm-test-")
        cls.installed = install(SETTINGS["build_dir"], os.path.join(cls.work, "prefix"))
        test_workflow.PROGRAMS.update(tool=cls.installed["tool"],
                                      overlay=cls.installed["overlay"],
                                      make_example=SETTINGS["make_example"])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def snakemake(self, folder, study, results, *extra):
        command = ["snakemake", "-s", self.installed["snakefile"],
                   "--profile", self.installed["profile"], *site_values(),
                   "--config", "study=" + study, "results=" + results,
                   "tool=" + self.installed["tool"], "overlay=" + self.installed["overlay"],
                   *extra]
        # Snakemake's Slurm support reads USER, which a login shell sets and a CI job may not.
        environment = dict(os.environ)
        environment.setdefault("USER", getpass.getuser())
        started = time.monotonic()
        run = subprocess.run(command, cwd=folder, capture_output=True, check=False,
                             env=environment)
        print("\n%s: %.1f s" % (" ".join(command[1:]), time.monotonic() - started),
              file=sys.stderr)
        return run

    def test_sharded_study_through_slurm_matches_one_run(self):
        folder = os.path.join(self.work, "matches")
        os.makedirs(folder)
        study = os.path.join(folder, "study")
        test_workflow.make_study(study, "--size", "480", "360", "--entries", "40",
                                 "--references", "2")
        plain = os.path.join(folder, "plain")
        expected_log, status = test_workflow.plain_run(study, plain)
        self.assertEqual(status, 0)

        results = os.path.join(folder, "results")
        run = self.snakemake(folder, study, results, "shards=4")
        stderr = run.stderr.decode()
        self.assertEqual(run.returncode, 0, stderr[-4000:])
        # The jobs went through Slurm.
        self.assertRegex(stderr, r"Job \d+ has been submitted with SLURM jobid \d+")
        with open(os.path.join(results, "console.log")) as log:
            self.assertEqual(log.read(), expected_log)
        plain_outputs = test_workflow.output_files(plain)
        self.assertGreater(len(plain_outputs), 30)
        self.assertEqual(test_workflow.output_files(results), plain_outputs)
        for name in plain_outputs:
            self.assertTrue(filecmp.cmp(os.path.join(plain, name), os.path.join(results, name),
                                        shallow=False), name)
        overlays = sorted(name for name in os.listdir(os.path.join(results, "overlays"))
                          if name.endswith("_overlay.png"))
        self.assertEqual(overlays, [name[: -len("_new.png")] + "_overlay.png"
                                    for name in plain_outputs])
        with open(os.path.join(results, "offsets.tsv")) as table:
            self.assertEqual(len(table.read().splitlines()), 1 + 2 * 41)

    def test_failing_entry_through_slurm_with_the_default_shards(self):
        folder = os.path.join(self.work, "failing")
        os.makedirs(folder)
        study = os.path.join(folder, "study")
        test_workflow.make_study(study, "--size", "300", "200", "--entries", "8")
        with open(os.path.join(study, "ihc_data", "section_005.png"), "wb") as broken:
            broken.write(b"not an image")
        results = os.path.join(folder, "results")
        # No shards= and no --cores: one shard per job slot, as the profile's `jobs` (here given
        # as a site would) says; every job must plan the same shards.
        run = self.snakemake(folder, study, results, "--jobs", "3")
        # The broken entry is named with the tool's message; every other entry is aligned and
        # the results are written; the run still ends non-zero so that scripts notice.
        self.assertNotEqual(run.returncode, 0)
        stderr = run.stderr.decode()
        self.assertIn("halvo workflow: 1 entry could not be aligned (halvo_alignment stopped at "
                      "it):\n  ihc_data/section_005.png: an operation expected to succeed "
                      "returned an error: decoding error (PNG): \"ihc_data/section_005.png\"",
                      stderr)
        with open(os.path.join(results, "unaligned.tsv")) as table:
            self.assertIn("src/main:110:54", table.read())
        kept = test_workflow.output_files(results)
        self.assertIn("section_001_new.png", kept)
        self.assertNotIn("section_005_new.png", kept)
        for name in ("console.log", "offsets.tsv", "index.html"):
            self.assertTrue(os.path.isfile(os.path.join(results, name)), name)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--make-example", required=True)
    arguments, rest = parser.parse_known_args()
    partition = os.environ.get("HALVO_SLURM_PARTITION")
    if not partition:
        print("test_slurm_profile: run it inside with_single_node_slurm (HALVO_SLURM_PARTITION "
              "is not set)", file=sys.stderr)
        return 2
    SETTINGS.update(build_dir=arguments.build_dir, make_example=arguments.make_example,
                    partition=partition)
    program = unittest.main(argv=[sys.argv[0], *rest], verbosity=2, exit=False)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
