"""Carrying between a run's images: transforms.json, GeoJSON annotations and the point command.

The unit cases build transforms by hand, so that every expected coordinate is known; the study
case generates slides with known level-0 transforms (a plain shift, a mirror image turned by 180
degrees, a quarter turn) and holds the workflow's transforms, carried annotations and mapped
points against them, within the bound each states.

Run by ctest with the paths of the built programs:
  test_carrying.py --tool BIN --overlay BIN --make-example BIN
"""

import copy
import csv
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

WORKFLOW = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, WORKFLOW)
import test_programs  # noqa: E402

from halvo_workflow.carrying import geojson, matrices, points, transforms  # noqa: E402
from halvo_workflow.carrying import annotations  # noqa: E402

from test_programs import main  # noqa: E402


def transform(image, reference, matrix, bound=1.0, stays=True):
    return {"image": image, "reference": reference, "output_stays": stays,
            "to_reference": {"pixels": matrix, "microns": None},
            "from_reference": {"pixels": matrices.invert(matrix), "microns": None},
            "error_bound": {"pixels": bound}}


def document(*items, sizes=None):
    names = {name for item in items for name in (item["image"], item["reference"])}
    return {"format": transforms.FORMAT, "version": transforms.VERSION,
            "images": {name: {"width": (sizes or {}).get(name, (1000, 800))[0],
                              "height": (sizes or {}).get(name, (1000, 800))[1]}
                       for name in sorted(names)},
            "transforms": list(items)}


# A mirror about x = 500, then a shift; a quarter turn (x, y) -> (800 - y, x) scaled by 2.
MIRRORED = matrices.affine(-1, 0, 1000 + 7, 0, 1, -3)
QUARTER = matrices.affine(0, -2, 1600, 2, 0, 0)
RUN = document(transform("ihc_slides/a.svs", "fix_slides/he.svs", MIRRORED, bound=4.0),
               transform("ihc_slides/b.svs", "fix_slides/he.svs", QUARTER, bound=2.0))


class Transforms(unittest.TestCase):
    def test_between_directly_backwards_and_through_the_reference(self):
        cases = [
            # source, target, point, expected, bound
            ("ihc_slides/a.svs", "fix_slides/he.svs", (100, 50), (907, 47), 4.0),
            ("fix_slides/he.svs", "a.svs", (907, 47), (100, 50), 4.0),
            ("b.svs", "he.svs", (10, 20), (1560, 20), 4.0),
            # a -> he -> b: (100, 50) -> (907, 47) -> x = y / 2, y = (1600 - x) / 2.
            ("a.svs", "b.svs", (100, 50), (23.5, 346.5), 4.0 * 1 * 0.5 + 2.0),
            ("a.svs", "a.svs", (1.5, 2.5), (1.5, 2.5), 0.0),
        ]
        for source, target, point, expected, bound in cases:
            with self.subTest(source=source, target=target):
                mapping = transforms.between(RUN, source, target)
                mapped = mapping.apply(*point)
                self.assertAlmostEqual(mapped[0], expected[0], places=9)
                self.assertAlmostEqual(mapped[1], expected[1], places=9)
                self.assertAlmostEqual(mapping.bound, bound, places=9)
        self.assertEqual(transforms.between(RUN, "a.svs", "b.svs").via, "fix_slides/he.svs")

    def test_names_that_cannot_be_related(self):
        lonely = document(transform("ihc_data/x.png", "fix_data/one.png", MIRRORED),
                          transform("ihc_data/y.png", "fix_data/two.png", MIRRORED),
                          transform("ihc_data/x.svs", "fix_data/two.png", MIRRORED))
        lonely["images"]["ihc_slides/x.png"] = {"width": 1, "height": 1}
        cases = [("nothing.png", "no image nothing.png in this run; its images are: "),
                 ("x.png", "x.png names several images (ihc_data/x.png, ihc_slides/x.png)")]
        for name, message in cases:
            with self.subTest(name=name):
                with self.assertRaises(transforms.TransformError) as raised:
                    transforms.between(lonely, name, "y.png")
                self.assertTrue(str(raised.exception).startswith(message), raised.exception)
        with self.assertRaisesRegex(transforms.TransformError, "not aligned to each other nor"):
            transforms.between(lonely, "ihc_data/x.png", "y.png")

    def test_a_file_of_another_kind_or_version_is_refused(self):
        work = tempfile.mkdtemp(prefix="halvo-transforms-")
        self.addCleanup(shutil.rmtree, work)
        cases = [("not json", "is not JSON"), ("{}", "is not a transforms file"),
                 (json.dumps({**RUN, "version": 2}), "is of version 2; this reader knows")]
        for content, message in cases:
            with self.subTest(content=content):
                path = os.path.join(work, "transforms.json")
                with open(path, "w") as out:
                    out.write(content)
                with self.assertRaisesRegex(transforms.TransformError, message):
                    transforms.read(path)
        text = transforms.text(RUN)
        self.assertEqual(json.loads(text), json.loads(json.dumps(RUN)))
        self.assertIn('"pixels": [[-1.0, 0.0, 1007.0], [0.0, 1.0, -3.0], [0.0, 0.0, 1.0]]', text)


