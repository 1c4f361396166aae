"""Slide studies: slides rendered at one pixel size, aligned, and offsets carried to level 0.

The slides are generated here from one tissue image (halvo_make_example) with known level-0
shifts: pyramidal tiled TIFFs written by libvips and Aperio SVS files written with tifffile.

Run by ctest with the paths of the built programs:
  test_slides.py --tool BIN --overlay BIN --make-example BIN
"""

import csv
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

WORKFLOW = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(WORKFLOW, "scripts"))
REEXEC = "HALVO_SLIDE_TEST_REEXEC"

try:
    import numpy
    import openslide
    import tifffile
    from PIL import Image
except ImportError:
    # Another Python came first on PATH: run under the one of the snakemake command, which sees
    # Debian's python3-openslide, python3-numpy and python3-tifffile.
    if os.environ.get(REEXEC) or not os.access("/usr/bin/python3", os.X_OK):
        raise
    os.environ[REEXEC] = "1"
    os.execv("/usr/bin/python3", ["/usr/bin/python3", os.path.abspath(__file__), *sys.argv[1:]])

import slide_render  # noqa: E402
import slides  # noqa: E402

from test_programs import PROGRAMS, main  # noqa: E402
# Level-0 size of the generated tissue, and the rendered size the tests ask for (a factor of 4).
TISSUE = (2000, 1500)
LONGEST_SIDE = 500
REGION_SIDE = 1024
BACKGROUND = (242, 240, 236)


def tissue(folder):
    """One section of the generated tissue in a plain stain (the reference) and the next section
    in a marker stain, in the same place, as RGB arrays."""
    subprocess.run([PROGRAMS["make_example"], folder, "--size", str(TISSUE[0]), str(TISSUE[1]),
                    "--shift", "0", "0"], check=True, stdout=subprocess.DEVNULL)
    pictures = []
    for path in ("fix_data/section_he.png", "ihc_data/section_shifted.png"):
        with Image.open(os.path.join(folder, path)) as picture:
            pictures.append(numpy.asarray(picture.convert("RGB")))
    return pictures


def moved(rgb, shift_x, shift_y):
    """The section moved by (shift_x, shift_y) pixels on the glass: the content at (y, x) goes to
    (y + shift_y, x + shift_x); the strip it leaves is bare glass."""
    height, width = rgb.shape[:2]
    out = numpy.empty_like(rgb)
    out[:] = BACKGROUND
    out[max(0, shift_y):height + min(0, shift_y), max(0, shift_x):width + min(0, shift_x)] = \
        rgb[max(0, -shift_y):height - max(0, shift_y), max(0, -shift_x):width - max(0, shift_x)]
    return out


def write_vips_pyramid(rgb, path):
    """A generic pyramidal tiled TIFF (JPEG tiles, levels halving), as libvips writes it."""
    source = path + ".source.png"
    Image.fromarray(rgb).save(source, compress_level=1)
    subprocess.run(["vips", "tiffsave", source, path, "--tile", "--pyramid", "--compression",
                    "jpeg", "--Q", "90", "--tile-width", "256", "--tile-height", "256"],
                   check=True)
    os.unlink(source)


