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


def snakemake(work, study, results, *extra, launcher="snakemake", cores=("--cores", "2")):
    command = [launcher, "-s", os.path.join(WORKFLOW, "Snakefile"),
               "--profile", os.path.join(WORKFLOW, "profiles", "local"), *cores,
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
        for offsets_view in ("offsets.tsv", "offsets.html", "offsets.svg"):
            self.assertIn(offsets_view, text)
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
        run = snakemake(self.work, study, results, "shards=2")
        self.assertEqual(run.returncode, 0, run.stderr.decode()[-3000:])

        with open(os.path.join(results, "offsets.tsv"), encoding="utf-8", newline="") as table:
            lines = table.read().split("\n")
        self.assertEqual(lines[0], "reference\tentry\tstep\tx1\tx0\tscore\trow_shift\tcol_shift")
        self.assertEqual(lines[-1], "")
        rows = [line.split("\t") for line in lines[1:-1]]
        names = sorted([*self.VARIANTS, "f_blank.png"])
        self.assertEqual([row[1] for row in rows], ["ihc_data/" + name for name in names])
        self.assertTrue(all(row[0] == "fix_data/section_he.png" for row in rows))

        with open(os.path.join(results, "console.log")) as log:
            blocks = halvo_study.parse_log(log.read())[1][0][1]
        for name, row, (_, score_lines) in zip(names, rows, blocks):
            with self.subTest(entry=name):
                self.assertEqual(len(row), 8)
                # x1, x0 and the score are the accepted step's line, as printed.
                self.assertEqual(score_lines[-1], "final score = %s, x1,x0 = %s,%s)"
                                 % (row[5], row[3], row[4]))
                if name == "f_blank.png":
                    self.assertEqual(row[2], "none")
                    self.assertEqual(row[6:], ["", ""])
                    continue
                self.assertEqual(row[2], str(len(score_lines)))
                top, _, left, _ = self.VARIANTS[name]
                row_shift, col_shift = int(row[6]), int(row[7])
                self.assertEqual((row_shift, col_shift), (-(top + self.DY), -(left + self.DX)))
                self.assert_output_is_translation(
                    os.path.join(study, "ihc_data", name),
                    os.path.join(results, halvo_study.stem(name) + "_new.png"),
                    row_shift, col_shift)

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
        log = ('adaptive threshold = 200\n"ihc_data/a\\tb\\\\c.png"\n'
               'final score = 0.5, x1,x0 = 100,90)\nAlignment completed!\n')
        rows = halvo_study.offset_rows(log, ["r\n.png"], ["a\tb\\c.png"],
                                       {"r\n.png": (10, 20)}, {"a\tb\\c.png": (10, 20)})
        self.assertEqual(halvo_study.offsets_table(rows).splitlines()[1],
                         "fix_data/r\\n.png\tihc_data/a\\tb\\\\c.png\t1\t100\t90\t0.5\t10\t0")

    def test_translation_formula_through_fitting(self):
        # (step, x0, x1, moving (w, h), frame (w, h)) -> (row_shift, col_shift); half of an odd
        # excess or shortfall is rounded down on both sides of the fit.
        cases = [
            ((1, 100, 100, (480, 360), (480, 360)), (0, 0)),
            ((1, 109, 80, (480, 360), (480, 360)), (-9, 20)),
            ((2, 50, 350, (480, 360), (480, 360)), (150, -150)),
            ((1, 100, 100, (495, 457), (480, 360)), (-48, -7)),
            ((1, 100, 100, (455, 321), (480, 360)), (19, 12)),
            ((3, 301, 299, (1, 1), (2, 3)), (0, 1)),
        ]
        for arguments, expected in cases:
            with self.subTest(arguments=arguments):
                self.assertEqual(halvo_study.output_translation(*arguments), expected)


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