def square_with_hole():
    return {"type": "Polygon", "coordinates": [
        [[100, 100], [300, 100], [300, 300], [100, 300], [100, 100]],
        [[150, 150], [150, 200], [200, 200], [200, 150], [150, 150]]]}


ANNOTATED = {"type": "FeatureCollection", "features": [
    {"type": "Feature", "id": "t1", "geometry": square_with_hole(), "bbox": [100, 100, 300, 300],
     "properties": {"name": "tumour", "classification": {"name": "Tumor", "color": [200, 0, 0]},
                    "isLocked": False}},
    {"type": "Feature", "geometry": {"type": "MultiPolygon", "coordinates": [
        [[[10, 10], [20, 10], [20, 20], [10, 10]]],
        [[[900, 700], [990, 700], [990, 790], [900, 700]]]]},
     "properties": {"name": "islands"}},
    {"type": "Feature", "geometry": {"type": "Point", "coordinates": [995.5, 5.25, 7]},
     "properties": {"name": "mark"}},
    {"type": "Feature", "geometry": {"type": "LineString", "coordinates": [[0, 0], [50, 60]]},
     "properties": None},
    {"type": "Feature", "geometry": None, "properties": {"name": "no shape"}}],
    "meta": {"kept": True}}


def positions(value):
    if isinstance(value[0], (int, float)):
        yield value
        return
    for item in value:
        yield from positions(item)


def signed_area(ring):
    return sum(x0 * y1 - x1 * y0 for (x0, y0, *_), (x1, y1, *_) in zip(ring, ring[1:]))