def write_aperio(rgb, path, mpp):
    """An Aperio SVS: tiled levels at downsamples 1, 4 and 16, the ImageDescription of Aperio's
    scanners with the resolution in `|MPP = ...`."""
    height, width = rgb.shape[:2]
    levels = [rgb]
    while min(levels[-1].shape[:2]) >= 4 * 64:
        previous = levels[-1]
        h, w = previous.shape[0] // 4 * 4, previous.shape[1] // 4 * 4
        levels.append(previous[:h, :w].reshape(h // 4, 4, w // 4, 4, 3).mean(axis=(1, 3))
                      .round().astype(numpy.uint8))
    description = ("Aperio Image Library v12.0.15\r\n%dx%d [0,0 %dx%d] (256x256) RAW|AppMag = 20"
                   "|MPP = %s" % (width, height, width, height, mpp))
    with tifffile.TiffWriter(path) as tiff:
        for index, level in enumerate(levels):
            tiff.write(level, tile=(256, 256), photometric="rgb", compression="zlib",
                       description=description if index == 0 else "Aperio Image Library",
                       metadata=None)


def damage_tiles(path, level):
    """Overwrites the compressed data of every tile of one level: the file still opens as a slide,
    but that level cannot be decoded."""
    with tifffile.TiffFile(path) as tiff:
        page = tiff.pages[level]
        spans = list(zip(page.dataoffsets, page.databytecounts))
    with open(path, "r+b") as slide:
        for offset, count in spans:
            slide.seek(offset)
            slide.write(b"\xff" * count)


def zoom(rgb, factor):
    """Every pixel as a factor x factor block: the same section scanned at a finer resolution."""
    return numpy.repeat(numpy.repeat(rgb, factor, axis=0), factor, axis=1)


def snakemake(work, study, *extra):
    command = ["snakemake", "-s", os.path.join(WORKFLOW, "Snakefile"),
               "--profile", os.path.join(WORKFLOW, "profiles", "local"), "--cores", "2",
               "--config", "study=" + study, "tool=" + PROGRAMS["tool"],
               "overlay=" + PROGRAMS["overlay"], "slide_longest_side=%d" % LONGEST_SIDE,
               "slide_region_side=%d" % REGION_SIDE, *extra]
    return subprocess.run(command, cwd=work, capture_output=True, check=False)


def read_offsets(results):
    with open(os.path.join(results, "offsets.tsv"), newline="") as table:
        return list(csv.DictReader(table, delimiter="\t"))


class Planning(unittest.TestCase):
    """The common pixel size and the level read, from slide headers alone."""

    @staticmethod
    def header(slide, width, height, mpp=None, downsamples=(1.0, 4.0, 16.0)):
        return {"slide": slide, "level0_width": width, "level0_height": height,
                "mpp_x": mpp, "mpp_y": mpp, "level_downsamples": list(downsamples)}

    def test_common_pixel_size(self):
        cases = [
            # (headers, longest side, expected (factor, width, height, level) per slide)
            ("unstated: one factor from the longest slide",
             [self.header("a", 40000, 30000), self.header("b", 36000, 32000)], 4000,
             [(10.0, 4000, 3000, 1), (10.0, 3600, 3200, 1)]),
            ("stated: physical extent, finer scan averaged further",
             [self.header("a", 40000, 30000, 0.5), self.header("b", 80000, 60000, 0.25)], 4000,
             [(10.0, 4000, 3000, 1), (20.0, 4000, 3000, 2)]),
            ("stated by one slide only: the level bound",
             [self.header("a", 40000, 30000, 0.5), self.header("b", 80000, 60000)], 4000,
             [(20.0, 2000, 1500, 2), (20.0, 4000, 3000, 2)]),
            ("a pyramid level of exactly the bound is read as it is",
             [self.header("a", 16000, 8000, downsamples=(1, 2, 4, 8))], 4000,
             [(4.0, 4000, 2000, 2)]),
            ("small slides are not enlarged",
             [self.header("a", 3000, 2000, 0.25), self.header("b", 1000, 900, 1.0)], 4000,
             [(4.0, 750, 500, 1), (1.0, 1000, 900, 0)]),
        ]
        for title, headers, side, expected in cases:
            with self.subTest(title):
                plans = slides.plan_study(headers, side)
                got = [(round(p["downsample_x"], 9), p["width"], p["height"], p["level"])
                       for p in plans]
                self.assertEqual(got, expected)
                self.assertLessEqual(max(max(p["width"], p["height"]) for p in plans), side)

    def test_longest_side_below_the_tools_limit(self):
        self.assertEqual(slides.longest_side({}), 4000)
        self.assertEqual(slides.longest_side({"slide_longest_side": "4999"}), 4999)
        for value in ("5000", "12000", "0", "big"):
            with self.subTest(value), self.assertRaises(slides.SlideError) as raised:
                slides.longest_side({"slide_longest_side": value})
            self.assertIn("slide_longest_side", str(raised.exception))

    def test_area_average_weights_partial_pixels(self):
        values = numpy.arange(10, dtype=numpy.float64).reshape(10, 1)
        averaged = slides.area_average(values, 0, 0.5, 2.5, 3).ravel()
        # [0.5, 3): 0.5 * 0 + 1 + 2 over 2.5; [3, 5.5): 3 + 4 + 0.5 * 5; [5.5, 8): 0.5 * 5 + 6 + 7
        self.assertTrue(numpy.allclose(averaged, [3 / 2.5, 9.5 / 2.5, 15.5 / 2.5]))


class ArraySlide:
    """A slide held in memory with OpenSlide's interface (what any slide reader gives the
    rendering): levels of straight-alpha RGBA arrays, regions transparent outside the slide."""

    def __init__(self, levels, downsamples):
        self.levels = levels
        self.level_downsamples = tuple(downsamples)
        self.level_dimensions = tuple((level.shape[1], level.shape[0]) for level in levels)
        self.dimensions = self.level_dimensions[0]
        self.properties = {}

    def read_region(self, location, level, size):
        x, y = (int(round(value / self.level_downsamples[level])) for value in location)
        out = numpy.zeros((size[1], size[0], 4), dtype=numpy.uint8)
        source = self.levels[level]
        top, left = max(0, y), max(0, x)
        bottom, right = min(source.shape[0], y + size[1]), min(source.shape[1], x + size[0])
        if bottom > top and right > left:
            out[top - y:bottom - y, left - x:right - x] = source[top:bottom, left:right]
        return Image.fromarray(out, "RGBA")


def exact_average(rgba, origin_y, origin_x, step_y, step_x, rows, cols):
    """The definition, in float64 and pixel by pixel: each level pixel over white, weighted by
    the part of the rendered pixel's area it covers (nothing outside the level)."""
    alpha = rgba[:, :, 3:4] / 255.0
    on_white = rgba[:, :, :3] * alpha + 255.0 * (1 - alpha)

    def coverage(start, step, count, size):
        weights = numpy.zeros((count, size))
        for k in range(count):
            low, high = start + k * step, start + (k + 1) * step
            for pixel in range(int(numpy.floor(low)), int(numpy.ceil(high))):
                if 0 <= pixel < size:
                    weights[k, pixel] = (min(high, pixel + 1) - max(low, pixel)) / step
        return weights

    along_y = coverage(origin_y, step_y, rows, rgba.shape[0])
    along_x = coverage(origin_x, step_x, cols, rgba.shape[1])
    return along_x @ numpy.tensordot(along_y, on_white, axes=(1, 0))


class Rendering(unittest.TestCase):
    """Renderings are the exact area average, on white, of the level they read: every byte
    within 0.5 + 1e-3 of the float64 value (correctly rounded up to float32 sums)."""

    TOLERANCE = 0.5 + 1e-3

    @classmethod
    def setUpClass(cls):
        generator = numpy.random.default_rng(7)
        level0 = generator.integers(0, 256, (181, 233, 4), dtype=numpy.uint8)
        level0[:, :, 3] = 255
        level0[20:70, 30:95, 3] = 0          # not scanned
        level0[100:150, 120:200, 3] = 128    # half transparent
        level0[150:181, 0:60, 3] = generator.integers(0, 256, (31, 60), dtype=numpy.uint8)
        level1 = level0[:180, :232].reshape(90, 2, 116, 2, 4).mean(axis=(1, 3)).round() \
            .astype(numpy.uint8)
        cls.slide = ArraySlide([level0, level1], [1.0, 2.0])

    def test_resample_is_the_exact_area_average(self):
        cases = [
            # (title, level, origin y, origin x, step y, step x, rows, cols)
            ("level 0, non-integer factors", 0, 0.0, 0.0, 2.7, 3.3, 67, 70),
            ("level 1, factor 5.3 over its downsample 2", 1, 0.0, 0.0, 2.65, 2.65, 33, 43),
            ("fractional origin, as a region read", 0, 13.4, 27.9, 1.45, 1.7, 100, 90),
            ("finer than the level: each pixel samples one", 0, 5.25, 3.5, 0.6, 0.75, 200, 250),
            ("one to one", 0, 17.0, 4.0, 1.0, 1.0, 120, 200),
        ]
        for title, level, origin_y, origin_x, step_y, step_x, rows, cols in cases:
            expected = exact_average(self.slide.levels[level], origin_y, origin_x, step_y,
                                     step_x, rows, cols)
            # As float32 rounded afterwards (the region overlay's way before), and rounded row by
            # row into a rendering.
            for rounded in (False, True):
                with self.subTest(title, rounded=rounded):
                    out = numpy.empty((rows, cols, 3), dtype=numpy.uint8) if rounded else None
                    got = slide_render.resample(self.slide, level, origin_y, origin_x, step_y,
                                                step_x, rows, cols, out)
                    self.assertEqual(got.shape, (rows, cols, 3))
                    self.assertLessEqual(numpy.abs(slide_render.to_bytes(got) - expected).max(),
                                         self.TOLERANCE)

    def test_bands_and_threads_do_not_change_a_rendering(self):
        # Factor 2.9 on level 0: 80 x 62 rendered pixels; whole, then in bands of 1 to 5 rows
        # (the last band shorter) on one and on two threads.
        expected = exact_average(self.slide.levels[0], 0, 0, 2.9, 2.9, 62, 80)
        whole = slide_render.render(self.slide, 0, 2.9, 2.9, 80, 62)
        self.assertLessEqual(numpy.abs(whole - expected).max(), self.TOLERANCE)
        for band_pixels, workers in ((100, 1), (100, 2), (2000, 2), (20, 2)):
            with self.subTest(band_pixels=band_pixels, workers=workers), \
                    mock.patch.object(slide_render, "BAND_PIXELS", band_pixels):
                banded = slide_render.render(self.slide, 0, 2.9, 2.9, 80, 62, workers)
                self.assertTrue(numpy.array_equal(banded, whole))

    def test_a_pyramidal_tiff_through_openslide_and_libvips(self):
        # A generated slide's level 1 as OpenSlide decodes it (JPEG tiles), averaged directly,
        # against its rendering at factor 6.1 (step 3.05 on level 1) read through OpenSlide, and
        # decoded by libvips from the level's TIFF page (the generic TIFF's fast path), in bands
        # of a few rows that share their edge rows; a page libvips cannot give falls back to
        # OpenSlide's reads.
        folder = tempfile.mkdtemp(prefix="halvo-render-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        path = os.path.join(folder, "slide.tif")
        generator = numpy.random.default_rng(11)
        write_vips_pyramid(zoom(generator.integers(0, 256, (150, 200, 3), dtype=numpy.uint8), 4),
                           path)
        handle = openslide.OpenSlide(path)
        self.addCleanup(handle.close)
        self.assertEqual(handle.level_downsamples[1], 2.0)
        self.assertEqual(slide_render.tiff_page(handle, path, 1), 1)
        self.assertIsNone(slide_render.tiff_page(self.slide, path, 1))
        width, height = handle.level_dimensions[1]
        level = numpy.asarray(handle.read_region((0, 0), 1, (width, height)))
        for step in (3.05, width / 131):  # the second reaches the level's last column
            rows, cols = int(height / step), int(width / step)
            expected = exact_average(level, 0, 0, step, step, rows, cols)
            renderings = {}
            with mock.patch.object(slide_render, "BAND_PIXELS", 20000):
                renderings["openslide"] = slide_render.render(handle, 1, step, step, cols, rows,
                                                              workers=2)
                renderings["libvips"] = slide_render.render_tiff_page(
                    path, 1, handle.level_dimensions[1], step, step, cols, rows)
                self.assertIsNotNone(renderings["libvips"])
                renderings["render's choice"] = slide_render.render(handle, 1, step, step, cols,
                                                                    rows, path=path)
                with mock.patch.object(slide_render, "tiff_page", return_value=7):
                    renderings["fallback"] = slide_render.render(handle, 1, step, step, cols,
                                                                 rows, path=path)
            for way, got in renderings.items():
                with self.subTest(step=step, way=way):
                    self.assertLessEqual(numpy.abs(got - expected).max(), self.TOLERANCE)
                    self.assertTrue(numpy.array_equal(got, renderings["openslide"]))


class StudyCheck(unittest.TestCase):
    """The check before running accepts slides in place of (or beside) the image folders,
    leaves the slides themselves to the slide rules, and refuses slides in cases."""

    def test_layouts_with_slides(self):
        import study_check

        cases = [
            # (files of the study, fatal message or None, findings)
            (["fix_slides/he.svs", "ihc_slides/cd3.svs"], None, []),
            (["fix_slides/he.svs", "ihc_slides/cd3.svs", "ihc_slides/notes.txt"], None, []),
            (["fix_data/he.png", "ihc_slides/cd3.svs"], None, []),
            (["fix_slides/he.svs", "ihc_data/cd3.png", "ihc_data/notes.txt"], None,
             ["stop  ihc_data/notes.txt"]),
            (["fix_slides/he.svs"], "ihc_data/ (or ihc_slides/) is missing", []),
            (["fix_slides/.DS_Store", "ihc_slides/cd3.svs"], "fix_slides is empty", []),
            (["patient_1/fix_slides/he.svs", "patient_1/ihc_slides/cd3.svs"],
             "case patient_1 holds slides, but a study of slides has no cases", []),
            # An MRXS slide's data folder is passed over; any other folder is named.
            (["fix_slides/he.svs", "ihc_slides/cd3.mrxs", "ihc_slides/cd3/Slidedat.ini"], None,
             []),
            (["fix_slides/he.svs", "ihc_slides/cd3/IM_0001.dcm", "ihc_slides/cd3/IM_0002.dcm",
              "ihc_slides/ki67.svs", "fix_slides/old/he.svs", "notes.txt"], None,
             ["omit  notes.txt", "omit  fix_slides/old", "omit  ihc_slides/cd3"]),
        ]
        for files, fatal, findings in cases:
            with self.subTest(files=files):
                study = tempfile.mkdtemp(prefix="halvo-slide-check-")
                self.addCleanup(shutil.rmtree, study, True)
                for name in files:
                    os.makedirs(os.path.join(study, os.path.dirname(name)), exist_ok=True)
                    with open(os.path.join(study, name), "wb") as out:
                        out.write(b"x")
                # The slides themselves are opened by the check (SlideStudies below).
                with mock.patch.object(study_check, "open_slide", return_value=None):
                    check = study_check.check_study(study)
                if fatal is None:
                    self.assertIsNone(check.fatal)
                    self.assertEqual([case for case, _, _ in check.runs], [""])
                else:
                    self.assertIn(fatal, check.fatal)
                self.assertEqual([finding.line().strip().split(":")[0]
                                  for finding in check.findings], findings)
                if "ihc_slides/cd3/IM_0001.dcm" in files:
                    self.assertIn("a folder of DICOM files (.dcm), not a slide",
                                  check.findings[-1].reason)


class SlideStudies(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="halvo-slides-")

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def folder(self, *parts):
        path = os.path.join(self.work, *parts)
        os.makedirs(path, exist_ok=True)
        return path

    def run_study(self, study, *extra):
        run = snakemake(self.work, study, *extra)
        self.assertEqual(run.returncode, 0, run.stderr.decode()[-4000:])
        return os.path.join(study, "results")

    def assert_translations(self, results, expected):
        """Each slide's level-0 translation lies within level0_error of the known one."""
        rows = {row["slide"]: row for row in read_offsets(results)}
        self.assertEqual(sorted(rows), sorted(expected))
        for slide, (row_shift, col_shift, um) in expected.items():
            row = rows[slide]
            error = float(row["level0_error"])
            self.assertLessEqual(abs(float(row["level0_row_shift"]) - row_shift), error, row)
            self.assertLessEqual(abs(float(row["level0_col_shift"]) - col_shift), error, row)
            if um is None:
                self.assertEqual((row["um_row_shift"], row["um_col_shift"]), ("", ""))
            else:
                self.assertAlmostEqual(float(row["um_row_shift"]),
                                       float(row["level0_row_shift"]) * um, places=2)
                self.assertAlmostEqual(float(row["um_col_shift"]),
                                       float(row["level0_col_shift"]) * um, places=2)
        return rows

    def test_pyramidal_and_aperio_slides_of_one_resolution(self):
        study = self.folder("study")
        shifts = {"ihc_slides/cd3.tif": (-37, 58), "ihc_slides/ki67.svs": (121, -66)}
        reference, marker = tissue(self.folder("tissue"))
        for slide, (dx, dy) in shifts.items():
            path = os.path.join(self.folder("study", "ihc_slides"), os.path.basename(slide))
            if slide.endswith(".svs"):
                write_aperio(moved(marker, dx, dy), path, "0.5")
            else:
                write_vips_pyramid(moved(marker, dx, dy), path)
        write_vips_pyramid(reference, os.path.join(self.folder("study", "fix_slides"), "he.tif"))
        self.assertEqual(openslide.OpenSlide.detect_format(path), "aperio")

        results = self.run_study(study)
        # Content at tissue point T lies at T + shift on the moved slide, at T on the reference.
        rows = self.assert_translations(
            results, {slide: (-dy, -dx, None) for slide, (dx, dy) in shifts.items()})
        for row in rows.values():
            self.assertEqual(row["reference_slide"], "fix_slides/he.tif")
            self.assertEqual(float(row["level0_error"]), TISSUE[0] / LONGEST_SIDE)

        # One common pixel size (the generic TIFF states none: the level bound), no user file
        # written over, every rendering within the tool's limit.
        for folder, image in (("fix_data", "he.tif.png"), ("ihc_data", "cd3.tif.png"),
                              ("ihc_data", "ki67.svs.png")):
            with Image.open(os.path.join(results, "slide_study", folder, image)) as picture:
                self.assertEqual((picture.size, picture.mode), ((500, 375), "RGB"))
            sidecar = slides.read_json(os.path.join(results, "slide_study", "levels", folder,
                                                    image[: -len(".png")] + ".json"))
            self.assertEqual((sidecar["downsample_x"], sidecar["downsample_y"]), (4.0, 4.0))
            self.assertEqual(sidecar["basis"], "level bound")
        self.assertEqual(sorted(os.listdir(study)), ["fix_slides", "ihc_slides", "results"])
        # The whole overlay and the region overlay of each slide, both linked from index.html;
        # the quality columns come before the slide columns.
        with open(os.path.join(results, "index.html"), encoding="utf-8") as page:
            index = page.read()
        for name in ("cd3.tif", "ki67.svs"):
            self.assertTrue(os.path.isfile(os.path.join(results, "overlays",
                                                        name + "_overlay.png")))
            with Image.open(os.path.join(results, "overlays", name + "_region.png")) as region:
                self.assertEqual(region.size, (REGION_SIDE, REGION_SIDE))
            self.assertIn('href="overlays/%s_region.png"' % name, index)
            self.assertIn('href="overlays/%s_overlay.png"' % name, index)
        with open(os.path.join(results, "offsets.tsv")) as table:
            columns = table.readline().rstrip("\n").split("\t")
        self.assertEqual(columns[-9:], ["correlation", "overlap", *slides.SLIDE_COLUMNS])
        for row in rows.values():
            self.assertGreater(float(row["correlation"]), 0.5, row)

    def test_slides_of_different_stated_resolutions(self):
        reference, marker = tissue(self.folder("tissue"))
        write_aperio(reference, os.path.join(self.folder("study", "fix_slides"), "he.svs"), "0.5")
        # The moved section scanned at twice the resolution: 4000 x 3000 pixels of 0.25 um.
        write_aperio(zoom(moved(marker, 45, -70), 2),
                     os.path.join(self.folder("study", "ihc_slides"), "cd3_40x.svs"), "0.25")
        results = self.run_study(os.path.join(self.work, "study"))
        # Moving level-0 point Y lies over reference point (Y + shift) / 2: shift = -2 * move.
        rows = self.assert_translations(results, {"ihc_slides/cd3_40x.svs": (140, -90, 0.25)})
        row = rows["ihc_slides/cd3_40x.svs"]
        self.assertEqual(float(row["level0_error"]), 8.0)
        # Both rendered at 2 um a pixel: the 0.5 um slide reduced 4 times, the 0.25 um one 8 times.
        for folder, image, factor in (("fix_data", "he.svs", 4.0),
                                      ("ihc_data", "cd3_40x.svs", 8.0)):
            sidecar = slides.read_json(os.path.join(results, "slide_study", "levels", folder,
                                                    image + ".json"))
            self.assertEqual((sidecar["basis"], sidecar["pixel_size_um"]),
                             ("stated resolution", 2.0))
            self.assertEqual((sidecar["width"], sidecar["height"]), (500, 375))
            self.assertEqual((sidecar["downsample_x"], sidecar["downsample_y"]), (factor, factor))

    def test_failures_name_their_cause(self):
        reference, _ = tissue(self.folder("tissue"))
        valid = os.path.join(self.work, "valid.tif")
        write_vips_pyramid(reference, valid)
        # An Aperio slide whose level of downsample 4, the one rendered here, is damaged.
        damaged = os.path.join(self.work, "damaged.svs")
        write_aperio(reference, damaged, "0.5")
        damage_tiles(damaged, 1)
        with open(damaged, "rb") as source:
            damaged_bytes = source.read()
        with open(valid, "rb") as source:
            valid_bytes = source.read()
        cases = [
            # (title, extra file, its bytes, config, expected in the workflow's errors)
            ("not a slide", "ihc_slides/broken.svs", b"not a slide at all", (),
             ["stop  ihc_slides/broken.svs: OpenSlide does not recognise it as a slide"]),
            ("a slide with damaged tiles", "ihc_slides/damaged.svs", damaged_bytes, (),
             ["stop  ihc_slides/damaged.svs: level 1 cannot be read: TIFFRGBAImageGet failed"]),
            ("an image of 5000 pixels beside the slides", "ihc_data/big.png", None, (),
             ["1 entry could not be aligned", "\n  ihc_data/big.png: The pipeline supports the "
              "image which width and height are less than 5000 pixels!"]),
            ("a rendering the tool would refuse", "ihc_slides/cd3.tif", valid_bytes,
             ("slide_longest_side=5000",),
             ["slide_longest_side=5000 is refused"]),
        ]
        for index, (title, extra, content, config, messages) in enumerate(cases):
            with self.subTest(title):
                study = self.folder("study%d" % index)
                os.makedirs(os.path.join(study, "fix_slides"))
                shutil.copyfile(valid, os.path.join(study, "fix_slides", "he.tif"))
                if extra is not None:
                    path = os.path.join(study, extra)
                    os.makedirs(os.path.dirname(path), exist_ok=True)
                    if content is None:
                        Image.new("RGB", (5000, 40), "white").save(path)
                    else:
                        with open(path, "wb") as out:
                            out.write(content)
                run = snakemake(self.work, study, *config)
                self.assertNotEqual(run.returncode, 0)
                stderr = run.stderr.decode()
                for message in messages:
                    self.assertIn(message, stderr)

    def test_every_unusable_slide_named_in_one_message_before_any_job(self):
        reference, _ = tissue(self.folder("tissue"))
        study = self.folder("study")
        write_vips_pyramid(reference, os.path.join(self.folder("study", "fix_slides"), "he.tif"))
        ihc = self.folder("study", "ihc_slides")
        write_vips_pyramid(reference, os.path.join(ihc, "cd3.tif"))
        with open(os.path.join(ihc, "notes.svs"), "w") as text:
            text.write("scanned on Monday\n")
        with open(os.path.join(ihc, "cd3.tif"), "rb") as source:
            whole = source.read()
        with open(os.path.join(ihc, "cut.tif"), "wb") as out:
            out.write(whole[: len(whole) // 2])
        write_aperio(reference, os.path.join(ihc, "ki67.svs"), "0.5")
        # A level the rendering would not read: the check reads every level.
        damage_tiles(os.path.join(ihc, "ki67.svs"), 2)
        expected = {"ihc_slides/notes.svs": "OpenSlide does not recognise it as a slide",
                    "ihc_slides/cut.tif": "OpenSlide does not recognise it as a slide",
                    "ihc_slides/ki67.svs": "level 2 cannot be read"}
        for config in ((), ("check=warn",)):
            with self.subTest(config=config):
                run = snakemake(self.work, study, *config)
                self.assertEqual(run.returncode, 1)
                stderr = run.stderr.decode()
                self.assertTrue(stderr.startswith("halvo workflow: study %s holds 3 slides that "
                                                  "OpenSlide cannot use;" % study), stderr)
                self.assertEqual(stderr.count("halvo workflow:"), 1, stderr)
                named = {line.split()[1].rstrip(":"): line.split(": ", 1)[1]
                         for line in stderr.splitlines()[1:] if line.startswith("  stop  ")}
                self.assertEqual(sorted(named), sorted(expected))
                for slide, reason in expected.items():
                    self.assertTrue(named[slide].startswith(reason), named[slide])
                self.assertNotIn("rule ", stderr + run.stdout.decode())
                self.assertFalse(os.path.exists(os.path.join(study, "results")))


if __name__ == "__main__":
    main()
