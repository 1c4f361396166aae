"""Turned sections (rotation=search): the turn search recovers sections laid on the glass turned or
mirrored, and the turn's geometry (the rendering, the level-0 rigid transform) holds for known
points.

Run by ctest with the paths of the built programs:
  test_turns.py --tool BIN --overlay BIN --make-example BIN
"""

import os
import shutil
import sys
import tempfile
import unittest
from unittest import mock

WORKFLOW = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(WORKFLOW, "scripts"))
import offsets_table  # noqa: E402
import turns  # noqa: E402

from test_programs import PROGRAMS, main  # noqa: E402
from test_workflow import make_study, snakemake  # noqa: E402


def dark_centre(image):
    """The centre of the dark pixels of a gray PIL image, weighted by darkness (continuous pixel
    coordinates: pixel i covers [i, i + 1))."""
    import numpy

    darkness = 255.0 - numpy.asarray(image.convert("L"), dtype=float)
    rows, cols = numpy.nonzero(darkness > 0)
    weights = darkness[rows, cols]
    return ((weights * cols).sum() / weights.sum() + 0.5,
            (weights * rows).sum() / weights.sum() + 0.5)


class TurnGeometry(unittest.TestCase):
    def dot(self, width, height, x, y):
        from PIL import Image

        image = Image.new("L", (width, height), 255)
        image.paste(0, (x - 1, y - 1, x + 2, y + 2))
        return image

    def test_the_rendering_moves_a_point_where_the_convention_says(self):
        # A 3 x 3 dot of a 61 x 41 image rendered under every right angle, mirrored or not, and
        # small angles: its centre lands where turned_point says, within a tenth of a pixel.
        for mirror in (False, True):
            for base in turns.RIGHT_ANGLES:
                for small in (0.0, 7.0, -12.5):
                    with self.subTest(mirror=mirror, base=base, small=small):
                        turned = turns.render(self.dot(61, 41, 40, 12), mirror, base, small)
                        self.assertEqual(turned.size, (41, 61) if base % 180 else (61, 41))
                        x, y = dark_centre(turned)
                        angle = turns.total_angle(base, small)
                        expected = turns.turned_point(40.5, 12.5, 61, 41, mirror, angle)
                        self.assertAlmostEqual(x, expected[0], delta=0.1)
                        self.assertAlmostEqual(y, expected[1], delta=0.1)
        # Counter-clockwise as seen: the middle of the right edge goes to the top edge's.
        x, y = turns.turned_point(61, 20.5, 61, 41, False, 90)
        self.assertAlmostEqual(x, 20.5)
        self.assertAlmostEqual(y, 0.0)

    def test_level0_rigid_transform_carries_known_points(self):
        # A slide rendered at 4 level-0 pixels a rendered pixel (150 x 100 rendered): a dot at the
        # moving rendering's (x, y) is rendered turned, then the output adds the shift; its
        # position there, times 4, is where the rigid transform must carry the level-0 point.
        moving = {"width": 150, "height": 100, "downsample_x": 4.0, "downsample_y": 4.0}
        for mirror, base, small in ((False, 0, 0.0), (False, 90, 0.0), (True, 180, 0.0),
                                    (False, 270, 3.5), (True, 0, -12.5), (True, 90, 7.0)):
            choice = {"mirror": mirror, "angle": turns.total_angle(base, small)}
            rigid = turns.level0_rigid(choice, moving, row_shift=-7, col_shift=11)
            self.assertEqual(rigid[:2], (200.0, 300.0))  # the rendering's centre at level 0
            for x, y in ((30, 20), (120, 70), (75, 50)):
                with self.subTest(mirror=mirror, base=base, small=small, point=(x, y)):
                    turned = turns.render(self.dot(150, 100, x, y), mirror, base, small)
                    tx, ty = dark_centre(turned)
                    row, col = turns.map_level0(((y + 0.5) * 4, (x + 0.5) * 4), choice, rigid)
                    self.assertAlmostEqual(row, (ty - 7) * 4, delta=0.5)
                    self.assertAlmostEqual(col, (tx + 11) * 4, delta=0.5)

    def test_turned_entries_keep_their_stem_and_their_stems_order(self):
        cases = [
            # (entry, the shard's names, the turned entry's name in the run)
            ("a.png", ["a.png"], "a.png"),
            ("a.PNG", ["a.PNG"], "a.PNG"),
            ("a.tif", ["a.tif", "b.png"], "a.png"),
            # a.png is another entry: a spelling that sorts where a.jpg stood, before it.
            ("a.jpg", ["a.jpg", "a.png"], "a.PNG"),
            # No spelling of .png sorts after a.png, where a.tif stood: aligned unturned.
            ("a.tif", ["a.png", "a.tif"], None),
            # a.jpg comes first: .PNG sorts before .jpg, .png after; a.tif must stay last.
            ("a.jpg", ["a.jpg", "a.tif"], "a.png"),
            ("a.webp", ["a.tif", "a.webp"], None),
            ("x.y.tif", ["x.y.tif"], "x.y.png"),
        ]
        for name, names, expected in cases:
            with self.subTest(name=name, names=names):
                self.assertEqual(turns.run_name(name, turns._stem(name), names), expected)

    def test_batches_keep_the_order_and_bound_each_run(self):
        sizes = {"a": (10, 10), "b": (30, 10), "c": (5, 5)}
        jobs = [(name, k) for name in ("a", "b", "c") for k in range(2)]
        with mock.patch.object(turns, "BATCH_PIXELS", 400):
            cut = list(turns.batches(jobs, sizes))
        self.assertEqual([job for batch in cut for job in batch], jobs)
        # 100 + 100; then 300 alone (300 + 300 would exceed 400); then 300 + 25 + 25.
        self.assertEqual(cut, [[("a", 0), ("a", 1)], [("b", 0)], [("b", 1), ("c", 0), ("c", 1)]])
        with mock.patch.object(turns, "BATCH_PIXELS", 50):
            # A candidate larger than the bound still gets a run of its own.
            self.assertEqual(list(turns.batches(jobs, sizes)),
                             [[("a", 0)], [("a", 1)], [("b", 0)], [("b", 1)],
                              [("c", 0), ("c", 1)]])