class Annotations(unittest.TestCase):
    def test_every_position_carried_and_everything_else_kept(self):
        mapping = transforms.between(RUN, "he.svs", "a.svs")
        carried, outside = geojson.carry(
            ANNOTATED, mapping, lambda x, y: transforms.inside(RUN, "ihc_slides/a.svs", x, y))
        self.assertEqual(len(carried["features"]), 5)
        for before, after in zip(ANNOTATED["features"], carried["features"]):
            self.assertEqual(before["properties"], after["properties"])
            self.assertEqual(before.get("id"), after.get("id"))
            if before["geometry"] is None:
                self.assertIsNone(after["geometry"])
                continue
            old = list(positions(before["geometry"]["coordinates"]))
            new = list(positions(after["geometry"]["coordinates"]))
            if before["geometry"]["type"] in ("Polygon", "MultiPolygon"):
                # The mirror reverses each ring back: the same vertices in the same sense.
                old = sorted(map(tuple, old))
                new = sorted(tuple(matrices.apply(MIRRORED, *p)) for p in new)
                new = [tuple(round(v, 9) for v in p) for p in new]
                self.assertEqual(sorted(tuple(float(v) for v in p) for p in old), new)
            else:
                for p, q in zip(old, new):
                    self.assertEqual(tuple(q[:2]), mapping.apply(p[0], p[1]))
                    self.assertEqual(q[2:], p[2:])
        polygon = carried["features"][0]["geometry"]["coordinates"]
        self.assertEqual([signed_area(ring) > 0 for ring in polygon],
                         [signed_area(ring) > 0
                          for ring in ANNOTATED["features"][0]["geometry"]["coordinates"]])
        # he (x, y) -> a: x' = 1007 - x, y' = y + 3.
        self.assertEqual(carried["features"][0]["bbox"], [707.0, 103.0, 907.0, 303.0])
        self.assertEqual(carried["features"][2]["geometry"]["coordinates"], [11.5, 8.25, 7])
        # Only the line's start (0, 0) leaves the 1000 x 800 frame, at x 1007.
        self.assertEqual(outside, 1)
        self.assertEqual([feature.get(geojson.OUTSIDE) for feature in carried["features"]],
                         [None, None, None, "partly", None])
        self.assertEqual(carried["meta"], {"kept": True})
        self.assertEqual(carried[geojson.CARRIED]["from"], "fix_slides/he.svs")
        self.assertEqual(ANNOTATED["features"][0]["geometry"], square_with_hole())

    def test_what_falls_outside_is_kept_and_marked(self):
        shifted = document(transform("ihc_data/e.png", "fix_data/r.png",
                                     matrices.affine(1, 0, -950, 0, 1, 0)))
        mapping = transforms.between(shifted, "e.png", "r.png")
        carried, outside = geojson.carry(
            ANNOTATED, mapping, lambda x, y: transforms.inside(shifted, "fix_data/r.png", x, y))
        marks = [feature.get(geojson.OUTSIDE) for feature in carried["features"]]
        self.assertEqual(marks, ["entirely", "partly", None, "entirely", None])
        self.assertEqual(outside, 3)
        self.assertEqual(len(carried["features"]), 5)

    def test_other_forms_carried_in_their_form(self):
        mapping = transforms.between(RUN, "a.svs", "he.svs")
        always = (lambda x, y: True)
        feature = copy.deepcopy(ANNOTATED["features"][2])
        self.assertEqual(geojson.carry(feature, mapping, always)[0]["geometry"]["coordinates"],
                         [11.5, 2.25, 7])
        bare = {"type": "GeometryCollection", "geometries": [{"type": "Point",
                                                               "coordinates": [7, 3]}]}
        self.assertEqual(geojson.carry(bare, mapping, always)[0]["geometries"][0]["coordinates"],
                         [1000.0, 0.0])
        listed = [copy.deepcopy(ANNOTATED["features"][2])]
        self.assertEqual(geojson.carry(listed, mapping, always)[0][0]["geometry"]["coordinates"],
                         [11.5, 2.25, 7])

    def test_what_is_not_geojson_to_carry_is_named(self):
        cases = [
            (b'{"type": "FeatureCollection", "features": [', "is not JSON: "),
            (b"\xff\xfe", "is not UTF-8 text"),
            (b"3", "the file holds int, not a GeoJSON object"),
            (b'{"type": "FeatureCollection"}', "a FeatureCollection needs its features array"),
            (b'{"type": "FeatureCollection", "features": [{"type": "Feature", "geometry": '
             b'{"type": "Polygon", "coordinates": [[[0, 0], [1, 0], [0, 0]]]}}]}',
             "features[0].geometry.coordinates[0]: a polygon's ring needs at least 4 positions"),
            (b'{"type": "Feature", "geometry": {"type": "Point", "coordinates": ["a", 1]}}',
             "the Feature.geometry.coordinates: a position must be [x, y]"),
            (b'{"type": "Feature", "geometry": {"type": "Circle", "coordinates": [1, 1]}}',
             "unknown geometry type \"Circle\""),
            (b'[{"type": "Feature"}]', "[0]: a Feature without a geometry member"),
            (b'{"type": "Feature", "geometry": null, "properties": 3}',
             "the Feature.properties: must be an object or null"),
        ]
        work = tempfile.mkdtemp(prefix="halvo-geojson-")
        self.addCleanup(shutil.rmtree, work)
        for content, message in cases:
            with self.subTest(content=content):
                path = os.path.join(work, "a.geojson")
                with open(path, "wb") as out:
                    out.write(content)
                with self.assertRaises(geojson.GeoJSONError) as raised:
                    geojson.load(path)
                self.assertIn(message, str(raised.exception))

    def test_sources_found_and_problems_named(self):
        work = tempfile.mkdtemp(prefix="halvo-annotations-")
        self.addCleanup(shutil.rmtree, work)
        folder = os.path.join(work, annotations.FOLDER)
        os.makedirs(folder)
        files = {"he.svs.geojson": json.dumps(ANNOTATED), "cd3.png.geojson": "{",
                 "x.png.geojson": "{}", "same.png.geojson": json.dumps(ANNOTATED),
                 "notes.txt": "", ".hidden.geojson": "{"}
        for name, content in files.items():
            with open(os.path.join(folder, name), "w") as out:
                out.write(content)
        found, problems = annotations.sources(work, ["fix_slides/he.svs", "ihc_data/cd3.png",
                                                     "fix_data/same.png", "ihc_data/same.png"])
        self.assertEqual([(item["name"], item["image"]) for item in found],
                         [("he.svs.geojson", "fix_slides/he.svs")])
        said = dict(problems)
        self.assertEqual(sorted(said), ["cd3.png.geojson", "notes.txt", "same.png.geojson",
                                        "x.png.geojson"])
        self.assertTrue(said["cd3.png.geojson"].startswith("is not JSON"))
        self.assertEqual(said["same.png.geojson"],
                         "names fix_data/same.png and ihc_data/same.png: rename one of them")
        self.assertTrue(said["x.png.geojson"].startswith("names no image of the study"))
        self.assertEqual(annotations.warning("case1", "cd3.png.geojson", "is not JSON"),
                         "halvo workflow: warning: case1/annotations/cd3.png.geojson is not "
                         "carried: is not JSON")


