"""Turned sections: the turn search (`halvo_overlay --turn-search`, run by the shard job) recovers
sections laid on the glass turned or mirrored, takes no turn without evidence, and the turn's
geometry (the rendering's convention, the level-0 rigid transform) holds for known points.

Run by ctest with the paths of the built programs:
  test_turns.py --tool BIN --overlay BIN --make-example BIN
"""

import html
import json
import math
import os
import re
import shutil
import signal
import stat
import sys
import tempfile
import unittest

WORKFLOW = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, WORKFLOW)
from halvo_workflow.study import offsets_table, planning  # noqa: E402
from halvo_workflow.study import shard as shard_job  # noqa: E402
from halvo_workflow.study import turns  # noqa: E402

from test_programs import PROGRAMS, main  # noqa: E402
from test_workflow import make_study, output_files, plain_run, snakemake  # noqa: E402


def dark_centre(image):
    """The centre of the dark pixels of a gray PIL image, weighted by darkness (continuous pixel
    coordinates: pixel i covers [i, i + 1))."""
    import numpy

    darkness = 255.0 - numpy.asarray(image.convert("L"), dtype=float)
    rows, cols = numpy.nonzero(darkness > 0)
    weights = darkness[rows, cols]
    return ((weights * cols).sum() / weights.sum() + 0.5,
            (weights * rows).sum() / weights.sum() + 0.5)


def render(image, mirror, angle):
    """The test's own rendering of a turn by the documented convention, from PIL's transposes and
    affine transform: mirrored left-right, then turned by the nearest right angle (an exact
    transpose), then by the rest about the centre (bicubic, white outside)."""
    from PIL import Image

    image = image.convert("RGB") if image.mode not in ("L", "RGB") else image
    if mirror:
        image = image.transpose(Image.Transpose.FLIP_LEFT_RIGHT)
    base = round(angle / 90.0) % 4 * 90
    small = turns.total_angle(0, angle - base)
    if base:
        image = image.transpose({90: Image.Transpose.ROTATE_90, 180: Image.Transpose.ROTATE_180,
                                 270: Image.Transpose.ROTATE_270}[base])
    if small == 0:
        return image
    a = math.radians(small)
    cos, sin = math.cos(a), math.sin(a)
    cx, cy = image.width / 2.0, image.height / 2.0
    # PIL maps each output point to its source point: the inverse turn, pixel centres at i + 0.5.
    inverse = (cos, -sin, cx - cos * cx + sin * cy, sin, cos, cy - sin * cx - cos * cy)
    white = 255 if image.mode == "L" else (255, 255, 255)
    return image.transform(image.size, Image.Transform.AFFINE, inverse,
                           resample=Image.Resampling.BICUBIC, fillcolor=white)


def page_cells(results, entry):
    """The text of each cell of the page's row of `entry` (as its code cell shows it)."""
    with open(os.path.join(results, "index.html"), encoding="utf-8") as text:
        page = text.read()
    found = re.search(r"<tr[^>]*>((?:(?!</tr>).)*<code>%s</code>(?:(?!</tr>).)*)</tr>"
                      % re.escape(html.escape(entry)), page, re.S)
    if found is None:
        raise AssertionError("no row of %s on the page" % entry)
    return [html.unescape(re.sub(r"<[^>]+>", "", cell)).strip()
            for cell in re.findall(r"<td[^>]*>(.*?)</td>", found.group(1), re.S)]


