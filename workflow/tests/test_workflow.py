"""End-to-end tests of the study workflow: sharded runs give one run's log and files.

Run by ctest with the paths of the built programs:
  test_workflow.py --tool BIN --overlay BIN --make-example BIN
"""

import argparse
import filecmp
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

WORKFLOW = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(WORKFLOW, "scripts"))
import halvo_study  # noqa: E402

PROGRAMS = {}


def make_study(folder, *arguments):
    subprocess.run([PROGRAMS["make_example"], folder, *arguments], check=True,
                   stdout=subprocess.DEVNULL)


def plain_run(study, folder):
    """One run of the tool over the whole study; returns (stdout, exit status)."""
    os.makedirs(folder)
    for sub in ("fix_data", "ihc_data"):
        os.symlink(os.path.join(study, sub), os.path.join(folder, sub))
    run = subprocess.run([PROGRAMS["tool"]], cwd=folder, capture_output=True, check=False)
    return run.stdout.decode(), run.returncode


def snakemake(work, study, results, *extra, launcher="snakemake"):
    command = [launcher, "-s", os.path.join(WORKFLOW, "Snakefile"),
               "--profile", os.path.join(WORKFLOW, "profiles", "local"), "--cores", "2",
               "--config", "study=" + study, "results=" + results,
               "tool=" + PROGRAMS["tool"], "overlay=" + PROGRAMS["overlay"], *extra]
    return subprocess.run(command, cwd=work, capture_output=True, check=False)


def snakemake_report(work, study, results, report):
    """Snakemake's HTML report, built offline from the fetched copies of its scripts."""
    subprocess.run([os.path.join(WORKFLOW, "scripts", "fetch_report_resources")], check=True,
                   stdout=subprocess.DEVNULL)
    return snakemake(work, study, results, "--report", report,
                     launcher=os.path.join(WORKFLOW, "scripts", "snakemake_report.py"))


class StudyPlanning(unittest.TestCase):
    def test_entries_of_one_stem_share_a_shard_in_one_runs_order(self):
        names = ["a.png", "a.png.x", "a.tif", "b.png", "c.png", "c.tif", "d.png"]
        shards = halvo_study.plan_shards(names, 3)
        self.assertEqual(sorted(sum(shards, [])), sorted(names))
        for shard in shards:
            self.assertEqual(shard, sorted(shard))
            for stem in {halvo_study.stem(name) for name in shard}:
                members = [name for name in names if halvo_study.stem(name) == stem]
                self.assertTrue(all(member in shard for member in members))

    def test_stem_rules(self):
        self.assertEqual(halvo_study.stem(".hidden"), ".hidden")
        self.assertEqual(halvo_study.stem(".hidden.png"), ".hidden")
        self.assertEqual(halvo_study.stem("scan.01.png"), "scan.01")


class WorkflowAgainstOneRun(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="halvo-workflow-")

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def test_sharded_study_matches_one_run_and_reports_every_overlay(self):
        study = os.path.join(self.work, "study")
        make_study(study, "--size", "480", "360", "--entries", "40", "--references", "2")
        expected_log, status = plain_run(study, os.path.join(self.work, "plain"))
        self.assertEqual(status, 0)
        # The study holds an entry that resolves only at a later padding step.
        self.assertIn(2, [len(scores) for _, entries in halvo_study.parse_log(expected_log)[1]
                          for _, scores in entries])

        results = os.path.join(self.work, "results")
        run = snakemake(self.work, study, results)
        self.assertEqual(run.returncode, 0, run.stderr.decode()[-3000:])
        with open(os.path.join(results, "console.log")) as log:
            self.assertEqual(log.read(), expected_log)

        plain_outputs = halvo_study.output_files(os.path.join(self.work, "plain"))
        self.assertGreater(len(plain_outputs), 30)
        self.assertEqual(halvo_study.output_files(results), plain_outputs)
        for name in plain_outputs:
            self.assertTrue(filecmp.cmp(os.path.join(self.work, "plain", name),
                                        os.path.join(results, name), shallow=False), name)

        overlays = sorted(os.listdir(os.path.join(results, "overlays")))
        self.assertEqual(overlays, [name[: -len("_new.png")] + "_overlay.png"
                                    for name in plain_outputs])
        report = os.path.join(self.work, "report.html")
        run = snakemake_report(self.work, study, results, report)
        self.assertEqual(run.returncode, 0, run.stderr.decode()[-3000:])
        with open(report, encoding="utf-8") as html:
            text = html.read()
        reported = set(re.findall(r"[A-Za-z0-9_.]+_overlay\.png", text))
        self.assertEqual(sorted(reported), overlays)
        # The libraries the page runs on are inside it, not fetched when it opens.
        self.assertNotRegex(text, r"<script[^>]*\ssrc=")
        for library in ("react.production.min.js", "tailwindcss v3.0.23"):
            self.assertIn(library, text)

    def test_failed_shard_names_its_entry_and_keeps_other_outputs(self):
        study = os.path.join(self.work, "study")
        make_study(study, "--size", "300", "200", "--entries", "8")
        with open(os.path.join(study, "ihc_data", "section_005.png"), "wb") as broken:
            broken.write(b"not an image")
        results = os.path.join(self.work, "results")
        run = snakemake(self.work, study, results)
        self.assertNotEqual(run.returncode, 0)
        stderr = run.stderr.decode()
        self.assertIn('entry "ihc_data/section_005.png"', stderr)
        self.assertIn("thread 'main' stopped at src/main:110:54:", stderr)
        # The shard without the broken entry completed; its outputs are in the results.
        kept = halvo_study.output_files(results)
        self.assertIn("section_001_new.png", kept)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--overlay", required=True)
    parser.add_argument("--make-example", required=True)
    arguments, rest = parser.parse_known_args()
    PROGRAMS.update(tool=arguments.tool, overlay=arguments.overlay,
                    make_example=arguments.make_example)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