class PointCommand(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="halvo-points-")
        self.addCleanup(shutil.rmtree, self.work)
        self.transforms = os.path.join(self.work, "transforms.json")
        with open(self.transforms, "w") as out:
            out.write(transforms.text(RUN))

    def run_points(self, text, *arguments):
        out, err = io.StringIO(), io.StringIO()
        saved = sys.stderr
        sys.stderr = err
        try:
            status = points.main([self.transforms, *arguments], stdin=io.StringIO(text),
                                 stdout=out)
        finally:
            sys.stderr = saved
        return status, out.getvalue(), err.getvalue()

    def test_points_mapped_with_their_other_columns(self):
        status, out, _ = self.run_points("name,x,y,note\np1,100,50,\"a, b\"\np2,-10,0,\n",
                                         "--from", "a.svs", "--to", "b.svs")
        self.assertEqual(status, 0)
        rows = list(csv.DictReader(io.StringIO(out)))
        self.assertEqual([(row["name"], row["x"], row["y"], row["note"], row["inside"])
                          for row in rows],
                         [("p1", "23.5", "346.5", "a, b", "yes"),
                          ("p2", "-1.5", "291.5", "", "no")])
        self.assertEqual(rows[0]["error_bound"], "4")

    def test_errors_leave_no_output(self):
        target = os.path.join(self.work, "out.csv")
        cases = [("x,y\n1,2\n", ["--from", "a.svs", "--to", "c.svs"], "no image c.svs"),
                 ("a,b\n1,2\n", ["--from", "a.svs", "--to", "b.svs"], "need columns x and y"),
                 ("x,y\n1,2\n3,\n", ["--from", "a.svs", "--to", "b.svs"],
                  "line 3: x and y must be numbers")]
        for text, arguments, message in cases:
            with self.subTest(message=message):
                status, out, err = self.run_points(text, *arguments, "-o", target)
                self.assertEqual((status, out), (1, ""))
                self.assertIn(message, err)
                self.assertFalse(os.path.exists(target))

    def test_the_script_runs_as_a_command(self):
        script = os.path.join(WORKFLOW, "scripts", "map_points.py")
        points_file = os.path.join(self.work, "points.csv")
        with open(points_file, "w") as out:
            out.write("x,y\n907,47\n")
        run = subprocess.run([sys.executable, script, self.transforms, "--from", "he.svs",
                              "--to", "ihc_slides/a.svs", points_file],
                             capture_output=True, text=True, check=False)
        self.assertEqual((run.returncode, run.stdout), (0, "x,y,inside,error_bound\n100,50,yes,4\n"),
                         run.stderr)