class TurnGeometry(unittest.TestCase):
    def dot(self, width, height, x, y):
        from PIL import Image

        image = Image.new("L", (width, height), 255)
        image.paste(0, (x - 1, y - 1, x + 2, y + 2))
        return image

    def test_the_convention_moves_a_point_as_a_rendering_does(self):
        # A 3 x 3 dot of a 61 x 41 image rendered under every right angle, mirrored or not, and
        # small angles around them: its centre lands where turned_point says, within a tenth of
        # a pixel.
        for mirror in (False, True):
            for base in (0, 90, 180, 270):
                for small in (0.0, 7.0, -12.5):
                    angle = turns.total_angle(base, small)
                    with self.subTest(mirror=mirror, angle=angle):
                        turned = render(self.dot(61, 41, 40, 12), mirror, angle)
                        self.assertEqual(turned.size, (41, 61) if base % 180 else (61, 41))
                        x, y = dark_centre(turned)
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
        for mirror, angle in ((False, 0.0), (False, 90.0), (True, 180.0), (False, -86.5),
                              (True, -12.5), (True, 97.0), (False, -173.0)):
            choice = {"mirror": mirror, "angle": angle}
            rigid = turns.level0_rigid(choice, moving, row_shift=-7, col_shift=11)
            self.assertEqual(rigid[:2], (200.0, 300.0))  # the rendering's centre at level 0
            for x, y in ((30, 20), (120, 70), (75, 50)):
                with self.subTest(mirror=mirror, angle=angle, point=(x, y)):
                    turned = render(self.dot(150, 100, x, y), mirror, angle)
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
                stems = {other: planning.stem(other) for other in names}
                self.assertEqual(turns.run_name(name, stems, names), expected)
        # An entry the turn search gives no stem (the tool would take none) goes in unturned.
        self.assertIsNone(turns.run_name("a.tif", {"a.tif": None}, ["a.tif"]))


# A stand-in for `halvo_overlay --turn-search`: it answers each entry of its job with the line
# that the plan beside it gives (version, name and stem added), writes the file of each taken turn when
# the job has a folder for them, prints its progress, and then ends as the plan says.
FAKE_SEARCH = r'''
import json, os, sys, time
plan = json.load(open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "plan.json")))
if sys.argv[1:2] != ["--turn-search"]:
    sys.exit(2)
job = json.load(open(sys.argv[2]))
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "job.json"), "w") as copy:
    json.dump(job, copy)
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "pid"), "w") as pid:
    pid.write(str(os.getpid()))
for index, entry in enumerate(job["entries"]):
    name = entry["name"]
    line = dict(plan["lines"][name], version=plan.get("version", 1), name=name,
                stem=name.rsplit(".", 1)[0] if "." in name[1:] else name)
    if line.get("evidence") == "taken" and job["turned"]:
        os.makedirs(job["turned"], exist_ok=True)
        line["turned"] = os.path.join(job["turned"], "%06d.png" % index)
        with open(line["turned"], "w") as turned:
            turned.write("entry %s turned" % entry["name"])
    elif "error" not in line:
        line["turned"] = None
    if entry["name"] not in plan.get("unanswered", ()):
        print(json.dumps(line), flush=True)
    print("turn search: %d of %d %s" % (index + 1, len(job["entries"]),
                                        "entry" if len(job["entries"]) == 1 else "entries"),
          file=sys.stderr, flush=True)
    time.sleep(plan.get("pause", 0))
for message in plan.get("messages", ()):
    print(message, file=sys.stderr, flush=True)
if plan.get("signal"):
    os.kill(os.getpid(), plan["signal"])
sys.exit(plan.get("status", 0))
'''


def planned(angle, mirror, evidence, best=None, score=0.8, unturned=0.4, margin=0.05):
    """A line of the turn search for the fake's plan."""
    best = best or (angle, mirror)
    return {"width": 400, "height": 300, "angle": angle, "mirror": mirror,
            "best": {"angle": best[0], "mirror": best[1], "score": score},
            "unturned_score": unturned, "margin": margin, "evidence": evidence,
            "tissue_radius": 180.0, "angle_uncertainty": 0.05,
            "candidates": [{"angle": best[0], "mirror": best[1], "score": score}]}