class TurnedStudy(unittest.TestCase):
    """Sections of generated tissue, moved by known shifts, then laid on the glass turned."""

    # (entry, mirrored, right angle, small angle (counter-clockwise), shift (dx, dy))
    SECTIONS = [
        ("r090.png", False, 90, 0.0, (12, -8)),
        ("r180.png", False, 180, 0.0, (-15, 10)),
        ("r270.tif", False, 270, 0.0, (9, 14)),
        ("mirror.png", True, 0, 0.0, (-6, -11)),
        ("mirror180.png", True, 180, 0.0, (14, 5)),
        ("small7.png", False, 0, 7.0, (10, 12)),
        ("small-12_5.png", False, 0, -12.5, (-12, 7)),
        ("plain.tif", False, 0, 0.0, (8, -9)),
    ]

    @classmethod
    def setUpClass(cls):
        from PIL import Image

        cls.work = tempfile.mkdtemp(prefix="halvo-turns-")
        cls.study = os.path.join(cls.work, "study")
        arguments = []
        for *_, (dx, dy) in cls.SECTIONS:
            arguments += ["--shift", str(dx), str(dy)]
        make_study(cls.study, "--size", "480", "360", *arguments)
        ihc = os.path.join(cls.study, "ihc_data")
        for index, (name, mirror, base, small, _) in enumerate(cls.SECTIONS):
            # PIL's own transposes and rotate (counter-clockwise, about the centre), not the
            # workflow's rendering.
            source = os.path.join(ihc, "section_shifted_%03d.png" % index)
            image = Image.open(source).convert("RGB")
            if mirror:
                image = image.transpose(Image.Transpose.FLIP_LEFT_RIGHT)
            image = image.rotate(base + small, resample=Image.Resampling.BICUBIC,
                                 expand=base % 180 != 0, fillcolor=(255, 255, 255))
            os.unlink(source)
            image.save(os.path.join(ihc, name))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def run_study(self, results, *config):
        run = snakemake(self.work, self.study, results, "shards=2", *config)
        self.assertEqual(run.returncode, 0, run.stderr.decode()[-3000:])
        return offsets_table.read(os.path.join(results, "offsets.tsv"))

    def test_turns_and_shifts_are_recovered(self):
        results = os.path.join(self.work, "search")
        header, rows = self.run_study(results, "rotation=search")
        self.assertEqual(header[-2:], ["angle", "mirror"])
        by_entry = {row["entry"]: row for row in rows}
        # The study's own names, the turned .tif included (it went in as r270.png).
        self.assertEqual(sorted(by_entry), sorted("ihc_data/" + name for name, *_ in self.SECTIONS))
        for name, mirror, base, small, (dx, dy) in self.SECTIONS:
            with self.subTest(entry=name):
                row = by_entry["ihc_data/" + name]
                # Undoing "mirror, then turn by a" is "mirror, then turn by a" for a mirror
                # image, and a turn by -a otherwise.
                expected = turns.total_angle(0, (base + small) if mirror else -(base + small))
                found = float(row["angle"])
                self.assertLessEqual(abs((found - expected + 180) % 360 - 180),
                                     turns.FINEST_STEP, row)
                self.assertEqual(row["mirror"], "yes" if mirror else "no")
                self.assertLessEqual(abs(int(row["row_shift"]) + dy), 2, row)
                self.assertLessEqual(abs(int(row["col_shift"]) + dx), 2, row)
                self.assertGreater(float(row["correlation"]), 0.9, row)
        # Outputs under the entries' own stems, and the page names the study's entries with
        # their turn.
        self.assertTrue(os.path.isfile(os.path.join(results, "r270_new.png")))
        with open(os.path.join(results, "index.html"), encoding="utf-8") as text:
            page = text.read()
        self.assertIn("<code>r270.tif</code>", page)
        self.assertNotIn("<code>r270.png</code>", page)
        self.assertIn("<th>turn</th>", page)
        self.assertIn("mirrored, then 180\u00b0", page)
        # The console log is the real run's, over the turned images, in the study's order.
        with open(os.path.join(results, "console.log"), encoding="utf-8") as text:
            log = text.read()
        self.assertEqual(log.count('"ihc_data/'), len(self.SECTIONS))
        self.assertIn('"ihc_data/r270.png"', log)
        self.assertIn('"ihc_data/plain.tif"', log)
        # Each shard keeps its turns, with every candidate's quality.
        kept = [choice for index in range(2) for choice in turns.read(
            os.path.join(results, ".shards", "shard_%d" % index))]
        self.assertEqual(len(kept), len(self.SECTIONS))
        self.assertTrue(all(len(choice["candidates"]) >= 8 for choice in kept))

        # A shard removed, as after an interrupted run: the rerun searches it again and gives
        # the same table.
        shutil.rmtree(os.path.join(results, ".shards", "shard_0"))
        again = self.run_study(results, "rotation=search")
        self.assertEqual(again, (header, rows))

    def test_a_round_split_over_several_runs_chooses_the_same(self):
        """With the candidates cut into runs of the tool of two candidates each (as a shard of
        large images is), every candidate measures as in one run per round."""
        entries = {name: os.path.join(self.study, "ihc_data", name)
                   for name in ("r180.png", "mirror.png", "small7.png")}
        references = os.path.join(self.study, "fix_data")
        chosen = []
        for pixels in (turns.BATCH_PIXELS, 2 * 480 * 360):
            with mock.patch.object(turns, "BATCH_PIXELS", pixels):
                chosen.append(turns.search(entries, references, PROGRAMS["tool"],
                                           PROGRAMS["overlay"], tempfile.mkdtemp(dir=self.work)))
        self.assertEqual(chosen[0], chosen[1])
        self.assertEqual({name: (found["angle"], found["mirror"])
                          for name, found in chosen[0].items()},
                         {"r180.png": (180.0, False), "mirror.png": (0.0, True),
                          "small7.png": (-7.0, False)})

    def test_without_search_nothing_is_turned(self):
        header, rows = self.run_study(os.path.join(self.work, "none"), "rotation=none")
        self.assertEqual(tuple(header), offsets_table.COLUMNS)
        self.assertFalse(os.path.exists(os.path.join(self.work, "none", ".shards", "shard_0",
                                                     turns.TURNS_FILE)))
        # The section turned by 180 degrees lies on its reference no better than the tissue's
        # rough symmetry allows (about 0.6 here, above 0.9 once turned back).
        by_entry = {row["entry"]: row for row in rows}
        self.assertLess(float(by_entry["ihc_data/r180.png"]["correlation"] or 0), 0.8)