class CarriedInCases(unittest.TestCase):
    """A study of cases of plain images: each case's annotations/ carried within the case only,
    under the case's results, and linked from the page."""

    def test_annotations_of_each_case(self):
        from test_workflow import make_study, snakemake

        work = tempfile.mkdtemp(prefix="halvo-carried-cases-")
        self.addCleanup(shutil.rmtree, work)
        study = os.path.join(work, "study")
        shifts = {"one": (12, -7), "two": (-20, 9)}
        for case, (dx, dy) in shifts.items():
            make_study(os.path.join(study, case), "--size", "320", "240",
                       "--shift", str(dx), str(dy))
            os.makedirs(os.path.join(study, case, annotations.FOLDER))
            with open(os.path.join(study, case, annotations.FOLDER,
                                   "section_shifted.png.geojson"), "w") as out:
                json.dump({"type": "Feature", "properties": {"case": case}, "geometry": {
                    "type": "Point", "coordinates": [160.5, 120.5]}}, out)
        run = snakemake(work, study, os.path.join(study, "results"), "rotation=none")
        self.assertEqual(run.returncode, 0, run.stderr.decode()[-3000:])
        self.assertNotIn(b"annotations", run.stderr.split(b"Building DAG")[0])
        with open(os.path.join(study, "results", "index.html"), encoding="utf-8") as page:
            text = page.read()
        for case, (dx, dy) in shifts.items():
            with self.subTest(case=case):
                carried = os.path.join(study, "results", case, annotations.FOLDER, "fix_data",
                                       "section_he.png", "section_shifted.png.geojson")
                with open(carried) as text_file:
                    feature = json.load(text_file)
                self.assertEqual(feature["properties"], {"case": case})
                x, y = feature["geometry"]["coordinates"]
                # The section was moved by (dx, dy): its point lies on the reference moved back.
                self.assertLessEqual(abs(x - (160.5 - dx)), 1.0)
                self.assertLessEqual(abs(y - (120.5 - dy)), 1.0)
                self.assertIn('href="%s/annotations/fix_data/section_he.png/'
                              'section_shifted.png.geojson"' % case, text)
                self.assertIn('href="%s/transforms.json"' % case, text)