class SearchRuns(unittest.TestCase):
    """The shard's side of a search, against a stand-in for the program whose lines are known."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="halvo-search-runs-")
        self.addCleanup(shutil.rmtree, self.work)
        self.program = os.path.join(self.work, "fake_overlay")
        with open(self.program, "w") as script:
            script.write("#!%s\n%s" % (sys.executable, FAKE_SEARCH))
        os.chmod(self.program, os.stat(self.program).st_mode | stat.S_IXUSR)

    def plan(self, lines, **more):
        with open(os.path.join(self.work, "plan.json"), "w") as plan:
            json.dump(dict(more, lines=lines), plan)

    def entries(self, names):
        folder = os.path.join(self.work, "ihc")
        os.makedirs(folder, exist_ok=True)
        for name in names:
            with open(os.path.join(folder, name), "w") as entry:
                entry.write(name)
        return {name: os.path.join(folder, name) for name in names}

    def test_turned_entries_go_in_under_their_run_names_and_the_rest_says_why(self):
        lines = {
            # Taken: a.png is another entry, so a.jpg goes in as a.PNG.
            "a.jpg": planned(5.0, False, "taken"),
            "a.png": planned(0.0, False, "unturned_best", best=(0.0, False)),
            # Taken, but no spelling of b.png sorts after it: left unturned, its file removed.
            "b.png": planned(0.0, False, "unturned_best", best=(0.0, False)),
            "b.tif": planned(180.0, True, "taken"),
            "c.tif": planned(0.0, False, "below_margin", best=(2.5, False), score=0.41),
            "d.tif": {"error": "decoding error (TIFF): truncated"},
            "e.tif": planned(-90.0, False, "taken"),
        }
        self.plan(lines)
        entries = self.entries(lines)
        references = {"z.png": "/refs/z.png", "B.png": "/refs/B.png", "a.png": "/refs/a.png"}
        seen = []
        folder = os.path.join(self.work, "search")
        found = turns.search(self.program, entries, shard_job.reference_files(references),
                             folder, turned=os.path.join(folder, "turned"),
                             on_line=seen.append)
        with open(os.path.join(self.work, "job.json")) as text:
            job = json.load(text)
        # The references in the order the tool aligns them, the entries in the run's.
        self.assertEqual(job["references"], ["/refs/B.png", "/refs/a.png", "/refs/z.png"])
        self.assertEqual([entry["name"] for entry in job["entries"]], list(lines))
        self.assertEqual(seen, ["turn search: %d of 7 entries" % k for k in range(1, 8)])

        turned_folder = os.path.join(self.work, "shard", "turned")
        run_entries, kept = turns.turn_entries(entries, found, folder, turned_folder)
        self.assertEqual(run_entries, {
            "a.PNG": "../turned/a.PNG", "a.png": entries["a.png"], "b.png": entries["b.png"],
            "b.tif": entries["b.tif"], "c.tif": entries["c.tif"], "d.tif": entries["d.tif"],
            "e.png": "../turned/e.png"})
        # Each rendering moved under its run name, the one left unturned removed.
        self.assertEqual(sorted(os.listdir(turned_folder)), ["a.PNG", "e.png"])
        with open(os.path.join(turned_folder, "a.PNG")) as moved:
            self.assertEqual(moved.read(), "entry a.jpg turned")
        self.assertEqual(os.listdir(os.path.join(folder, "turned")), [])
        self.assertEqual(turns.study_paths(kept), {"ihc_data/a.PNG": "ihc_data/a.jpg",
                                                   "ihc_data/e.png": "ihc_data/e.tif"})
        by_name = {choice["entry"]: choice for choice in kept}
        self.assertEqual(by_name["ihc_data/a.jpg"]["centre"], [200.0, 150.0])
        self.assertEqual(by_name["ihc_data/e.tif"]["angle_uncertainty"], 0.05)
        # What the page says of each: the turn in words with its bound (180 px from the centre,
        # 0.05 degrees: 0.157 px, so 1), or none and why.
        self.assertEqual(
            {entry: turns.page_text(choice) for entry, choice in by_name.items()}, {
                "ihc_data/a.jpg": "5°: turned back 5° counter-clockwise (the section lay 5° "
                                  "clockwise of its reference); angle ±0.05°, which moves its "
                                  "farthest tissue (180 px from its centre) by at most 1 px",
                "ihc_data/a.png": "none (unturned fits best)",
                "ihc_data/b.png": "none (unturned fits best)",
                "ihc_data/b.tif": "none (aligned unturned: no PNG name of its stem keeps the "
                                  "order of the entries of that stem)",
                "ihc_data/c.tif": "none (best turn 2.5°: gain 0.010 below the 0.050 needed)",
                "ihc_data/d.tif": "none (not searched: decoding error (TIFF): truncated)",
                "ihc_data/e.tif": "-90°: turned back 90° clockwise (the section lay 90° "
                                  "counter-clockwise of its reference); angle ±0.05°, which "
                                  "moves its farthest tissue (180 px from its centre) by at "
                                  "most 1 px"})
        self.assertEqual([turns.turn_cells(by_name["ihc_data/" + name]) for name in
                          ("a.jpg", "b.tif", "c.tif", "d.tif")],
                         [("5", "no", "1"), ("0", "no", ""), ("0", "no", ""), ("0", "no", "")])

    def test_turns_in_words(self):
        # (angle, mirror, words): the angle is the turn applied to the entry, counter-clockwise
        # as seen when positive; a mirror image lies turned the same way as the turn applied.
        cases = [
            (0.0, False, "not turned"),
            (7.5, False, "turned back 7.5° counter-clockwise (the section lay 7.5° clockwise "
                         "of its reference)"),
            (-173.0, False, "turned back 173° clockwise (the section lay 173° "
                            "counter-clockwise of its reference)"),
            (180.0, False, "turned 180° (the section lay upside down on the glass)"),
            (0.0, True, "mirrored left-right (the section lay as its reference's mirror image)"),
            (-7.0, True, "mirrored left-right, then turned 7° clockwise (the section lay as its "
                         "reference's mirror image turned 7° clockwise)"),
            (180.0, True, "mirrored left-right, then turned 180° (the section lay flipped top to "
                          "bottom: its reference's mirror image turned 180°)"),
        ]
        for angle, mirror, words in cases:
            with self.subTest(angle=angle, mirror=mirror):
                self.assertEqual(turns.in_words({"angle": angle, "mirror": mirror}), words)

    def test_a_search_that_fails_says_why(self):
        entries = self.entries(["a.png", "b.png"])
        good = {"a.png": planned(0.0, False, "unturned_best"),
                "b.png": planned(0.0, False, "unturned_best")}
        cases = [
            ({"status": 1, "messages": ["halvo_overlay: cannot write /x/000001.png"]},
             "ended with exit status 1: halvo_overlay: cannot write /x/000001.png"),
            ({"unanswered": ["b.png"]}, "no line for b.png"),
            ({"version": 2}, "a line of version 2; this workflow reads version 1"),
        ]
        for more, message in cases:
            with self.subTest(message=message):
                self.plan(good, **more)
                with self.assertRaises(turns.SearchError) as raised:
                    turns.search(self.program, entries, [], os.path.join(self.work, "search"))
                self.assertIn(message, str(raised.exception))
        with self.assertRaises(turns.SearchError) as raised:
            turns.search(os.path.join(self.work, "no_such_program"), entries, [],
                         os.path.join(self.work, "search"))
        self.assertIn("cannot start %s: No such file or directory"
                      % os.path.join(self.work, "no_such_program"), str(raised.exception))
        # A program ended by a signal is an interruption, not a failure of the study.
        self.plan(good, signal=int(signal.SIGTERM))
        with self.assertRaises(KeyboardInterrupt):
            turns.search(self.program, entries, [], os.path.join(self.work, "search"))

    def test_an_interrupted_job_takes_the_search_along(self):
        # The job is interrupted while the program works (its handler raises in the job): the
        # program does not outlive it.
        self.plan({"a.png": planned(0.0, False, "unturned_best"),
                   "b.png": planned(0.0, False, "unturned_best")}, pause=60)

        def interrupt(text):
            raise KeyboardInterrupt

        with self.assertRaises(KeyboardInterrupt):
            turns.search(self.program, self.entries(["a.png", "b.png"]), [],
                         os.path.join(self.work, "search"), on_line=interrupt)
        with open(os.path.join(self.work, "pid")) as text:
            pid = int(text.read())
        with self.assertRaises(ProcessLookupError):
            os.kill(pid, 0)


class TurnedStudy(unittest.TestCase):
    """Sections of generated tissue, moved by known shifts, then laid on the glass turned."""

    # (entry, mirrored, right angle, small angle (counter-clockwise), shift (dx, dy)): on the
    # glass, the section is mirrored left-right, then turned by the right angle, then by the small
    # angle about its centre.
    SECTIONS = [
        ("r090.png", False, 90, 0.0, (12, -8)),
        ("r180.png", False, 180, 0.0, (-15, 10)),
        ("r270.tif", False, 270, 0.0, (9, 14)),
        ("mirror.png", True, 0, 0.0, (-6, -11)),
        ("mirror180.png", True, 180, 0.0, (14, 5)),
        ("small7.png", False, 0, 7.0, (10, 12)),
        ("small8_2.png", False, 0, 8.2, (-9, -6)),
        ("small10.png", False, 0, 10.0, (5, -7)),
        ("small-12_5.png", False, 0, -12.5, (-12, 7)),
        ("mirror090.png", True, 90, 0.0, (-7, 6)),
        ("mirror-7.png", True, 0, -7.0, (7, 9)),
        ("r095.png", False, 90, 5.0, (-8, 11)),
        ("r183.png", False, 180, 3.0, (11, -7)),
        ("r-173.png", False, 180, 7.0, (-10, -12)),
        ("plain.tif", False, 0, 0.0, (8, -9)),
    ]
    # Not turned, but 5 % smaller and in another stain (its colours' channels swapped): no turn
    # may be taken.
    SHRUNK = ("shrunk.png", (6, 8))

    @classmethod
    def setUpClass(cls):
        from PIL import Image

        cls.work = tempfile.mkdtemp(prefix="halvo-turns-")
        cls.study = os.path.join(cls.work, "study")
        arguments = []
        for *_, (dx, dy) in cls.SECTIONS + [cls.SHRUNK]:
            arguments += ["--shift", str(dx), str(dy)]
        make_study(cls.study, "--size", "480", "360", *arguments)
        ihc = os.path.join(cls.study, "ihc_data")
        for index, (name, mirror, base, small, _) in enumerate(cls.SECTIONS):
            # PIL's own transposes and rotate (counter-clockwise, about the centre), not the
            # program's rendering.
            source = os.path.join(ihc, "section_shifted_%03d.png" % index)
            image = Image.open(source).convert("RGB")
            if mirror:
                image = image.transpose(Image.Transpose.FLIP_LEFT_RIGHT)
            if base:
                image = image.transpose({90: Image.Transpose.ROTATE_90,
                                         180: Image.Transpose.ROTATE_180,
                                         270: Image.Transpose.ROTATE_270}[base])
            if small:
                image = image.rotate(small, resample=Image.Resampling.BICUBIC,
                                     fillcolor=(255, 255, 255))
            os.unlink(source)
            image.save(os.path.join(ihc, name))
        source = os.path.join(ihc, "section_shifted_%03d.png" % len(cls.SECTIONS))
        image = Image.open(source).convert("RGB")
        red, green, blue = image.split()
        image = Image.merge("RGB", (blue, green, red))
        width, height = image.size
        scale = 0.95
        # Shrunk about its centre: each output point takes the source's point 1/scale as far out.
        image = image.transform(image.size, Image.Transform.AFFINE,
                                (1 / scale, 0, width / 2 * (1 - 1 / scale),
                                 0, 1 / scale, height / 2 * (1 - 1 / scale)),
                                resample=Image.Resampling.BICUBIC, fillcolor=(255, 255, 255))
        os.unlink(source)
        image.save(os.path.join(ihc, cls.SHRUNK[0]))
        cls.names = sorted([name for name, *_ in cls.SECTIONS] + [cls.SHRUNK[0]])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def run_study(self, results, *config):
        run = snakemake(self.work, self.study, results, "shards=2", *config)
        self.assertEqual(run.returncode, 0, run.stderr.decode()[-3000:])
        return offsets_table.read(os.path.join(results, "offsets.tsv")), run.stderr.decode()

    @staticmethod
    def expected_turn(mirror, base, small):
        """The turn that lays the section back on its reference: undoing "mirror, then turn by
        a" is "mirror, then turn by a" for a mirror image, and a turn by -a otherwise."""
        return turns.total_angle(0, (base + small) if mirror else -(base + small))

    def test_turns_and_shifts_are_recovered(self):
        from PIL import Image

        results = os.path.join(self.work, "search")
        (header, rows), stderr = self.run_study(results, "rotation=search")
        self.assertEqual(header[-3:], list(turns.TURN_COLUMNS))
        by_entry = {row["entry"]: row for row in rows}
        # The study's own names, the turned .tif included (it went in as r270.png).
        self.assertEqual(sorted(by_entry), ["ihc_data/" + name for name in self.names])
        shards = [os.path.join(results, ".shards", "shard_%d" % index) for index in range(2)]
        kept = turns.by_entry(shards)
        for name, mirror, base, small, (dx, dy) in self.SECTIONS:
            with self.subTest(entry=name):
                row, choice = by_entry["ihc_data/" + name], kept["ihc_data/" + name]
                expected = self.expected_turn(mirror, base, small)
                found = float(row["angle"])
                error = abs((found - expected + 180) % 360 - 180)
                self.assertLessEqual(error, turns.ANGLE_PRECISION, row)
                self.assertEqual(row["mirror"], "yes" if mirror else "no")
                self.assertLessEqual(abs(int(row["row_shift"]) + dy), 2, row)
                self.assertLessEqual(abs(int(row["col_shift"]) + dx), 2, row)
                self.assertGreater(float(row["correlation"]), 0.9, row)
                # The bound is honest: the angle is within its uncertainty, and what the
                # error moves the farthest tissue lies within the table's bound.
                if expected != 0 or mirror:
                    self.assertLessEqual(error, choice["angle_uncertainty"] + 1e-6, choice)
                    self.assertLessEqual(math.radians(error) * choice["tissue_radius"],
                                         int(row["turn_bound"]), row)
                    self.assertEqual(choice["evidence"], turns.TAKEN)
                self.check_rendering(results, choice, name)
        for name in ("plain.tif", self.SHRUNK[0]):
            with self.subTest(entry=name):
                row, choice = by_entry["ihc_data/" + name], kept["ihc_data/" + name]
                self.assertEqual((row["angle"], row["mirror"], row["turn_bound"]), ("0", "no", ""))
                self.assertNotEqual(choice["evidence"], turns.TAKEN)
                self.assertTrue(page_cells(results, name)[-1].startswith("none"))
        shrunk = by_entry["ihc_data/" + self.SHRUNK[0]]
        for shift, moved in ((shrunk["row_shift"], self.SHRUNK[1][1]),
                             (shrunk["col_shift"], self.SHRUNK[1][0])):
            self.assertLessEqual(abs(int(shift) + 0.95 * moved), 2, shrunk)

        # Outputs under the entries' own stems, and the page names the study's entries with
        # their turn, in numbers and in words that say how the section lay.
        self.assertTrue(os.path.isfile(os.path.join(results, "r270_new.png")))
        with open(os.path.join(results, "index.html"), encoding="utf-8") as text:
            page = text.read()
        self.assertIn("<code>r270.tif</code>", page)
        self.assertNotIn("<code>r270.png</code>", page)
        self.assertIn("<th>turn</th>", page)
        # The translation shown for a turned entry is its turned image's, and the page says so.
        self.assertIn("(a turned entry: after its turn)", page)
        self.assertIn("mirrored, then 180\u00b0", page)
        for name, how in (("small7.png", r"the section lay ([\d.]+)° counter-clockwise of its "
                                         r"reference"),
                          ("small-12_5.png", r"the section lay ([\d.]+)° clockwise of its "
                                             r"reference"),
                          ("mirror-7.png", r"the section lay as its reference's mirror image "
                                           r"turned ([\d.]+)° clockwise"),
                          ("r090.png", r"turned back ([\d.]+)° clockwise")):
            with self.subTest(words=name):
                said = re.search(how, page_cells(results, name)[-1])
                self.assertIsNotNone(said, page_cells(results, name)[-1])
                *_, base, small, _ = next(section for section in self.SECTIONS
                                          if section[0] == name)
                self.assertLessEqual(abs(float(said.group(1)) - abs(base + small)),
                                     turns.ANGLE_PRECISION)
        # The console log is the real run's, over the turned images, in the study's order.
        with open(os.path.join(results, "console.log"), encoding="utf-8") as text:
            log = text.read()
        self.assertEqual(log.count('"ihc_data/'), len(self.names))
        self.assertIn('"ihc_data/r270.png"', log)
        self.assertIn('"ihc_data/plain.tif"', log)
        # Each shard keeps its turns, with the candidates the search scored, its best among
        # them; its progress went to the console and to its log.
        self.assertEqual(len(kept), len(self.names))
        for choice in kept.values():
            self.assertIn((choice["best"]["angle"], choice["best"]["mirror"]),
                          [(candidate["angle"], candidate["mirror"])
                           for candidate in choice["candidates"]], choice)
        for index, folder in enumerate(shards):
            with self.subTest(shard=index):
                count = len([name for name in os.listdir(os.path.join(folder, "ihc_data"))])
                progress = "turn search: %d of %d %s" % (count, count,
                                                          "entry" if count == 1 else "entries")
                self.assertIn("halvo workflow: shard %d: %s" % (index, progress),
                              stderr.splitlines())
                with open(shard_job.search_log_path(os.path.join(results, ".shards"), index),
                          encoding="utf-8") as text:
                    self.assertIn(progress, text.read().splitlines())

        self.check_transforms(results)

        # A shard removed, as after an interrupted run: the rerun searches it again and gives
        # the same table.
        shutil.rmtree(shards[0])
        again, _ = self.run_study(results, "rotation=search")
        self.assertEqual(again, (header, rows))

    def check_transforms(self, results):
        """transforms.json carries points of each entry as it lay on the glass onto the
        reference where the section was made to put them, within the bound it states."""
        from halvo_workflow.carrying import matrices, transforms

        document = transforms.read(os.path.join(results, "transforms.json"))
        found = {item["image"]: item for item in document["transforms"]}
        width, height = 480, 360
        for name, mirror, base, small, (dx, dy) in self.SECTIONS:
            with self.subTest(transform=name):
                item = found["ihc_data/" + name]
                self.assertEqual(item["reference"], "fix_data/section_he.png")
                glass_width, glass_height = (height, width) if base in (90, 270) else (width,
                                                                                       height)
                self.assertEqual((document["images"]["ihc_data/" + name]["width"],
                                  document["images"]["ihc_data/" + name]["height"]),
                                 (glass_width, glass_height))
                angle = math.radians(base + small)
                for x, y in ((200.5, 150.5), (260.0, 190.0), (glass_width / 2, 120.0)):
                    # Back from the glass: turned back about the centres, then mirrored back;
                    # the section's point lies on the reference moved back by its shift.
                    qx, qy = x - glass_width / 2, y - glass_height / 2
                    px = math.cos(angle) * qx - math.sin(angle) * qy + width / 2
                    py = math.sin(angle) * qx + math.cos(angle) * qy + height / 2
                    if mirror:
                        px = width - px
                    mapped = matrices.apply(item["to_reference"]["pixels"], x, y)
                    bound = item["error_bound"]["pixels"]
                    self.assertLessEqual(abs(mapped[0] - (px - dx)), bound, (x, y, mapped))
                    self.assertLessEqual(abs(mapped[1] - (py - dy)), bound, (x, y, mapped))

    def check_rendering(self, results, choice, name):
        """The program's rendering of a turned entry, as the real run read it, is the test's own
        rendering by the documented convention: the same size, the same pixels at right angles
        (exact transposes), and within a few levels elsewhere (two bicubic resamplings)."""
        import numpy
        from PIL import Image

        if turns.is_identity(choice):
            return
        shard = next(folder for folder in (os.path.join(results, ".shards", "shard_%d" % index)
                                           for index in range(2))
                     if os.path.exists(os.path.join(folder, choice["run_path"])))
        with Image.open(os.path.join(shard, choice["run_path"])) as written:
            written = numpy.asarray(written.convert("RGB"), dtype=float)
        with Image.open(os.path.join(self.study, "ihc_data", name)) as entry:
            own = numpy.asarray(render(entry.convert("RGB"), choice["mirror"], choice["angle"]),
                                dtype=float)
        self.assertEqual(written.shape, own.shape)
        difference = numpy.abs(written - own)
        if choice["angle"] % 90 == 0:
            self.assertEqual(difference.max(), 0)
        else:
            self.assertLess(difference.mean(), 3.0)

    def test_without_search_nothing_is_turned_and_what_looks_turned_is_flagged(self):
        results = os.path.join(self.work, "none")
        (header, rows), _ = self.run_study(results, "rotation=none")
        self.assertEqual(tuple(header), offsets_table.COLUMNS)
        shards = [os.path.join(results, ".shards", "shard_%d" % index) for index in range(2)]
        self.assertFalse(any(os.path.exists(os.path.join(folder, turns.TURNS_FILE))
                             for folder in shards))
        # The same log and outputs as one run of the tool over the study.
        expected_log, status = plain_run(self.study, os.path.join(self.work, "plain"))
        self.assertEqual(status, 0)
        with open(os.path.join(results, "console.log"), encoding="utf-8") as log:
            self.assertEqual(log.read(), expected_log)
        outputs = output_files(os.path.join(self.work, "plain"))
        self.assertEqual(output_files(results), outputs)
        for name in outputs:
            with open(os.path.join(results, name), "rb") as ours, \
                    open(os.path.join(self.work, "plain", name), "rb") as plain:
                self.assertEqual(ours.read(), plain.read(), name)
        # The section turned by 180 degrees lies on its reference no better than the tissue's
        # rough symmetry allows (about 0.6 here, above 0.9 once turned back)...
        by_entry = {row["entry"]: row for row in rows}
        self.assertLess(float(by_entry["ihc_data/r180.png"]["correlation"] or 0), 0.8)
        # ... and the assessment flags it and every section turned by 2 degrees or more, with the
        # turn found and the hint; the unturned ones are not flagged.
        assessed = turns.by_entry(shards, turns.ASSESSED_FILE)
        self.assertEqual(sorted(assessed), ["ihc_data/" + name for name in self.names])
        with open(os.path.join(results, "index.html"), encoding="utf-8") as text:
            page = text.read()
        self.assertIn("Sections that look turned", page)
        self.assertIn("--config rotation=search", page)
        for name, mirror, base, small, _ in self.SECTIONS:
            with self.subTest(entry=name):
                choice = assessed["ihc_data/" + name]
                status = page_cells(results, name)[-1]
                if base == 0 and small == 0 and not mirror:
                    self.assertNotEqual(choice["evidence"], turns.TAKEN)
                    self.assertNotIn("looks turned", status)
                    continue
                self.assertEqual(choice["evidence"], turns.TAKEN)
                found = (choice["angle"] - self.expected_turn(mirror, base, small) + 180) % 360
                self.assertLessEqual(abs(found - 180), turns.ANGLE_PRECISION)
                self.assertIn("looks turned", status)
                self.assertIn("<li><code>%s</code>: looks turned" % name, page)
        self.assertNotIn("looks turned", page_cells(results, self.SHRUNK[0])[-1])

    def test_an_assessment_that_cannot_run_leaves_the_study_as_it_is(self):
        # An overlay program without the turn search: the study with rotation=none runs as it
        # would, and the shard's log says why there is no assessment.
        study = os.path.join(self.work, "small_study")
        make_study(study, "--size", "240", "180", "--entries", "3")
        wrapper = os.path.join(self.work, "old_overlay")
        with open(wrapper, "w") as script:
            script.write('#!/bin/sh\nif [ "$1" = --turn-search ]; then\n'
                         '  echo "halvo_overlay: unknown option --turn-search" >&2\n  exit 2\n'
                         'fi\nexec "%s" "$@"\n' % os.path.abspath(PROGRAMS["overlay"]))
        os.chmod(wrapper, 0o755)
        results = os.path.join(self.work, "old_overlay_results")
        run = snakemake(self.work, study, results, "rotation=none", "overlay=" + wrapper)
        self.assertEqual(run.returncode, 0, run.stderr.decode()[-3000:])
        expected_log, status = plain_run(study, os.path.join(self.work, "small_plain"))
        with open(os.path.join(results, "console.log"), encoding="utf-8") as log:
            self.assertEqual(log.read(), expected_log)
        with open(shard_job.search_log_path(os.path.join(results, ".shards"), 0),
                  encoding="utf-8") as text:
            self.assertIn("no turn assessment (the study runs on without it): %s --turn-search "
                          "ended with exit status 2: halvo_overlay: unknown option --turn-search"
                          % wrapper, text.read())
        self.assertFalse(os.path.exists(os.path.join(results, ".shards", "shard_0",
                                                     turns.ASSESSED_FILE)))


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
                # A turned slide has its full-resolution region overlay, read turned.
                self.assertTrue(os.path.exists(os.path.join(
                    results, "overlays", name + "_region.png")))
                # The page gives the same rigid transform: the turn about the level-0 centre,
                # then the translation after the turn.
                cells = page_cells(results, "ihc_slides/" + name)
                self.assertIn("%s, %s" % tuple(_signed(row[column]) for column in
                                               ("level0_rigid_row_shift",
                                                "level0_rigid_col_shift")), cells)
                self.assertIn("about level-0 (%s, %s), then the translation"
                              % (row["level0_centre_row"], row["level0_centre_col"]), cells[-1])
                # The bound of a turned slide adds what the angle's uncertainty moves.
                turn_bound = row["level0_turn_bound"]
                self.assertRegex(turn_bound, r"^\d+$")
                if int(turn_bound):
                    said = "± %s + %s level-0 px (the turn's ±" % (row["level0_error"],
                                                                   turn_bound)
                    self.assertTrue(any(cell.startswith(said) for cell in cells), cells)


def _signed(text):
    return text if text.startswith("-") or text == "0" else "+" + text


if __name__ == "__main__":
    main()