class TurnedSlides(unittest.TestCase):
    """Slides laid on the glass turned: the level-0 rigid transform of offsets.tsv carries known
    points of the turned slide onto the reference slide."""

    def test_level0_rigid_transform_of_turned_slides(self):
        import numpy

        import test_slides

        work = tempfile.mkdtemp(prefix="halvo-turned-slides-")
        self.addCleanup(shutil.rmtree, work, ignore_errors=True)
        study = os.path.join(work, "study")
        for sub in ("fix_slides", "ihc_slides"):
            os.makedirs(os.path.join(study, sub))
        reference, marker = test_slides.tissue(os.path.join(work, "tissue"))
        height, width = reference.shape[:2]
        dx, dy = -37, 58
        section = test_slides.moved(marker, dx, dy)
        # The section's level-0 point (row, col) of each turned slide, back on the glass before
        # the turn, and so on the reference at (row - dy, col - dx).
        turned = {
            # Mirrored left-right, then turned by 180 degrees: flipped upside down.
            "flipped.tif": (numpy.flipud(section), True, 180.0,
                            lambda row, col: (height - row, col)),
            # Turned by 90 degrees counter-clockwise: found turned back by -90.
            "quarter.tif": (numpy.rot90(section), False, -90.0,
                            lambda row, col: (col, width - row)),
        }
        test_slides.write_vips_pyramid(reference, os.path.join(study, "fix_slides", "he.tif"))
        for name, (pixels, *_) in turned.items():
            test_slides.write_vips_pyramid(numpy.ascontiguousarray(pixels),
                                           os.path.join(study, "ihc_slides", name))
        run = test_slides.snakemake(work, study, "rotation=search")
        self.assertEqual(run.returncode, 0, run.stderr.decode()[-4000:])
        results = os.path.join(study, "results")
        rows = {row["slide"]: row for row in test_slides.read_offsets(results)}
        for name, (pixels, mirror, angle, before_turn) in turned.items():
            with self.subTest(slide=name):
                row = rows["ihc_slides/" + name]
                self.assertEqual((float(row["angle"]), row["mirror"]),
                                 (angle, "yes" if mirror else "no"))
                choice = {"angle": float(row["angle"]), "mirror": mirror}
                rigid = tuple(float(row[column]) for column in turns.RIGID_COLUMNS)
                bound = 2 * float(row["level0_error"])
                for point in ((400.5, 300.5), (1200.5, 900.5), (pixels.shape[0] / 2, 100.5)):
                    mapped = turns.map_level0(point, choice, rigid)
                    row_before, col_before = before_turn(*point)
                    self.assertLessEqual(abs(mapped[0] - (row_before - dy)), bound, point)
                    self.assertLessEqual(abs(mapped[1] - (col_before - dx)), bound, point)
                # A turned slide has no full-resolution region overlay.
                self.assertFalse(os.path.exists(os.path.join(
                    results, "overlays", name + "_region.png")))
                # The page gives the same rigid transform: the turn about the level-0 centre,
                # then the translation after the turn.
                cells = self.page_cells(results, "ihc_slides/" + name)
                self.assertIn("%s, %s" % tuple(_signed(row[column]) for column in
                                               ("level0_rigid_row_shift",
                                                "level0_rigid_col_shift")), cells)
                self.assertIn("about level-0 (%s, %s), then the translation"
                              % (row["level0_centre_row"], row["level0_centre_col"]), cells[-1])

    @staticmethod
    def page_cells(results, slide):
        import html
        import re

        with open(os.path.join(results, "index.html"), encoding="utf-8") as text:
            page = text.read()
        found = re.search(r"<tr[^>]*>((?:(?!</tr>).)*<code>%s</code>(?:(?!</tr>).)*)</tr>"
                          % re.escape(slide), page, re.S)
        return [html.unescape(re.sub(r"<[^>]+>", "", cell)).strip()
                for cell in re.findall(r"<td[^>]*>(.*?)</td>", found.group(1), re.S)]


def _signed(text):
    return text if text.startswith("-") or text == "0" else "+" + text


if __name__ == "__main__":
    main()