class CarriedOnSlides(unittest.TestCase):
    """Slides with known level-0 transforms onto the reference (a shift; a mirror image turned by
    180 degrees, that is flipped top to bottom; a quarter turn): the run's transforms.json, the
    annotations carried from a slide and from the reference, and the point command all carry
    known points where the slides were made to put them, within the bound they state."""

    DX, DY = -37, 58

    @classmethod
    def setUpClass(cls):
        import numpy

        import test_slides

        cls.work = tempfile.mkdtemp(prefix="halvo-carried-slides-")
        study = os.path.join(cls.work, "study")
        for sub in ("fix_slides", "ihc_slides", annotations.FOLDER):
            os.makedirs(os.path.join(study, sub))
        reference, marker = test_slides.tissue(os.path.join(cls.work, "tissue"))
        height, width = reference.shape[:2]
        section = test_slides.moved(marker, cls.DX, cls.DY)
        dx, dy = cls.DX, cls.DY
        # Each slide's level-0 point (x, y) on the reference slide.
        cls.known = {
            "ihc_slides/shifted.tif": (section, lambda x, y: (x - dx, y - dy)),
            "ihc_slides/flipped.tif": (numpy.flipud(section),
                                       lambda x, y: (x - dx, height - y - dy)),
            "ihc_slides/quarter.tif": (numpy.rot90(section),
                                       lambda x, y: (width - y - dx, x - dy)),
            "fix_slides/he.tif": (reference, lambda x, y: (x, y)),
        }
        for name, (pixels, _) in cls.known.items():
            # 2000 pixels per mm: 0.5 µm a pixel, which the aligned slides state again.
            test_slides.write_vips_pyramid(numpy.ascontiguousarray(pixels),
                                           os.path.join(study, name), pixels_per_mm=2000)
        cls.feature_points = [(700.25, 500.5), (1300.0, 520.0), (1250.0, 1000.0), (650.0, 980.0)]
        drawn = {"type": "FeatureCollection", "features": [
            {"type": "Feature", "properties": {"name": "outline"}, "geometry": {
                "type": "Polygon", "coordinates": [
                    [list(p) for p in cls.feature_points + cls.feature_points[:1]],
                    [[900, 700], [900, 800], [1000, 800], [1000, 700], [900, 700]]]}},
            {"type": "Feature", "properties": {"name": "spot"},
             "geometry": {"type": "Point", "coordinates": [1111.5, 777.5]}}]}
        for name in ("flipped.tif", "he.tif"):
            with open(os.path.join(study, annotations.FOLDER, name + ".geojson"), "w") as out:
                json.dump(drawn, out)
        with open(os.path.join(study, annotations.FOLDER, "quarter.tif.geojson"), "w") as out:
            out.write('{"type": "FeatureCollection", "features": [}')
        cls.study_run = test_slides.snakemake(cls.work, study, "rotation=search")
        cls.results = os.path.join(study, "results")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.assertEqual(self.study_run.returncode, 0, self.study_run.stderr.decode()[-4000:])
        self.transforms = transforms.read(os.path.join(self.results, "transforms.json"))

    def on_reference(self, name, x, y):
        return self.known[name][1](x, y)

    def expected(self, source, target, x, y):
        """Where the source's point lies on the target, from how the slides were made."""
        on_reference = self.on_reference(source, x, y)
        if target == "fix_slides/he.tif":
            return on_reference
        matrix = matrices.through_points(lambda p: self.on_reference(target, *p))
        return matrices.apply(matrices.invert(matrix), *on_reference)

    def assert_near(self, got, expected, bound, what):
        self.assertLessEqual(max(abs(got[0] - expected[0]), abs(got[1] - expected[1])), bound,
                             "%s: %s against %s" % (what, got, expected))

    def test_transforms_carry_known_points(self):
        slides_ = [name for name in self.known if name.startswith("ihc_slides/")]
        self.assertEqual({t["image"] for t in self.transforms["transforms"]}, set(slides_))
        for item in self.transforms["transforms"]:
            name = item["image"]
            with self.subTest(slide=name):
                self.assertEqual(item["reference"], "fix_slides/he.tif")
                forward = item["to_reference"]["pixels"]
                backward = item["from_reference"]["pixels"]
                bound = item["error_bound"]["pixels"]
                for point in self.feature_points:
                    mapped = matrices.apply(forward, *point)
                    self.assert_near(mapped, self.on_reference(name, *point), bound, name)
                    back = matrices.apply(backward, *mapped)
                    self.assert_near(back, point, 1e-6, name)
                self.assertEqual(self.transforms["images"][name]["width"],
                                 self.known[name][0].shape[1])

    def test_annotations_carried_both_ways_and_through_the_reference(self):
        stderr = self.study_run.stderr.decode()
        self.assertIn("halvo workflow: warning: annotations/quarter.tif.geojson is not carried: "
                      "is not JSON", stderr)
        carried_dir = os.path.join(self.results, annotations.FOLDER)
        with open(os.path.join(carried_dir, annotations.CARRIED)) as text:
            carried = {item["image"]: item for item in json.load(text)}
        self.assertEqual(sorted(carried), ["fix_slides/he.tif", "ihc_slides/flipped.tif"])
        with open(os.path.join(self.results, "summary.txt"), encoding="utf-8") as text:
            summary = text.read().splitlines()
        self.assertIn("Annotations: 2 files carried to 6 images (annotations/ under the "
                      "results); 1 file not carried (see the page)", summary)
        self.assertIn("Aligned slides: 3 slides in %s"
                      % os.path.join(self.results, "aligned_slides"), summary)
        for source, item in carried.items():
            targets = sorted(entry["image"] for entry in item["carried"])
            self.assertEqual(targets, sorted(name for name in self.known if name != source))
            for entry in item["carried"]:
                target = entry["image"]
                with self.subTest(source=source, target=target):
                    with open(os.path.join(self.results, entry["file"])) as text:
                        document = json.load(text)
                    outline, spot = document["features"]
                    self.assertEqual(outline["properties"], {"name": "outline"})
                    ring = outline["geometry"]["coordinates"][0]
                    if source == "ihc_slides/flipped.tif" or target == "ihc_slides/flipped.tif":
                        # A mirror image: the ring is given back in its own sense.
                        ring = ring[::-1]
                    for point, got in zip(self.feature_points, ring):
                        self.assert_near(got, self.expected(source, target, *point),
                                         entry["error_bound_pixels"], "outline")
                    self.assert_near(spot["geometry"]["coordinates"],
                                     self.expected(source, target, 1111.5, 777.5),
                                     entry["error_bound_pixels"], "spot")
                    self.assertEqual(len(outline["geometry"]["coordinates"]), 2)
                    self.assertEqual(entry["via"], None if "fix_slides/he.tif" in (source, target)
                                     else "fix_slides/he.tif")

    def test_point_command_agrees_with_the_annotations(self):
        script = os.path.join(WORKFLOW, "scripts", "map_points.py")
        text = "x,y\n" + "".join("%s,%s\n" % point for point in self.feature_points)
        run = subprocess.run([sys.executable, script, os.path.join(self.results, "transforms.json"),
                              "--from", "flipped.tif", "--to", "quarter.tif"], input=text,
                             capture_output=True, text=True, check=False)
        self.assertEqual(run.returncode, 0, run.stderr)
        rows = list(csv.DictReader(io.StringIO(run.stdout)))
        with open(os.path.join(self.results, annotations.FOLDER, "ihc_slides", "quarter.tif",
                               "flipped.tif.geojson")) as carried:
            ring = json.load(carried)["features"][0]["geometry"]["coordinates"][0][::-1]
        for row, got in zip(rows, ring):
            self.assert_near((float(row["x"]), float(row["y"])), got, 0.001, "point command")

    def test_aligned_slides_lie_on_the_reference(self):
        """Each moving slide written in the reference's frame shows the marker section where
        the reference's tissue is (the unmoved marker stain), within the transform's bound, and
        opens with OpenSlide at every level with its pixel size in the file."""
        import tifffile

        import test_slides

        marker = test_slides.tissue(os.path.join(self.work, "again"))[1]
        found = {item["image"]: item for item in self.transforms["transforms"]}
        for name in ("ihc_slides/shifted.tif", "ihc_slides/flipped.tif",
                     "ihc_slides/quarter.tif"):
            with self.subTest(slide=name):
                path = os.path.join(self.results, "aligned_slides",
                                    name.rsplit("/", 1)[1] + ".tif")
                with tifffile.TiffFile(path) as tiff:
                    page = tiff.pages[0]
                    self.assertTrue(page.is_tiled)
                    self.assertEqual(page.tags["ResolutionUnit"].value, 3)  # centimetre
                    for tag in ("XResolution", "YResolution"):
                        numerator, denominator = page.tags[tag].value
                        self.assertAlmostEqual(numerator / denominator, 20000, delta=1)
                # The best shift of the aligned slide against the marker, over the centre.
                (ox, oy), best = test_slides.aligned_offset(self, path, marker)
                bound = found[name]["error_bound"]["pixels"]
                self.assertLessEqual(max(abs(ox), abs(oy)), bound, (ox, oy, best))
                self.assertLess(best, 12.0, (ox, oy))
        # The page links each slide's aligned TIFF.
        with open(os.path.join(self.results, "index.html"), encoding="utf-8") as page:
            text = page.read()
        for name in ("shifted.tif", "flipped.tif", "quarter.tif"):
            self.assertIn('href="aligned_slides/%s.tif"' % name, text)


if __name__ == "__main__":
    main()
