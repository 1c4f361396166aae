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


def snakemake_with(work, config_items, *extra):
    """Snakemake with exactly the given --config items (and the two programs)."""
    command = ["snakemake", "-s", os.path.join(WORKFLOW, "Snakefile"),
               "--profile", os.path.join(WORKFLOW, "profiles", "local"), "--cores", "2",
               "--config", *config_items, *extra]
    return subprocess.run(command, cwd=work, capture_output=True, check=False)


def jobs_of(dry_run_stdout):
    """(rule, wildcards text) of every job a dry run lists."""
    jobs, rule = [], None
    for line in dry_run_stdout.splitlines():
        match = re.match(r"^(?:local)?(?:rule|checkpoint) (\w+):$", line.strip())
        if match:
            rule = match.group(1)
            jobs.append([rule, ""])
        elif line.strip().startswith("wildcards:") and jobs:
            jobs[-1][1] = line.strip()[len("wildcards:"):].strip()
    return [tuple(job) for job in jobs]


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
        self.assertEqual(sorted(sum(shards.values(), [])), sorted(names))
        for shard in shards.values():
            self.assertEqual(shard, sorted(shard))
            for stem in {halvo_study.stem(name) for name in shard}:
                members = [name for name in names if halvo_study.stem(name) == stem]
                self.assertTrue(all(member in shard for member in members))

    def test_a_new_entry_moves_no_other_entry(self):
        names = ["section_%03d.png" % index for index in range(60)]
        before = halvo_study.plan_shards(names, 4)
        after = halvo_study.plan_shards(sorted(names + ["section_100.png"]), 4)
        changed = [index for index in after if after[index] != before.get(index)]
        self.assertEqual(len(changed), 1)
        self.assertIn("section_100.png", after[changed[0]])
        # Every shard gets a fair share of a study of this size.
        self.assertTrue(all(len(shard) >= 8 for shard in before.values()), before)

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


class StudyCheckBeforeRunning(unittest.TestCase):
    """The workflow refuses a study it cannot align properly before any job, in one message."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="halvo-check-")
        self.study = os.path.join(self.work, "study")
        make_study(self.study, "--size", "200", "150")

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def refused(self, config_items, *extra):
        run = snakemake_with(self.work, config_items, *extra)
        self.assertNotEqual(run.returncode, 0)
        stderr = run.stderr.decode()
        self.assertTrue(stderr.startswith("halvo workflow: "), stderr)
        # One message and nothing else: no job ran, no results were made.
        self.assertNotIn("rule ", stderr + run.stdout.decode())
        self.assertNotIn("Traceback", stderr)
        self.assertFalse(os.path.exists(os.path.join(self.study, "results")))
        return stderr

    def test_refusals_of_the_study_itself(self):
        programs = ["tool=" + PROGRAMS["tool"], "overlay=" + PROGRAMS["overlay"]]
        os.makedirs(os.path.join(self.work, "no_references", "ihc_data"))
        os.makedirs(os.path.join(self.work, "looped"))
        os.symlink("fix_data", os.path.join(self.work, "looped", "fix_data"))
        cases = [
            ([], "no study given"),
            (["study="], "no study given"),
            (["study=mutli"], "is not a folder (it does not exist)"),
            (["study=no_references"], "holds no fix_data/"),
            (["study=looped"], "cannot list fix_data"),
            (["study=study", "tool=" + os.path.join(self.work, "nowhere", "halvo_alignment")],
             "is not an executable file"),
        ]
        for config_items, expected in cases:
            with self.subTest(config=config_items):
                stderr = self.refused(config_items + [item for item in programs if not any(
                    given.split("=")[0] == item.split("=")[0] for given in config_items)])
                self.assertIn(expected, stderr)
                self.assertEqual(stderr.count("halvo workflow:"), 1)

    def test_every_stray_entry_listed_at_once_as_stop_or_skip(self):
        ihc = os.path.join(self.study, "ihc_data")
        for name in (".DS_Store", "Thumbs.db", "notes.txt", "empty.png", "image.avif"):
            with open(os.path.join(ihc, name), "wb") as stray:
                stray.write(b"" if name == "empty.png" else b"x")
        os.makedirs(os.path.join(ihc, "old"))
        os.mkfifo(os.path.join(ihc, "pipe.png"))
        os.symlink("gone.png", os.path.join(ihc, "dangling.png"))
        with open(os.path.join(os.fsencode(ihc), b"caf\xe9.png"), "wb") as latin:
            latin.write(b"x")
        stderr = self.refused(["study=study", "tool=" + PROGRAMS["tool"],
                               "overlay=" + PROGRAMS["overlay"]])
        lines = stderr.splitlines()
        self.assertIn("8 entries that halvo_alignment would stop at and 1 name that it would "
                      "pass over", lines[0])
        listed = {line.split()[1].rstrip(":"): line.split()[0] for line in lines[1:]}
        self.assertEqual(listed, {
            "ihc_data/.DS_Store": "stop", "ihc_data/Thumbs.db": "stop",
            "ihc_data/notes.txt": "stop", "ihc_data/empty.png": "stop",
            "ihc_data/image.avif": "stop", "ihc_data/old": "stop", "ihc_data/pipe.png": "stop",
            "ihc_data/dangling.png": "stop", "ihc_data/caf\\xe9.png": "skip"})

    def test_stops_and_skips_are_what_the_tool_does(self):
        """Each entry the check calls a stop stops one run of the tool; a skip does not."""
        import study_check

        entries = {"notes.txt": b"x", ".DS_Store": b"x", "empty.png": b"", "image.avif": b"x",
                   "old": None, "caf\xe9.png".encode("latin-1"): b"x"}
        for name, content in entries.items():
            with self.subTest(entry=name):
                folder = os.path.join(self.work, "single")
                shutil.rmtree(folder, ignore_errors=True)
                make_study(folder, "--size", "120", "90")
                path = os.path.join(os.fsencode(folder), b"ihc_data", os.fsencode(name))
                if content is None:
                    os.makedirs(path)
                else:
                    with open(path, "wb") as entry:
                        entry.write(content)
                kinds = {finding.kind for finding in study_check.check_study(folder).findings}
                run = subprocess.run([PROGRAMS["tool"]], cwd=folder, capture_output=True,
                                     check=False)
                self.assertEqual(kinds, {"stop"} if run.returncode == 101 else {"skip"})
                self.assertIn(run.returncode, (0, 101))

    def test_check_warn_runs_anyway(self):
        with open(os.path.join(os.fsencode(self.study), b"ihc_data", b"caf\xe9.png"),
                  "wb") as latin:
            latin.write(b"x")
        run = snakemake_with(self.work, ["study=study", "check=warn",
                                         "tool=" + PROGRAMS["tool"],
                                         "overlay=" + PROGRAMS["overlay"]])
        self.assertEqual(run.returncode, 0, run.stderr.decode()[-2000:])
        self.assertIn("running anyway", run.stderr.decode())
        self.assertTrue(os.path.isfile(os.path.join(self.study, "results", "index.html")))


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
