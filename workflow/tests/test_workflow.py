"""End-to-end tests of the study workflow: sharded runs give one run's log and files.

Run by ctest with the paths of the built programs:
  test_workflow.py --tool BIN --overlay BIN --make-example BIN
"""

import filecmp
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

WORKFLOW = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, WORKFLOW)
from halvo_workflow.study import offsets_table  # noqa: E402
from halvo_workflow.pages import offsets_page as offsets_view  # noqa: E402
from halvo_workflow.study import planning  # noqa: E402
from halvo_workflow import record  # noqa: E402
from halvo_workflow.study import shard as shard_job  # noqa: E402

from test_programs import PROGRAMS, main  # noqa: E402


def output_files(folder):
    """The aligned images (`*_new.png`) a run left in `folder`, as a user sees them."""
    return sorted(name for name in os.listdir(folder) if name.endswith("_new.png")
                  and os.path.isfile(os.path.join(folder, name)))


def make_study(folder, *arguments):
    subprocess.run([PROGRAMS["make_example"], folder, *arguments], check=True,
                   stdout=subprocess.DEVNULL)


def plain_run(study, folder):
    """One run of the tool over the whole study, with its record in FOLDER.record; returns
    (stdout, exit status)."""
    os.makedirs(folder)
    for sub in ("fix_data", "ihc_data"):
        os.symlink(os.path.join(study, sub), os.path.join(folder, sub))
    run = subprocess.run([PROGRAMS["tool"]], cwd=folder, capture_output=True, check=False,
                         env=dict(os.environ, HALVO_RECORD=folder + ".record"))
    return run.stdout.decode(), run.returncode


def score_blocks(log_text):
    """The score lines of every entry of a console log, per reference: [[[line, ...], ...], ...]
    (the test's own reading of the text, to hold the table against what the run printed)."""
    references = []
    for line in log_text.splitlines():
        if line.startswith("adaptive threshold = "):
            references.append([])
        elif line.startswith("final score = "):
            references[-1][-1].append(line)
        elif references and line != "Alignment completed!":
            references[-1].append([])
    return references


def snakemake(work, study, results, *extra, launcher="snakemake", cores=("--cores", "2")):
    command = [launcher, "-s", os.path.join(WORKFLOW, "Snakefile"),
               "--profile", os.path.join(WORKFLOW, "profiles", "local"), *cores,
               "--config", "study=" + study, "results=" + results,
               "tool=" + PROGRAMS["tool"], "overlay=" + PROGRAMS["overlay"], *extra]
    return subprocess.run(command, cwd=work, capture_output=True, check=False)


def snakemake_with(work, config_items, *extra):
    """Snakemake with exactly the given --config items."""
    command = ["snakemake", "-s", os.path.join(WORKFLOW, "Snakefile"),
               "--profile", os.path.join(WORKFLOW, "profiles", "local"), "--cores", "2",
               "--config", *config_items, *extra]
    return subprocess.run(command, cwd=work, capture_output=True, check=False)


def jobs_of(dry_run_output):
    """(rule, wildcards) of every job a dry run lists."""
    jobs = []
    for line in dry_run_output.splitlines():
        match = re.match(r"^(?:local)?(?:rule|checkpoint) (\w+):$", line.strip())
        if match:
            jobs.append([match.group(1), ""])
        elif line.strip().startswith("wildcards:") and jobs:
            jobs[-1][1] = line.strip()[len("wildcards:"):].strip()
    return [tuple(job) for job in jobs]


def snakemake_report(work, study, results, report, *extra):
    """Snakemake's HTML report, built offline from the fetched copies of its scripts."""
    subprocess.run([os.path.join(WORKFLOW, "scripts", "fetch_report_resources")], check=True,
                   stdout=subprocess.DEVNULL)
    return snakemake(work, study, results, *extra, "--report", report,
                     launcher=os.path.join(WORKFLOW, "scripts", "snakemake_report.py"))


class StudyPlanning(unittest.TestCase):
    def test_entries_of_one_stem_share_a_shard_in_one_runs_order(self):
        names = ["a.png", "a.png.x", "a.tif", "b.png", "c.png", "c.tif", "d.png"]
        shards = planning.plan_shards(names, 3)
        self.assertEqual(sorted(sum(shards.values(), [])), sorted(names))
        for shard in shards.values():
            self.assertEqual(shard, sorted(shard))
            for stem in {planning.stem(name) for name in shard}:
                members = [name for name in names if planning.stem(name) == stem]
                self.assertTrue(all(member in shard for member in members))

    def test_a_new_entry_moves_no_other_entry(self):
        names = ["section_%03d.png" % index for index in range(60)]
        for salt in (0, planning.balanced_salt([names], 4)):
            with self.subTest(salt=salt):
                before = planning.plan_shards(names, 4, salt)
                after = planning.plan_shards(sorted(names + ["section_100.png"]), 4, salt)
                changed = [index for index in after if after[index] != before.get(index)]
                self.assertEqual(len(changed), 1)
                self.assertIn("section_100.png", after[changed[0]])
                # Every shard gets a fair share of a study of this size.
                self.assertTrue(all(len(shard) >= 8 for shard in before.values()), before)

    def test_default_shard_counts(self):
        mib = 1024 * 1024
        cases = [
            # (jobs, cores, bytes of the largest run's entries, shards)
            (None, 2, 0, 2),                # one per core, however small
            (None, 2, 64 * mib, 2),         # the speed study: 102 entries of 800 x 600
            (None, 2, 256 * mib, 2),        # 128 MiB a shard at most
            (None, 2, 256 * mib + 1, 4),
            (None, 2, 620 * mib, 6),        # 1000 entries of 800 x 600
            (None, 1, 300 * mib, 3),
            (None, None, 620 * mib, 1),     # a cluster run without --cores
            (5, 2, 620 * mib, 5),           # one per job slot on a cluster
        ]
        for jobs, cores, size, shards in cases:
            with self.subTest(jobs=jobs, cores=cores, size=size):
                self.assertEqual(planning.default_shard_count(jobs, cores, size), shards)
        folder = tempfile.mkdtemp(prefix="halvo-plan-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        os.makedirs(os.path.join(folder, "ihc_data"))
        for name, size in (("a.png", 10), ("b.png", 32)):
            with open(os.path.join(folder, "ihc_data", name), "wb") as data:
                data.write(b"x" * size)
        # A slide's rendering is not there before the run: it counts nothing.
        self.assertEqual(planning.entry_bytes(folder, ["a.png", "b.png", "slide.svs.png"]), 42)

    def test_a_small_study_is_split_evenly_by_the_salt_its_plan_keeps(self):
        # The example study of the speed figures: 101 sections and a second file of the first
        # one's stem.
        names = sorted(["section_%03d.png" % index for index in range(101)] + ["section_000.PNG"])
        largest = lambda shards: max(len(shard) for shard in shards.values())  # noqa: E731
        self.assertEqual(largest(planning.plan_shards(names, 4)), 31)  # the hash alone
        salt = planning.balanced_salt([names], 4)
        even = planning.plan_shards(names, 4, salt)
        self.assertLessEqual(largest(even), 27)
        self.assertEqual(sorted(sum(even.values(), [])), names)
        self.assertTrue(any({"section_000.PNG", "section_000.png"} <= set(shard)
                            for shard in even.values()), even)
        # Cases share the salt: the one with the least sum of their largest shards.
        cases = [names[:40], names[40:]]
        chosen = planning.balanced_salt(cases, 2)
        loads = [sum(largest(planning.plan_shards(case, 2, salt)) for case in cases)
                 for salt in range(planning.SALTS_TRIED)]
        self.assertEqual(loads[chosen], min(loads))
        self.assertEqual(chosen, loads.index(min(loads)))
        self.assertEqual(planning.balanced_salt([names], 1), 0)
        self.assertEqual(planning.balanced_salt([[]], 4), 0)

        # The results keep the plan: later entries are split with its salt, a plan of another
        # shard count is made afresh, and results planned before plans had a salt keep the hash
        # alone.
        folder = tempfile.mkdtemp(prefix="halvo-plan-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        path = os.path.join(folder, "plan.json")
        self.assertEqual(planning.plan_salt(path, 4, [names]), salt)
        planning.keep_plan(path, 4, salt)
        self.assertEqual(planning.kept_plan(path), (4, salt))
        self.assertEqual(planning.kept_shard_count(path), 4)
        grown = sorted(names + ["section_%03d.png" % index for index in range(101, 140)])
        self.assertEqual(planning.plan_salt(path, 4, [grown]), salt)
        self.assertEqual(planning.plan_salt(path, 3, [grown]), planning.balanced_salt([grown], 3))
        with open(path, "w", encoding="utf-8") as plan:
            plan.write('{"shards": 4}\n')
        self.assertEqual(planning.plan_salt(path, 4, [names]), 0)

    def test_shard_jobs_side_by_side_take_different_cpus(self):
        allowed = sorted(os.sched_getaffinity(0))
        if len(allowed) < 2:
            self.skipTest("needs two CPUs")
        locks = tempfile.mkdtemp(prefix="halvo-cpus-")
        self.addCleanup(shutil.rmtree, locks, ignore_errors=True)
        held = [shard_job.own_cpus(1, locks) for _ in allowed]
        self.assertEqual(sorted(cpu for cpus, _ in held for cpu in cpus), allowed)
        # Every CPU is held: one more job runs unpinned rather than share one.
        self.assertEqual(shard_job.own_cpus(1, locks), (None, []))
        # A job that ends gives its CPU back (its process exits, and the lock with it).
        cpus, files_held = held.pop(0)
        for lock in files_held:
            lock.close()
        again, _ = shard_job.own_cpus(1, locks)
        self.assertEqual(again, cpus)
        # A job that may use every CPU it has is not pinned.
        self.assertEqual(shard_job.own_cpus(len(allowed), locks), (None, []))

    def test_stem_rules(self):
        self.assertEqual(planning.stem(".hidden"), ".hidden")
        self.assertEqual(planning.stem(".hidden.png"), ".hidden")
        self.assertEqual(planning.stem("scan.01.png"), "scan.01")

    def test_listing_and_stems_are_the_tools(self):
        """The workflow plans shards from its own listing of ihc_data and its own stems; a plain
        run's record over awkward names says the tool lists and names them the same way."""
        work = tempfile.mkdtemp(prefix="halvo-listing-")
        self.addCleanup(shutil.rmtree, work, True)
        study = os.path.join(work, "study")
        make_study(study, "--size", "160", "120", "--shift", "6", "-4")
        ihc = os.path.join(os.fsencode(study), b"ihc_data")
        with open(os.path.join(ihc, b"section_shifted.png"), "rb") as source:
            image = source.read()
        names = [b"B.png", b"a.png", b"a.b.png", b".hidden.png", b"_x.png", b"a b.png",
                 b"a\tb.png", b"a\nb.png", "\u00e9t\u00e9.png".encode(), b"Z.PNG", b"scan.png",
                 b"scan.PNG", b"scan.01.png", b"caf\xe9.png"]
        for name in names:
            with open(os.path.join(ihc, name), "wb") as out:
                out.write(image)
        run = subprocess.run([PROGRAMS["tool"]], cwd=study, capture_output=True, check=False,
                             env=dict(os.environ, HALVO_RECORD=os.path.join(work, "record")))
        self.assertEqual(run.returncode, 0, run.stderr.decode())
        entries = record.of_kind(record.read(os.path.join(work, "record")), "entry")
        listed = planning.list_entries(os.path.join(study, "ihc_data"))
        self.assertEqual([record.name_in(entry["path"]) for entry in entries], listed)
        self.assertNotIn("caf\ufffd.png", listed)
        for entry in entries:
            if entry["output"] is not None:
                self.assertEqual(entry["output"],
                                 planning.stem(record.name_in(entry["path"])) + "_new.png")
        self.assertGreater(sum(entry["output"] is not None for entry in entries), len(names) // 2)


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
        # The study holds an entry that resolves only at a later enlarge step.
        self.assertIn(2, [len(entry["steps"]) for entry in record.of_kind(
            record.read(os.path.join(self.work, "plain.record")), "entry")])

        results = os.path.join(self.work, "results")
        run = snakemake(self.work, study, results, "shards=2")
        self.assertEqual(run.returncode, 0, run.stderr.decode()[-3000:])
        with open(os.path.join(results, "console.log")) as log:
            self.assertEqual(log.read(), expected_log)

        plain_outputs = output_files(os.path.join(self.work, "plain"))
        self.assertGreater(len(plain_outputs), 30)
        self.assertEqual(output_files(results), plain_outputs)
        for name in plain_outputs:
            self.assertTrue(filecmp.cmp(os.path.join(self.work, "plain", name),
                                        os.path.join(results, name), shallow=False), name)

        overlays = sorted(name for name in os.listdir(os.path.join(results, "overlays"))
                          if name.endswith("_overlay.png"))
        self.assertEqual(overlays, [name[: -len("_new.png")] + "_overlay.png"
                                    for name in plain_outputs])
        # Overlays are drawn in bulk, by the shard jobs themselves: one job per shard, not one
        # per image.
        stderr = run.stderr.decode()
        self.assertEqual(sorted(re.findall(r"^rule (\w+):$", stderr, re.M)),
                         ["gather", "index", "shard", "shard"])

        # offsets.tsv: every entry at every reference; the quality where an output stays.
        # offsets.tsv: every entry at every reference; the quality where an output stays; and,
        # with the turn search on by default, the turn of each entry: none, on sections that lie
        # as their reference does.
        with open(os.path.join(results, "offsets.tsv")) as table:
            rows = [line.rstrip("\n").split("\t") for line in table]
        self.assertEqual(rows[0][8:], ["correlation", "overlap", "angle", "mirror", "turn_bound"])
        measured = [row for row in rows[1:] if row[8]]
        self.assertEqual(len(measured), len(plain_outputs))
        self.assertTrue(all(float(row[8]) > 0.9 for row in measured), measured)
        self.assertEqual({tuple(row[10:]) for row in rows[1:]}, {("0", "no", "")})

        report = os.path.join(self.work, "report.html")
        # The report plans the same shards as the run: the same --config.
        run = snakemake_report(self.work, study, results, report, "shards=2")
        self.assertEqual(run.returncode, 0, run.stderr.decode()[-3000:])
        with open(report, encoding="utf-8") as html:
            text = html.read()
        reported = set(re.findall(r"[A-Za-z0-9_.]+_overlay\.png", text))
        self.assertEqual(sorted(reported), overlays)
        # Thumbnails, each linking its overlay: a report that stays small (40 entries here).
        self.assertLess(os.path.getsize(report), 10 * 1000 * 1000)
        self.assertIn("file://%s/index.html" % results, text)
        # The libraries the page runs on are inside it, not fetched when it opens.
        self.assertNotRegex(text, r"<script[^>]*\ssrc=")
        for library in ("react.production.min.js", "tailwindcss v3.0.23"):
            self.assertIn(library, text)

    def test_bad_entries_hide_no_result_of_any_case(self):
        """A truncated PNG (which the check cannot see) in one case and a .DS_Store (check=warn)
        in another: every case is aligned without them, its page and tables written, both
        entries named with the tool's message, and the workflow ends non-zero."""
        study = os.path.join(self.work, "study")
        for case in ("a", "b", "c"):
            make_study(os.path.join(study, case), "--size", "240", "180", "--entries", "5")
        with open(os.path.join(study, "a", "ihc_data", "section_001.png"), "rb") as whole:
            head = whole.read(400)
        with open(os.path.join(study, "a", "ihc_data", "section_002.png"), "wb") as truncated:
            truncated.write(head)
        with open(os.path.join(study, "c", "ihc_data", ".DS_Store"), "wb") as stray:
            stray.write(b"\0\0\0\1Bud1")
        results = os.path.join(self.work, "results")
        run = snakemake(self.work, study, results, "shards=2", "check=warn")
        self.assertEqual(run.returncode, 1)
        stderr = run.stderr.decode()
        self.assertEqual(stderr.rstrip("\n").splitlines()[-3:], [
            "halvo workflow: 2 entries could not be aligned (halvo_alignment stopped at them):",
            '  a/ihc_data/section_002.png: an operation expected to succeed returned an error: '
            'decoding error (PNG): "ihc_data/section_002.png": end of stream',
            "  c/ihc_data/.DS_Store: an operation expected to succeed returned an error: "
            'unsupported image format: "ihc_data/.DS_Store"'])
        bad = {"a": "section_002.png", "b": None, "c": ".DS_Store"}
        for case, name in bad.items():
            with self.subTest(case=case):
                # One run over the case without the bad entry: its log and outputs.
                clean = os.path.join(self.work, "clean_" + case)
                shutil.copytree(os.path.join(study, case), clean)
                if name:
                    os.unlink(os.path.join(clean, "ihc_data", name))
                expected_log, status = plain_run(clean, os.path.join(self.work, "plain_" + case))
                self.assertEqual(status, 0)
                with open(os.path.join(results, case, "console.log")) as log:
                    self.assertEqual(log.read(), expected_log)
                self.assertEqual(output_files(os.path.join(results, case)),
                                 output_files(os.path.join(self.work, "plain_" + case)))
                _, rows = offsets_table.read(os.path.join(results, case, "unaligned.tsv"))
                self.assertEqual([row["entry"] for row in rows],
                                 ["ihc_data/" + name] if name else [])
                self.assertTrue(os.path.isfile(os.path.join(results, case, "offsets.tsv")))
        with open(os.path.join(results, "index.html"), encoding="utf-8") as page:
            text = page.read()
        # Per case: five entries and section_000.PNG, whose output section_000.png overwrites.
        self.assertIn("19 files: 9 aligned, 5 without an output, 3 whose output a later entry of "
                      "the same name overwrote, 2 could not be read (1 damaged or incomplete, 1 "
                      "not an image)", text)
        self.assertIn("2 files could not be read", text)
        self.assertIn("<code>a/section_002.png</code>: damaged or incomplete", text)
        self.assertIn("<code>an operation expected to succeed returned an error: decoding error "
                      "(PNG): &#34;ihc_data/section_002.png&#34;: end of stream</code> (reference "
                      "<code>section_he.png</code>)", text)
        self.assertIn("<code>c/.DS_Store</code>: not an image", text)
        # Rerunning does no work and still says so.
        again = snakemake(self.work, study, results, "shards=2", "check=warn")
        self.assertEqual(again.returncode, 1)
        self.assertNotIn("rule shard", again.stderr.decode())
        self.assertIn("2 entries could not be aligned", again.stderr.decode())

    def test_a_tool_that_cannot_start_claims_no_outputs(self):
        """A tool that passed the check before the run but cannot start in the shard (here a
        program that answers --version and is gone by the time a shard runs)."""
        study = os.path.join(self.work, "study")
        make_study(study, "--size", "200", "150")
        vanishing = os.path.join(self.work, "vanishing_tool")
        with open(vanishing, "w") as script:
            script.write("#!/bin/sh\n[ \"$1\" = --version ] && { rm -f \"$0\"; exit 0; }\n"
                         "exit 3\n")
        os.chmod(vanishing, 0o755)
        run = snakemake_with(self.work, ["study=" + study, "tool=" + vanishing, "rotation=none",
                                         "overlay=" + PROGRAMS["overlay"]])
        self.assertNotEqual(run.returncode, 0)
        stderr = run.stderr.decode()
        self.assertIn("no shard completed, so no output was gathered", stderr)
        self.assertNotIn("aligned images are in", stderr)
        # The closing lines: one per shard (the three entries are split over the two cores).
        lines = stderr.rstrip().splitlines()
        failed = [number for number, line in enumerate(lines) if line == "halvo workflow FAILED:"]
        self.assertEqual(len(failed), 1, stderr[-2000:])
        tail = lines[failed[0] + 1:failed[0] + 3]
        self.assertEqual(tail, ["  shard %d: cannot start %s: No such file or directory"
                                % (index, vanishing) for index in range(2)], stderr)
        self.assertTrue(lines[failed[0] + 3].startswith("Complete log: "), stderr)


class CasesAndReuse(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="halvo-cases-")

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def test_each_case_runs_as_its_own_study_with_one_page_over_all(self):
        study = os.path.join(self.work, "study")
        make_study(os.path.join(study, "patient_a"), "--size", "240", "180", "--shift", "12", "-7")
        make_study(os.path.join(study, "patient_b"), "--size", "240", "180", "--entries", "3",
                   "--references", "2", "--blank", "--foreign")
        run = snakemake_with(self.work, ["study=" + study, "tool=" + PROGRAMS["tool"],
                                         "overlay=" + PROGRAMS["overlay"]])
        self.assertEqual(run.returncode, 0, run.stderr.decode()[-3000:])
        results = os.path.join(study, "results")
        for case in ("patient_a", "patient_b"):
            with self.subTest(case=case):
                plain = os.path.join(self.work, "plain_" + case)
                expected_log, status = plain_run(os.path.join(study, case), plain)
                self.assertEqual(status, 0)
                with open(os.path.join(results, case, "console.log")) as log:
                    self.assertEqual(log.read(), expected_log)
                self.assertEqual(output_files(os.path.join(results, case)),
                                 output_files(plain))
                self.assertTrue(os.path.isfile(os.path.join(results, case, "offsets.tsv")))
        self.check_page(results)

    def check_page(self, results):
        """The page over both cases: its summary, its rows worst first, small thumbnails that
        link to the overlays, and that a browser shows it without fetching or running anything."""
        page = os.path.join(results, "index.html")
        with open(page, encoding="utf-8") as html:
            text = html.read()
        figures = dict((label, int(count)) for count, label in
                       re.findall(r'<div class="figure[^"]*"><b>(\d+)</b>([a-z ]+)</div>', text))
        # patient_a: one entry; patient_b: section_000..002 (section_002 lies beyond reach in so
        # small a frame), section_000.PNG, a blank slide and a foreign section.
        self.assertEqual(figures, {"cases": 2, "files": 7, "aligned": 4,
                                   "of them a likely failure": 1, "without an output": 2,
                                   "overwritten": 1})
        self.assertIn("<code>patient_b/section_blank.png</code>: likely a blank or nearly blank "
                      "section", text)
        self.assertIn("<code>patient_b/section_000.PNG</code>: its output <code>section_000_new.png</code> "
                      "was overwritten by the later entry <code>section_000.png</code>", text)
        rows = re.findall(r'<tr class="([a-z]*)">.*?<td>(patient_[ab])</td>\s*<td><code>([^<]+)'
                          r"</code>", text, re.S)
        self.assertEqual(len(rows), 7)
        self.assertEqual(rows[0], ("failure", "patient_b", "section_foreign.png"))
        self.assertEqual(rows[1:3], [("missing", "patient_b", "section_002.png"),
                                     ("missing", "patient_b", "section_blank.png")])
        self.assertEqual(rows[-1], ("overwritten", "patient_b", "section_000.PNG"))
        self.assertIn("reference in magenta, aligned image in green, both in gray", text)
        links = re.findall(r'<a href="([^"]+)"><img src="([^"]+)"', text)
        overlay_links = [link for link in links if not link[1].endswith("_pair.png")]
        self.assertEqual(len(overlay_links), 4)
        for overlay, thumbnail in overlay_links:
            self.assertTrue(os.path.isfile(os.path.join(results, overlay)), overlay)
            with open(os.path.join(results, thumbnail), "rb") as image:
                header = image.read(24)
            self.assertLessEqual(int.from_bytes(header[16:20], "big"), 160)
            self.assertLess(os.path.getsize(os.path.join(results, thumbnail)), 64 * 1024)
        # Each entry without an output shows itself beside its reference, in its own row: the
        # reference and the entry each within the thumbnail side, so at most twice as wide.
        for entry in ("section_002", "section_blank"):
            row = re.search(r'<tr class="missing">(?:(?!</tr>).)*?<code>%s\.png</code>.*?</tr>'
                            % entry, text, re.S)
            self.assertIsNotNone(row, entry)
            pair = "patient_b/overlays/thumbnails/%s_pair.png" % entry
            self.assertIn('<a href="%s"><img src="%s"' % (pair, pair), row.group(0))
            with open(os.path.join(results, pair), "rb") as image:
                header = image.read(24)
            self.assertLessEqual(int.from_bytes(header[16:20], "big"), 2 * 160)
            self.assertLessEqual(int.from_bytes(header[20:24], "big"), 160)
        self.assertEqual(len(links), 6)
        self.assertNotIn("<script", text)
        self.assertNotRegex(text, r"(src|href)=\"(https?:)?//")

        chromium = shutil.which("chromium")
        self.assertIsNotNone(chromium, "chromium is missing: scripts/setup-workflow installs it")
        flags = [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                 "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync",
                 "--user-data-dir=" + os.path.join(self.work, "chromium-profile")]
        dom = subprocess.run(flags + ["--dump-dom", "file://" + page], capture_output=True,
                             check=True, timeout=120).stdout.decode()
        self.assertIn("Every entry, worst first", dom)
        self.assertEqual(dom.count("<tr class="), 7)
        shot = os.path.join(self.work, "page.png")
        subprocess.run(flags + ["--window-size=1000,700", "--screenshot=" + shot,
                                "file://" + page], capture_output=True, check=True, timeout=120)
        with open(shot, "rb") as image:
            self.assertEqual(image.read(8), b"\x89PNG\r\n\x1a\n")

    def test_adding_an_entry_reruns_only_its_own_shard(self):
        study = os.path.join(self.work, "study")
        make_study(study, "--size", "200", "150", "--entries", "9")
        config = ["study=" + study, "shards=3", "tool=" + PROGRAMS["tool"],
                  "overlay=" + PROGRAMS["overlay"]]
        run = snakemake_with(self.work, config)
        self.assertEqual(run.returncode, 0, run.stderr.decode()[-3000:])
        unchanged = snakemake_with(self.work, config, "--dry-run")
        self.assertEqual(jobs_of(unchanged.stdout.decode()), [], unchanged.stdout.decode())

        shutil.copyfile(os.path.join(study, "ihc_data", "section_001.png"),
                        os.path.join(study, "ihc_data", "section_100.png"))
        dry = snakemake_with(self.work, config, "--dry-run")
        self.assertEqual(dry.returncode, 0, dry.stderr.decode()[-3000:])
        salt = planning.kept_plan(os.path.join(study, "results", ".shards", "plan.json"))[1]
        index = planning.shard_of("section_100", 3, salt)
        self.assertEqual(sorted(jobs_of(dry.stdout.decode())), sorted([
            ("all", ""), ("gather", "casedir="), ("index", ""),
            ("shard", "casedir=, index=%d" % index)]))


def result_files(results):
    """{relative path: bytes} of every file a user reads in the results (hidden work excluded)."""
    found = {}
    for root, folders, names in os.walk(results):
        folders[:] = [name for name in folders if not name.startswith(".")]
        for name in names:
            if not name.startswith("."):
                path = os.path.join(root, name)
                with open(path, "rb") as data:
                    found[os.path.relpath(path, results)] = data.read()
    return found


def running_in_session(session):
    """The processes of a session that still run (a zombie waits only to be reaped)."""
    running = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % pid) as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[3]) == session and fields[0] != "Z":
            running.append(int(pid))
    return running


# A shard's progress line (the turn search, or its assessment with rotation=none).
PROGRESS = re.compile(r"^halvo workflow: shard \S+: turn (search|assessment \(rotation=none\)): "
                      r"\d+ of \d+ entries$")


def restore_sigint():
    """In a child before it starts: SIGINT as the terminal gives it, whatever the parent had."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


class Interruptions(unittest.TestCase):
    """A study interrupted at random instants of every phase, by a Ctrl-C in the terminal (SIGINT
    to the whole process group) or SIGKILL of the group, then run again with the same command,
    ends with the files of one uninterrupted run."""

    TRIALS = 10

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="halvo-interrupt-")

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def command(self, study, results):
        return ["snakemake", "-s", os.path.join(WORKFLOW, "Snakefile"),
                "--profile", os.path.join(WORKFLOW, "profiles", "local"), "--cores", "2",
                "--config", "study=" + study, "results=" + results, "shards=3",
                "tool=" + PROGRAMS["tool"], "overlay=" + PROGRAMS["overlay"]]

    def test_only_the_tracebacks_of_an_interruption_are_held_back(self):
        from halvo_workflow.study import closing

        lines = [b"halvo workflow: shard 0: turn search: 1 of 3 entries\n",
                 # A Ctrl-C while the job's Python was starting.
                 b"Fatal Python error: init_import_site: Failed to import the site module\n",
                 b"Python runtime state: initialized\n",
                 b"Traceback (most recent call last):\n",
                 b'  File "<frozen site>", line 79, in <module>\n',
                 b"KeyboardInterrupt\n",
                 b"halvo workflow: shard 0 was interrupted\n",
                 # A program being started when the Ctrl-C came, its lines among the job's.
                 b"Exception ignored in: <function _after_fork at 0x7fb7a425cd60>\n",
                 b"Traceback (most recent call last):\n",
                 b'  File "/usr/lib/python3.11/threading.py", line 1632, in _after_fork\n',
                 b"halvo workflow: shard 2 was interrupted\n",
                 b"    _shutdown_locks = set()\n",
                 b"                      ^^^^^\n",
                 b"KeyboardInterrupt: \n",
                 # Any other traceback is a fault to show.
                 b"Traceback (most recent call last):\n",
                 b'  File "job.py", line 1, in <module>\n',
                 b"ValueError: bad\n",
                 b"Traceback (most recent call last):\n",
                 b'  File "job.py", line 2, in <module>\n']
        self.assertEqual(list(closing.without_interrupt_tracebacks(lines)),
                         lines[:1] + [lines[6], lines[10]] + lines[14:])
        interrupted_while_handling = [
            # A message whose print the Ctrl-C cut before its line feed.
            b"halvo workflow: shard a/2 was interruptedTraceback (most recent call last):\n",
            b'  File "<frozen importlib._bootstrap_external>", line 1437, in _path_importer_cache\n',
            b"KeyError: '/usr/lib/python3.11/json'\n",
            b"\n",
            b"During handling of the above exception, another exception occurred:\n",
            b"\n",
            b"Traceback (most recent call last):\n",
            b'  File "run_job.py", line 3, in <module>\n',
            b"KeyboardInterrupt\n",
            b"halvo workflow: no shard completed\n"]
        self.assertEqual(list(closing.without_interrupt_tracebacks(interrupted_while_handling)),
                         [b"halvo workflow: shard a/2 was interrupted\n",
                          b"halvo workflow: no shard completed\n"])
        # A fault during the handling of another is shown whole, both tracebacks.
        faulty = interrupted_while_handling[1:8] + [b"ValueError: bad\n", b"after\n"]
        self.assertEqual(list(closing.without_interrupt_tracebacks(
            [b"Traceback (most recent call last):\n"] + faulty)),
            [b"Traceback (most recent call last):\n"] + faulty)

    def test_interrupted_anywhere_then_finished_by_rerunning(self):
        import random
        import time

        study = os.path.join(self.work, "study")
        for case in ("a", "b"):
            make_study(os.path.join(study, case), "--size", "320", "240", "--entries", "6",
                       "--references", "2")
        reference = os.path.join(self.work, "reference")
        began = time.monotonic()
        run = subprocess.run(self.command(study, reference), cwd=self.work, capture_output=True,
                             check=False)
        duration = time.monotonic() - began
        self.assertEqual(run.returncode, 0, run.stderr.decode()[-3000:])
        expected = result_files(reference)
        self.assertGreater(len([name for name in expected if name.endswith("_new.png")]), 8)

        randomness = random.Random(20240611)
        for trial in range(self.TRIALS):
            # One instant in each slice of the run's duration: every phase gets its share.
            instant = duration * (trial + randomness.random()) / self.TRIALS
            how = (signal.SIGINT, signal.SIGKILL)[trial % 2]
            with self.subTest(trial=trial, instant=round(instant, 2), signal=how.name):
                results = os.path.join(self.work, "results_%d" % trial)
                # Its own process group, as a terminal's foreground job has, and SIGINT restored:
                # a job started in the background by a script inherits SIGINT ignored, and the
                # interruption would then do nothing.
                process = subprocess.Popen(self.command(study, results), cwd=self.work,
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                           start_new_session=True, preexec_fn=restore_sigint)
                time.sleep(instant)
                try:
                    os.killpg(process.pid, how)
                except ProcessLookupError:
                    pass
                _, stderr = process.communicate(timeout=120)
                stderr = stderr.decode()
                # The interruption blames no entry, and says what to do.
                self.assertNotIn("stopped at entry", stderr)
                self.assertNotIn("could not be aligned", stderr)
                # Once the workflow said anything but a shard's progress, it must say that it
                # was interrupted.
                said = [line for line in stderr.splitlines() if line.startswith("halvo workflow")
                        and not PROGRESS.match(line)]
                if how == signal.SIGINT and said:
                    self.assertIn("halvo workflow INTERRUPTED", stderr)
                    self.assertRegex(stderr, "Run the same command again to (finish|run) the "
                                             "study.")
                    # Once the workflow's own code runs, an interruption is told in its own
                    # words: no traceback, no error of the jobs it stopped.
                    self.assertNotIn("Traceback", stderr)
                    self.assertNotIn("RuleException", stderr)
                    self.assertNotIn("Error in rule", stderr)
                if how == signal.SIGKILL:
                    # Nothing of the killed run may still be at work.
                    time.sleep(0.2)
                    self.assertEqual(running_in_session(process.pid), [])
                again = subprocess.run(self.command(study, results), cwd=self.work,
                                       capture_output=True, check=False)
                self.assertEqual(again.returncode, 0, again.stderr.decode()[-3000:])
                found = result_files(results)
                self.assertEqual(sorted(found), sorted(expected))
                for name, data in expected.items():
                    if name == "index.html":
                        continue
                    if name == "summary.txt":
                        # It ends with the page's path, which names the results folder.
                        data = data.replace(reference.encode(), results.encode())
                    self.assertEqual(found[name], data, name)
                with open(os.path.join(results, "index.html"), encoding="utf-8") as page:
                    self.assertEqual(page.read(), expected["index.html"].decode())


class PlanAndRepair(unittest.TestCase):
    """The plan a dry run shows is what the run does; a rerun puts back any file deleted."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="halvo-plan-")
        self.study = os.path.join(self.work, "study")
        make_study(self.study, "--size", "200", "150", "--entries", "9")
        self.config = ["study=" + self.study, "tool=" + PROGRAMS["tool"],
                       "overlay=" + PROGRAMS["overlay"]]

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def run_with_cores(self, cores, *extra):
        command = ["snakemake", "-s", os.path.join(WORKFLOW, "Snakefile"),
                   "--profile", os.path.join(WORKFLOW, "profiles", "local"), "--cores", cores,
                   "--config", *self.config, *extra]
        return subprocess.run(command, cwd=self.work, capture_output=True, check=False)

    def test_dry_run_shows_the_jobs_of_the_run_whatever_the_cores(self):
        first = self.run_with_cores("2")
        self.assertEqual(first.returncode, 0, first.stderr.decode()[-3000:])
        shutil.copyfile(os.path.join(self.study, "ihc_data", "section_001.png"),
                        os.path.join(self.study, "ihc_data", "section_100.png"))
        for cores in ("1", "2", "3"):
            with self.subTest(cores=cores):
                dry = self.run_with_cores(cores, "--dry-run")
                self.assertEqual(dry.returncode, 0, dry.stderr.decode()[-3000:])
                planned = sorted(jobs_of(dry.stdout.decode()))
                self.assertEqual(len([job for job in planned if job[0] == "shard"]), 1, planned)
        run = self.run_with_cores("3")
        self.assertEqual(run.returncode, 0, run.stderr.decode()[-3000:])
        self.assertEqual(sorted(jobs_of(run.stderr.decode())), planned)

    def test_deleted_files_are_put_back_by_a_rerun(self):
        run = self.run_with_cores("2")
        self.assertEqual(run.returncode, 0, run.stderr.decode()[-3000:])
        results = os.path.join(self.study, "results")
        before = result_files(results)
        outputs = sorted(name for name in before if name.endswith("_new.png"))
        overlays = sorted(name for name in before if name.endswith("_overlay.png"))
        thumbnails = sorted(name for name in before if name.startswith("overlays/thumbnails/"))
        self.assertGreater(len(outputs), 3)
        deleted = [outputs[0], overlays[1], thumbnails[2], "console.log", "offsets.tsv",
                   "index.html", "unaligned.tsv"]
        for name in deleted:
            os.unlink(os.path.join(results, name))
        dry = self.run_with_cores("2", "--dry-run")
        self.assertEqual(sorted(job[0] for job in jobs_of(dry.stdout.decode())),
                         ["all", "gather", "index"])
        again = self.run_with_cores("2")
        self.assertEqual(again.returncode, 0, again.stderr.decode()[-3000:])
        after = result_files(results)
        self.assertEqual(sorted(after), sorted(before))
        for name in deleted:
            if name != "index.html":
                self.assertEqual(after[name], before[name], name)
        self.assertEqual(after["index.html"].decode(), before["index.html"].decode())
        # Repaired, the plan is empty again; one output deleted twice is put back twice.
        for _ in range(2):
            dry = self.run_with_cores("2", "--dry-run")
            self.assertEqual(jobs_of(dry.stdout.decode()), [])
            os.unlink(os.path.join(results, outputs[0]))
            self.assertEqual(self.run_with_cores("2").returncode, 0)
            self.assertTrue(os.path.isfile(os.path.join(results, outputs[0])))


class AlignmentQuality(unittest.TestCase):
    """The quality measure on alignments known to be right and known to be wrong."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="halvo-quality-")

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def measure(self, name, *arguments):
        """Per entry with an output: (correlation, overlap, row shift, column shift)."""
        study = os.path.join(self.work, name)
        make_study(study, "--size", "400", "300", *arguments)
        record_path = os.path.join(self.work, name + ".record")
        subprocess.run([PROGRAMS["tool"]], cwd=study, check=True, capture_output=True,
                       env=dict(os.environ, HALVO_RECORD=record_path))
        lines = shard_job.draw_overlays(PROGRAMS["overlay"], record_path, study,
                                        os.path.join(study, "overlays"), 800)
        self.pairs = {record.name_in(line["entry"]): line for line in lines
                      if line["output"] is None}
        return {record.name_in(line["entry"]): (line["correlation"], line["overlap"],
                                                line["row_shift"], line["col_shift"])
                for line in lines if line["output"] is not None}

    def test_right_and_wrong_alignments(self):
        good = self.measure("good", "--shift", "37", "-52", "--blank", "--foreign")
        correlation, overlap, row_shift, col_shift = good["section_shifted.png"]
        self.assertEqual((row_shift, col_shift), (52, -37))
        self.assertGreater(correlation, 0.9)
        self.assertAlmostEqual(overlap, (300 - 52) * (400 - 37) / (400 * 300), places=3)
        # A section of another tissue lands where its outline fits: well below the right one.
        self.assertLess(good["section_foreign.png"][0], correlation - 0.25)
        # A blank slide never leaves the border: no output, nothing to measure; it is drawn
        # beside its reference instead.
        self.assertNotIn("section_blank.png", good)
        self.assertEqual(sorted(self.pairs), ["section_blank.png"])
        self.assertNotIn("correlation", self.pairs["section_blank.png"])
        self.assertTrue(os.path.isfile(os.path.join(
            self.work, "good", "overlays", self.pairs["section_blank.png"]["thumbnail"])))

        # Tissue that fills the frame fools the search (an output at a wrong offset, with a
        # score that looks fine); the correlation says so.
        wrong = self.measure("wrong", "--shift", "40", "30", "--fill")
        correlation, overlap, row_shift, col_shift = wrong["section_shifted.png"]
        self.assertNotEqual((row_shift, col_shift), (-30, -40))
        self.assertLess(correlation, 0.2)


class MakeExampleArguments(unittest.TestCase):
    def test_usage_and_mistakes(self):
        work = tempfile.mkdtemp(prefix="halvo-example-")
        try:
            for flag in ("--help", "-h"):
                run = subprocess.run([PROGRAMS["make_example"], flag], cwd=work,
                                     capture_output=True, check=False)
                self.assertEqual(run.returncode, 0)
                self.assertTrue(run.stdout.decode().startswith("usage: halvo_make_example"))
            cases = [
                (["--size", "800", "abc"], '--size: not a whole number: "abc"'),
                (["--size", "800"], "--size needs a number"),
                (["--size", "0", "10"], "--size: 0 is below 1"),
                (["--entries", "12x"], '--entries: not a whole number: "12x"'),
                (["--entries", "99999999999"], '--entries: not a whole number: "99999999999"'),
                (["--references", "0"], "--references: 0 is below 1"),
                (["--sizes", "8", "8"], "unknown option --sizes"),
                (["one", "two"], "more than one folder given (two)"),
            ]
            for arguments, message in cases:
                with self.subTest(arguments=arguments):
                    run = subprocess.run([PROGRAMS["make_example"], *arguments], cwd=work,
                                         capture_output=True, check=False)
                    self.assertEqual(run.returncode, 2)
                    self.assertIn("halvo_make_example: " + message, run.stderr.decode())
            # Nothing was written, not even a folder named after an option.
            self.assertEqual(os.listdir(work), [])
        finally:
            shutil.rmtree(work, ignore_errors=True)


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

    def test_extensions_are_the_tools_format_table(self):
        from halvo_workflow.study import check as study_check

        table = os.path.join(os.path.dirname(WORKFLOW), "src", "image_io", "format_table.cpp")
        with open(table) as source:
            rows = re.findall(r'ExtensionRow\{"(\w+)", \{"[^"]+", (\w+)\}\}', source.read())
        self.assertEqual(study_check.IMAGE_EXTENSIONS,
                         {extension for extension, reader in rows if reader != "nullptr"})
        self.assertEqual(study_check.REFUSED_EXTENSIONS,
                         {extension for extension, reader in rows if reader == "nullptr"})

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
            (["study=study", "overlay_longest_side=abc"],
             "halvo workflow: config: overlay_longest_side: 'abc' is not of type 'integer'"),
            (["study=study", "shards=0"], "halvo workflow: config: shards: 0 is less than the minimum"),
            (["study=study", "overlay_longest=900"],
             "halvo workflow: config: Additional properties are not allowed ('overlay_longest'"),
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
        from halvo_workflow.study import check as study_check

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

    def test_cases_the_workflow_would_leave_out_are_named(self):
        """A misspelt fix_data/ used to leave its case out without a word; under check=warn the
        other case runs on its own."""
        cases = os.path.join(self.work, "cases")
        make_study(os.path.join(cases, "patient_1"), "--size", "200", "150")
        make_study(os.path.join(cases, "patient_2"), "--size", "200", "150")
        os.rename(os.path.join(cases, "patient_2", "fix_data"),
                  os.path.join(cases, "patient_2", "fix_dat"))
        with open(os.path.join(cases, "notes.txt"), "w") as notes:
            notes.write("x")
        config = ["study=cases", "tool=" + PROGRAMS["tool"], "overlay=" + PROGRAMS["overlay"]]
        stderr = self.refused(config)
        self.assertFalse(os.path.exists(os.path.join(cases, "results")))
        self.assertEqual(stderr.splitlines()[1:], [
            "  omit  notes.txt: an entry beside the cases: the workflow passes over it",
            "  omit  patient_2: a case holding ihc_data/ but no fix_data/: the workflow does "
            "not run it (fix_dat/ is there: did you mean fix_data/?)"])
        self.assertIn("2 entries that the workflow would leave out", stderr.splitlines()[0])

        run = snakemake_with(self.work, config + ["check=warn"])
        self.assertEqual(run.returncode, 0, run.stderr.decode()[-2000:])
        self.assertEqual(run.stderr.decode().count("omit  patient_2"), 1)
        self.assertEqual(sorted(name for name in os.listdir(os.path.join(cases, "results"))
                                if not name.startswith(".")),
                         ["index.html", "patient_1", "summary.txt"])
        self.assertTrue(os.path.isfile(os.path.join(cases, "results", "patient_1",
                                                    "offsets.tsv")))

    def test_programs_are_checked_before_anything(self):
        """A missing, misspelt or broken program is one line before any job, on a new study and
        on one whose results are up to date alike."""
        good = ["tool=" + PROGRAMS["tool"], "overlay=" + PROGRAMS["overlay"]]
        cases = [
            ("tool=halvo_alignmnet", "halvo workflow: tool=halvo_alignmnet was not found on "
                                     "PATH: give its path, for example "
                                     "tool=build/src/halvo_alignment"),
            ("overlay=halvo_overlya", "halvo workflow: overlay=halvo_overlya was not found on "
                                      "PATH: give its path, for example "
                                      "overlay=build/src/halvo_overlay"),
            ("tool=nowhere/halvo_alignment", "halvo workflow: tool=%s is not an executable file"
             % os.path.join(self.work, "nowhere", "halvo_alignment")),
            ("tool=/bin/false", "halvo workflow: tool=/bin/false does not run: `/bin/false "
                                "--version` ended with status 1"),
        ]
        for item, message in cases:
            with self.subTest(item=item):
                key = item.split("=", 1)[0]
                config = ["study=study", item] + [other for other in good
                                                  if not other.startswith(key + "=")]
                self.assertEqual(self.refused(config).rstrip("\n"), message)
        run = snakemake_with(self.work, ["study=study"] + good)
        self.assertEqual(run.returncode, 0, run.stderr.decode()[-2000:])
        # Up to date: a misspelt tool is still refused, not "Nothing to be done".
        again = snakemake_with(self.work, ["study=study", "tool=halvo_alignmnet", good[1]])
        self.assertEqual(again.returncode, 1)
        self.assertTrue(again.stderr.decode().startswith("halvo workflow: tool=halvo_alignmnet"))

    def test_a_first_dry_run_plans_the_runs_shards(self):
        study = os.path.join(self.work, "many")
        make_study(study, "--size", "200", "150", "--entries", "40")
        config = ["study=many", "tool=" + PROGRAMS["tool"], "overlay=" + PROGRAMS["overlay"]]
        dry = snakemake_with(self.work, config, "--dry-run")
        self.assertEqual(dry.returncode, 0, dry.stderr.decode()[-2000:])
        planned = sorted(jobs_of(dry.stdout.decode()))
        self.assertGreater(len([job for job in planned if job[0] == "shard"]), 1, planned)
        run = snakemake_with(self.work, config)
        self.assertEqual(run.returncode, 0, run.stderr.decode()[-2000:])
        self.assertEqual(sorted(jobs_of(run.stderr.decode())), planned)

    def test_results_elsewhere_beside_an_earlier_results_folder(self):
        config = ["study=study", "tool=" + PROGRAMS["tool"], "overlay=" + PROGRAMS["overlay"]]
        first = snakemake_with(self.work, config)
        self.assertEqual(first.returncode, 0, first.stderr.decode()[-2000:])
        elsewhere = snakemake_with(self.work, config + ["results=elsewhere"])
        self.assertEqual(elsewhere.returncode, 0, elsewhere.stderr.decode()[-2000:])
        self.assertEqual(sorted(output_files(os.path.join(self.work, "elsewhere"))),
                         sorted(output_files(os.path.join(self.study, "results"))))

    def test_check_warn_runs_anyway(self):
        with open(os.path.join(os.fsencode(self.study), b"ihc_data", b"caf\xe9.png"),
                  "wb") as latin:
            latin.write(b"x")
        run = snakemake_with(self.work, ["study=study", "check=warn",
                                         "tool=" + PROGRAMS["tool"],
                                         "overlay=" + PROGRAMS["overlay"]])
        self.assertEqual(run.returncode, 0, run.stderr.decode()[-2000:])
        self.assertIn("running anyway", run.stderr.decode())
        # Said once: no job reads the workflow again.
        self.assertEqual(run.stderr.decode().count("running anyway"), 1)
        self.assertTrue(os.path.isfile(os.path.join(self.study, "results", "index.html")))


def read_rgb(path):
    from PIL import Image

    with Image.open(path) as image:
        return image.convert("RGB")


class OffsetsTable(unittest.TestCase):
    """offsets.tsv against a study whose entries were moved, padded and cropped by known amounts.

    The entry section_shifted.png shows the reference's tissue moved by (DX, DY): its pixel
    (r, c) is the reference's (r - DY, c - DX). An entry padded by `top` rows and `left` columns
    (or cropped, negative) holds that pixel at (r + top, c + left), so the output must move it by
    (-(top + DY), -(left + DX)).
    """

    DX, DY = 37, -116
    # name: (top, bottom, left, right) added (positive, white) or cut (negative) per side.
    VARIANTS = {
        "a_same.png": (0, 0, 0, 0),
        "b_padded_odd.png": (37, 60, 11, 4),
        "c_cropped_odd.png": (-9, -30, -20, -5),
        "d_rows_padded_cols_cropped.png": (3, 0, -7, -12),
        "e_one_row_more.png": (0, 1, 0, 0),
    }

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="halvo-offsets-")

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def make_variants(self, study):
        from PIL import Image

        source = os.path.join(study, "ihc_data", "section_shifted.png")
        original = read_rgb(source)
        width, height = original.size
        for name, (top, bottom, left, right) in self.VARIANTS.items():
            image = Image.new("RGB", (width + left + right, height + top + bottom),
                              (255, 255, 255))
            image.paste(original.crop((max(0, -left), max(0, -top), width - max(0, -right),
                                       height - max(0, -bottom))), (max(0, left), max(0, top)))
            image.save(os.path.join(study, "ihc_data", name))
        os.remove(source)
        # A blank section: every padding step stays on the border, no output.
        Image.new("RGB", (width, height), (255, 255, 255)).save(
            os.path.join(study, "ihc_data", "f_blank.png"))

    def test_offsets_are_the_known_shifts_and_the_outputs_translation(self):
        study = os.path.join(self.work, "study")
        make_study(study, "--size", "480", "360", "--shift", str(self.DX), str(self.DY))
        self.make_variants(study)
        results = os.path.join(self.work, "results")
        # The table as it stands without the turn search's columns.
        run = snakemake(self.work, study, results, "shards=2", "rotation=none")
        self.assertEqual(run.returncode, 0, run.stderr.decode()[-3000:])

        with open(os.path.join(results, "offsets.tsv"), encoding="utf-8", newline="") as table:
            lines = table.read().split("\n")
        self.assertEqual(lines[0], "reference\tentry\tstep\tx1\tx0\tscore\trow_shift\tcol_shift"
                                   "\tcorrelation\toverlap")
        self.assertEqual(lines[-1], "")
        rows = [line.split("\t") for line in lines[1:-1]]
        names = sorted([*self.VARIANTS, "f_blank.png"])
        self.assertEqual([row[1] for row in rows], ["ihc_data/" + name for name in names])
        self.assertTrue(all(row[0] == "fix_data/section_he.png" for row in rows))

        with open(os.path.join(results, "console.log")) as log:
            blocks = score_blocks(log.read())[0]
        for name, row, score_lines in zip(names, rows, blocks):
            with self.subTest(entry=name):
                self.assertEqual(len(row), 10)
                # x1, x0 and the score are the accepted step's line, as printed.
                self.assertEqual(score_lines[-1], "final score = %s, x1,x0 = %s,%s)"
                                 % (row[5], row[3], row[4]))
                if name == "f_blank.png":
                    self.assertEqual(row[2], "none")
                    self.assertEqual(row[6:], ["", "", "", ""])
                    continue
                self.assertEqual(row[2], str(len(score_lines)))
                top, _, left, _ = self.VARIANTS[name]
                row_shift, col_shift = int(row[6]), int(row[7])
                self.assertEqual((row_shift, col_shift), (-(top + self.DY), -(left + self.DX)))
                self.assert_output_is_translation(
                    os.path.join(study, "ihc_data", name),
                    os.path.join(results, planning.stem(name) + "_new.png"),
                    row_shift, col_shift)

    def test_the_plot_shows_every_row_and_names_every_entry(self):
        """offsets.svg: a score point per row and a shift point per shift, a red cross per row
        without output, and the entries' names (markup characters included) on the axis."""
        import xml.etree.ElementTree as ElementTree

        def row(reference, entry, step, score, row_shift, col_shift):
            return {"reference": reference, "entry": entry, "step": step, "score": score,
                    "row_shift": row_shift, "col_shift": col_shift}

        rows = [row("fix_data/r1.png", "ihc_data/a<&>.png", "1", "0.59", "-12", "40"),
                row("fix_data/r1.png", "ihc_data/b.png", "none", "0.31", "", ""),
                row("fix_data/r1.png", "ihc_data/c.png", "3", "0.58", "250", "-301"),
                row("fix_data/r2 \"x\".png", "ihc_data/a<&>.png", "2", "0.61", "0", "7"),
                row("fix_data/r2 \"x\".png", "ihc_data/b.png", "1", "0.6", "5", "5"),
                row("fix_data/r2 \"x\".png", "ihc_data/c.png", "none", "0.2", "", "")]
        svg = ElementTree.fromstring(offsets_view.plot_svg(rows).encode())
        tag = "{http://www.w3.org/2000/svg}"
        # The legends' marks are in groups of their own; the points are the plot's children.
        circles = [node for node in svg if node.tag == tag + "circle"]
        squares = [node for node in svg if node.tag == tag + "rect" and node.get("width") == "6"]
        crosses = [node for node in svg if node.tag == tag + "path" and node.get("stroke") == "red"]
        self.assertEqual(len(circles), len(rows) + 4)  # every score, and every row_shift
        self.assertEqual(len(squares), 4)  # every col_shift
        self.assertEqual(len(crosses), 2)
        labels = [node.text for node in svg if node.tag == tag + "text"]
        for name in ("ihc_data/a<&>.png", "ihc_data/b.png", "ihc_data/c.png",
                     'fix_data/r2 "x".png: no output'):
            self.assertIn(name, labels)
        # The shift panel reaches the largest shifts: its labels span -301 to 250.
        values = [float(text) for text in labels if text and text.lstrip("-").isdigit()]
        self.assertLessEqual(min(values), -301)
        self.assertGreaterEqual(max(values), 250)

    def assert_output_is_translation(self, moving_path, output_path, row_shift, col_shift):
        """Every output pixel is the moving pixel the shifts name, or white where that pixel is
        off the image or was cut by the centre crop of an image larger than the frame."""
        moving, output = read_rgb(moving_path), read_rgb(output_path)
        (width, height), (out_width, out_height) = moving.size, output.size
        first_row, first_col = max(0, (height - out_height) // 2), max(0, (width - out_width) // 2)
        kept_rows = range(first_row, first_row + min(height, out_height))
        kept_cols = range(first_col, first_col + min(width, out_width))
        pixels, out_pixels = moving.load(), output.load()
        covered = 0
        for r in range(out_height):
            for c in range(out_width):
                source_r, source_c = r - row_shift, c - col_shift
                if source_r in kept_rows and source_c in kept_cols:
                    expected = pixels[source_c, source_r]
                    covered += 1
                else:
                    expected = (255, 255, 255)
                self.assertEqual(out_pixels[c, r], expected, (r, c))
        self.assertGreater(covered, out_width * out_height // 2)

    def test_names_with_tabs_or_line_breaks_stay_one_field(self):
        entry = {"kind": "entry", "reference": "fix_data/r\n.png", "path": "ihc_data/a\tb\\c.png",
                 "steps": [{"step": 1, "x0": 90, "x1": 100, "score": "0.5", "on_border": False}],
                 "accepted_step": 1, "row_shift": 10, "col_shift": 0, "output": "a\tb\\c_new.png"}
        text = offsets_table.text(offsets_table.rows([entry], {}))
        self.assertEqual(text.splitlines()[1],
                         "fix_data/r\\n.png\tihc_data/a\\tb\\\\c.png\t1\t100\t90\t0.5\t10\t0\t\t")
        table = os.path.join(self.work, "offsets.tsv")
        with open(table, "w", encoding="utf-8") as out:
            out.write(text)
        _, rows = offsets_table.read(table)
        self.assertEqual((rows[0]["reference"], rows[0]["entry"]),
                         ("fix_data/r\n.png", "ihc_data/a\tb\\c.png"))

if __name__ == "__main__":
    main()
