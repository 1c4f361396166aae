"""Slide studies: slides rendered at one pixel size, aligned, and offsets carried to level 0.

The slides are generated here from one tissue image (halvo_make_example) with known level-0
shifts: pyramidal tiled TIFFs written by libvips and Aperio SVS files written with tifffile.

Run by ctest with the paths of the built programs:
  test_slides.py --tool BIN --overlay BIN --make-example BIN
"""

import csv
import html.parser
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

WORKFLOW = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, WORKFLOW)
import test_programs  # noqa: E402

try:
    import numpy
    import openslide
    import tifffile
    from PIL import Image
except ImportError:
    # Debian's python3-openslide, python3-numpy and python3-tifffile, seen by the snakemake
    # command's Python.
    test_programs.run_under_system_python(__file__)
    raise

from halvo_workflow.slides import render as slide_render  # noqa: E402
from halvo_workflow.slides import regions  # noqa: E402
from halvo_workflow import programs, slides  # noqa: E402
from halvo_workflow.study import turns  # noqa: E402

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


def write_vips_pyramid(rgb, path, pixels_per_mm=None):
    """A generic pyramidal tiled TIFF (JPEG tiles, levels halving), as libvips writes it: with
    resolution tags of `pixels_per_mm`, or of libvips's own default (72 dpi for an image without
    a resolution, as this PNG is) when None."""
    source = path + ".source.png"
    Image.fromarray(rgb).save(source, compress_level=1)
    resolution = [] if pixels_per_mm is None else ["--xres", str(pixels_per_mm),
                                                   "--yres", str(pixels_per_mm)]
    subprocess.run(["vips", "tiffsave", source, path, "--tile", "--pyramid", "--compression",
                    "jpeg", "--Q", "90", "--tile-width", "256", "--tile-height", "256",
                    *resolution], check=True)
    os.unlink(source)


def write_aperio(rgb, path, mpp, factor=4, tile=256):
    """An Aperio SVS: tiled levels at downsamples 1, `factor`, `factor` squared..., the
    ImageDescription of Aperio's scanners with the resolution in `|MPP = ...`. (OpenSlide misreads
    a level narrower than its `tile`: small slides take small tiles.)"""
    height, width = rgb.shape[:2]
    levels = [rgb]
    while min(levels[-1].shape[:2]) >= factor * 64:
        previous = levels[-1]
        h, w = previous.shape[0] // factor * factor, previous.shape[1] // factor * factor
        levels.append(previous[:h, :w].reshape(h // factor, factor, w // factor, factor, 3)
                      .mean(axis=(1, 3)).round().astype(numpy.uint8))
    description = ("Aperio Image Library v12.0.15\r\n%dx%d [0,0 %dx%d] (%dx%d) RAW|AppMag = 20"
                   "|MPP = %s" % (width, height, width, height, tile, tile, mpp))
    with tifffile.TiffWriter(path) as tiff:
        for index, level in enumerate(levels):
            tiff.write(level, tile=(tile, tile), photometric="rgb", compression="zlib",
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


def aligned_offset(test, path, expected_rgb, reach=10):
    """An aligned slide written by the workflow, opened with OpenSlide (every level read) and
    matched against the picture it should show over the reference's frame (`expected_rgb`):
    ((dx, dy), mean difference) of the best shift of its centre within `reach` pixels."""
    height, width = expected_rgb.shape[:2]
    with openslide.OpenSlide(path) as slide:
        test.assertEqual(slide.dimensions, (width, height))
        test.assertGreater(slide.level_count, 1)
        for level in range(slide.level_count):
            w, h = slide.level_dimensions[level]
            corner = slide.read_region((0, 0), level, (min(w, 64), min(h, 64)))
            test.assertEqual(corner.size, (min(w, 64), min(h, 64)))
        aligned = numpy.asarray(slide.read_region((0, 0), 0, (width, height)).convert("RGB"),
                                dtype=numpy.float32).mean(axis=2)
    gray = expected_rgb.astype(numpy.float32).mean(axis=2)
    size = min(600, height - 2 * reach, width - 2 * reach)
    top, left = height // 2 - size // 2, width // 2 - size // 2
    centre = gray[top:top + size, left:left + size]
    scores = {}
    for oy in range(-reach, reach + 1):
        for ox in range(-reach, reach + 1):
            crop = aligned[top + oy:top + oy + size, left + ox:left + ox + size]
            scores[(ox, oy)] = float(numpy.abs(crop - centre).mean())
    return min(scores.items(), key=lambda item: item[1])


def read_offsets(results):
    with open(os.path.join(results, "offsets.tsv"), newline="") as table:
        return list(csv.DictReader(table, delimiter="\t"))


class PageTable(html.parser.HTMLParser):
    """The text of index.html's entry table, cell by cell, keyed by its entry (the first code
    cell), and every link of the page."""

    def __init__(self, text):
        super().__init__()
        self.rows, self.links, self.row, self.cell, self.header = [], [], None, None, []
        self.feed(text)
        self.entries = {}
        entry_column = self.header.index("entry")
        for row in self.rows:
            self.entries[row[entry_column]] = dict(zip(self.header, row))

    def handle_starttag(self, tag, attrs):
        if tag == "a":
            self.links.append(dict(attrs)["href"])
        elif tag == "tr":
            self.row = []
        elif tag in ("td", "th") and self.row is not None:
            self.cell = []

    def handle_endtag(self, tag):
        if tag in ("td", "th") and self.cell is not None:
            self.row.append(" ".join(" ".join(self.cell).split()))
            self.cell = None
        elif tag == "tr" and self.row is not None:
            if self.row and not self.header:
                self.header = [cell.split(" slides:")[0] for cell in self.row]
            elif self.row:
                self.rows.append(self.row)
            self.row = None

    def handle_data(self, data):
        if self.cell is not None:
            self.cell.append(data)


def read_page(results):
    with open(os.path.join(results, "index.html"), encoding="utf-8") as page:
        text = page.read()
    return text, PageTable(text)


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
            ("stated by one slide only: the other assumed to share its pixel size",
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

    def test_bases_of_the_pixel_sizes(self):
        """Read sizes render physically; a slide without one takes the first read reference
        slide's (else the first read slide's), is named in one note, and gets no microns."""
        cases = [
            # (slides as (name, microns per pixel, basis), expected basis and factor per slide)
            ("every size read",
             [("fix_slides/a", 0.5, slides.STATED), ("ihc_slides/b", 0.25, slides.TIFF_TAGS)],
             [(slides.STATED, 4.0), (slides.TIFF_TAGS, 8.0)]),
            ("the first reference slide whose size is read, before any other slide",
             [("ihc_slides/z", 0.5, slides.STATED), ("fix_slides/a", None, None),
              ("fix_slides/b", 0.25, slides.TIFF_TAGS), ("fix_slides/c", 0.5, slides.STATED),
              ("ihc_slides/d", None, None)],
             [(slides.STATED, 4.0), ("assumed: as fix_slides/b", 8.0), (slides.TIFF_TAGS, 8.0),
              (slides.STATED, 4.0), ("assumed: as fix_slides/b", 8.0)]),
            ("no reference slide read: the first read slide",
             [("fix_slides/a", None, None), ("ihc_slides/b", 0.5, slides.STATED),
              ("ihc_slides/c", 0.25, slides.TIFF_TAGS)],
             [("assumed: as ihc_slides/b", 4.0), (slides.STATED, 4.0), (slides.TIFF_TAGS, 8.0)]),
            ("nothing read: the level bound",
             [("fix_slides/a", None, None), ("ihc_slides/b", None, None)],
             [(slides.LEVEL_BOUND, 4.0), (slides.LEVEL_BOUND, 4.0)]),
        ]
        for title, given, expected in cases:
            with self.subTest(title):
                # The same 1000 x 750 um section at each slide's resolution (0.5 um if unknown).
                headers = [dict(self.header(name, round(1000 / (mpp or 0.5)),
                                            round(750 / (mpp or 0.5)), mpp),
                                pixel_size_basis=basis) for name, mpp, basis in given]
                plans = slides.plan_study(headers, 500)
                self.assertEqual([(p["pixel_size_basis"], p["downsample_x"]) for p in plans],
                                 expected)
                self.assertEqual(max(p["width"] for p in plans), 500)
                notes = slides.plan_notes(plans)
                assumed = [p for p in plans if p["assumed_from"]]
                if title.startswith("nothing"):
                    self.assertEqual(len(notes), 1)
                    self.assertIn("level bound", notes[0])
                else:
                    self.assertEqual(len(notes), len(assumed))
                    for note, plan in zip(notes, assumed):
                        self.assertTrue(note.startswith("slide %s states no usable pixel size"
                                                        % plan["slide"]), note)
                        self.assertIn("pixel size of %s" % plan["assumed_from"], note)
                # Microns only between two slides whose sizes are read.
                for reference in plans:
                    for moving in plans:
                        values = slides.level0_translation(reference, moving, 3, -2)
                        read = not (reference["assumed_from"] or moving["assumed_from"]
                                    or reference["pixel_size_um"] is None)
                        self.assertEqual(values["um_row_shift"] is not None, read,
                                         (reference["slide"], moving["slide"]))
                        self.assertEqual(values["level0_row_shift"], 3 * moving["downsample_y"])

    def test_plausible_pixel_sizes_from_tiff_tags(self):
        inch, centimetre, none = 2, 3, 1
        cases = [
            # (XResolution, YResolution, ResolutionUnit, microns per pixel or None)
            ((40000, 1), (40000, 1), centimetre, (0.25, 0.25)),  # libvips --xres 4000 (per mm)
            ((20000, 1), (10000, 1), centimetre, (0.5, 1.0)),  # a different size on each axis
            (50800, 50800, inch, (0.5, 0.5)),
            ((101600, 2), (101600, 2), inch, (0.5, 0.5)),  # a rational
            ((5080, 1), (5080, 1), inch, (5.0, 5.0)),  # an overview objective's scan
            ((10, 1), (10, 1), centimetre, None),  # libvips's 1 pixel per mm: 1000 um
            ((7429161, 262144), (7429161, 262144), centimetre, None),  # libvips's 72 dpi
            ((72, 1), (72, 1), inch, None),
            ((96, 1), (96, 1), inch, None),
            ((300, 1), (300, 1), inch, None),
            ((1200, 1), (1200, 1), inch, None),  # 21.2 um: a document scanner's
            ((1, 1), (1, 1), inch, None),
            ((1, 1), (1, 1), centimetre, None),
            ((40000, 1), (40000, 1), none, None),  # no unit: an aspect ratio only
            ((40000, 1), (10, 1), centimetre, None),  # one axis implausible
            ((0, 1), (0, 1), centimetre, None),
            ((40000, 0), (40000, 0), centimetre, None),
            ((1000000000, 1), (1000000000, 1), centimetre, None),  # 0.00001 um
        ]
        for x, y, unit, expected in cases:
            with self.subTest(x=x, y=y, unit=unit):
                got = slides.pixel_size_from_tags(x, y, unit)
                if expected is None:
                    self.assertIsNone(got)
                else:
                    self.assertEqual([round(value, 6) for value in got], list(expected))

    def test_longest_side_below_the_tools_limit(self):
        # The limit is the tool's own, as its record states it.
        limit = programs.tool_rules(PROGRAMS["tool"])["size_limit"]
        self.assertEqual(limit, 5000)
        self.assertEqual(slides.longest_side({}, limit), 4000)
        self.assertEqual(slides.longest_side({"slide_longest_side": "4999"}, limit), 4999)
        for value in ("5000", "12000", "0", "big"):
            with self.subTest(value), self.assertRaises(slides.SlideError) as raised:
                slides.longest_side({"slide_longest_side": value}, limit)
            self.assertIn("slide_longest_side", str(raised.exception))
        # A tool that cannot say leaves the refusal of a rendering to the tool itself.
        self.assertIsNone(programs.tool_rules("/nonexistent/halvo_alignment"))
        self.assertEqual(slides.longest_side({"slide_longest_side": "6000"}, None), 6000)

    def test_area_average_weights_partial_pixels(self):
        values = numpy.arange(10, dtype=numpy.float32).reshape(10, 1, 1)
        averaged = slide_render.average_block(values, 0.5, 0.0, 2.5, 1.0, numpy.empty(
            (3, 1, 1), dtype=numpy.float32)).ravel()
        # [0.5, 3): 0.5 * 0 + 1 + 2 over 2.5; [3, 5.5): 3 + 4 + 0.5 * 5; [5.5, 8): 0.5 * 5 + 6 + 7
        self.assertTrue(numpy.allclose(averaged, [3 / 2.5, 9.5 / 2.5, 15.5 / 2.5]))


class StudyPage(unittest.TestCase):
    """index.html's links and its note on the pixel sizes, from the page's own inputs."""

    def test_links_per_case_relative_to_the_page(self):
        from halvo_workflow.pages import index as study_index

        studies = [{"case": case, "results": case + "/", "rows": [], "median": None}
                   for case in ("patient_1", "patient #2")]
        page = PageTable(study_index.render("Study s", studies))
        self.assertEqual(page.links, ["%s/%s" % (case, name) for case in
                                      ("patient_1", "patient%20%232")
                                      for name in ("offsets.tsv", "offsets/offsets.html",
                                                   "transforms.json", "console.log")])
        page = PageTable(study_index.render(
            "Study s", [{"case": "", "results": "", "rows": [], "median": None}]))
        self.assertEqual(page.links, ["offsets.tsv", "offsets/offsets.html", "transforms.json",
                                      "console.log"])

    def test_level_bound_said_near_the_top(self):
        from halvo_workflow.pages import slide_page

        plans = slides.plan_study([Planning.header("fix_slides/he.tif", 2000, 1500),
                                   Planning.header("ihc_slides/cd3.tif", 1800, 1500)], 500)
        top = "\n".join(slide_page.summary({"plans": plans, "notes": slides.plan_notes(plans)}))
        self.assertIn("Pixel sizes guessed", top)
        self.assertIn("no slide states its pixel size", top)
        self.assertIn("the level bound: every slide reduced by 4", top)
        for slide in ("fix_slides/he.tif", "ihc_slides/cd3.tif"):
            self.assertIn("<code>%s</code>: not known (level bound)" % slide, top)


class FilesThatAreNoSlides(unittest.TestCase):
    """A file in fix_slides/ or ihc_slides/ that OpenSlide does not take as a slide is named for
    what it is, with where it belongs or what to do: an image that is no pyramid, a copy cut
    short."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="halvo-no-slides-")
        self.addCleanup(shutil.rmtree, self.work, True)

    def test_what_each_file_is(self):
        rgb = numpy.random.default_rng(3).integers(0, 256, (900, 1200, 3), dtype=numpy.uint8)
        aperio = os.path.join(self.work, "whole.svs")
        write_aperio(numpy.tile(rgb, (2, 2, 1)), aperio, "0.5")
        pyramid = os.path.join(self.work, "whole.tif")
        write_vips_pyramid(rgb, pyramid)

        def plain(path, size=(1200, 900), image_format="TIFF"):
            Image.fromarray(rgb).resize(size).save(path, image_format)

        def strips(path):
            with tifffile.TiffWriter(path) as tiff:
                for factor in (1, 2, 4):
                    tiff.write(rgb[::factor, ::factor], photometric="rgb")

        def cut(source, keep):
            def write(path):
                with open(source, "rb") as whole:
                    data = whole.read()
                with open(path, "wb") as out:
                    out.write(data[:int(len(data) * keep)])
            return write

        def text(path):
            with open(path, "w") as out:
                out.write("scanned on Monday\n")

        into = "not a slide (no pyramid): put it in ihc_data/ to align it as an image"
        cases = [
            # (file, how it is written, what it is said to be)
            ("ihc_slides/cut.tif", plain, "a plain TIFF image of 1200 x 900 pixels, " + into),
            ("fix_slides/he.tiff", plain, "a plain TIFF image of 1200 x 900 pixels, not a slide "
                                          "(no pyramid): put it in fix_data/ to align it as an "
                                          "image"),
            ("ihc_slides/scan.svs", plain, "a plain TIFF image of 1200 x 900 pixels, not a slide "
                                           "(no pyramid): put it in ihc_data/ as scan.tif to "
                                           "align it as an image"),
            ("ihc_slides/wide.tif", lambda path: plain(path, (5000, 40)),
             "a plain TIFF image of 5000 x 40 pixels, not a slide (no pyramid): make it a tiled "
             "pyramid to use it as a slide (vips tiffsave IN OUT.tif --tile --pyramid); as an "
             "image it is too large for halvo_alignment (5000 pixels or more on a side)"),
            ("ihc_slides/levels.tif", strips,
             "a TIFF of 3 pages stored in strips, not tiles (the first 1200 x 900 pixels), which "
             "OpenSlide does not read as a slide: put it in ihc_data/ to align it as an image"),
            ("ihc_slides/photo.svs", lambda path: plain(path, (640, 480), "PNG"),
             "a PNG image of 640 x 480 pixels, not a slide: put it in ihc_data/ as photo.png to "
             "align it as an image"),
            ("ihc_slides/notes.svs", text, "OpenSlide does not recognise it as a slide"),
            # Cut inside its last tiles (OpenSlide recognises it and fails), inside its level 0,
            # and before the pages of a file that writes them last (libvips).
            ("ihc_slides/tail.svs", cut(aperio, 0.99), "an Aperio SVS file that is cut short "
                                                        "(%s bytes, its pages point past the "
                                                        "end): copy it again"),
            ("ihc_slides/half.svs", cut(aperio, 0.5), "an Aperio SVS file that is cut short "
                                                       "(%s bytes, its pages point past the "
                                                       "end): copy it again"),
            ("ihc_slides/half.tif", cut(pyramid, 0.5), "a TIFF file that is cut short (%s bytes, "
                                                        "its pages point past the end): copy it "
                                                        "again"),
        ]
        for name, write, expected in cases:
            with self.subTest(name):
                path = os.path.join(self.work, name)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                write(path)
                if "%s" in expected:
                    expected %= "{:,}".format(os.path.getsize(path))
                with self.assertRaises(slides.NotASlide) as raised:
                    slides.open_slide(path, name).close()
                self.assertEqual(str(raised.exception), "slide %s cannot be used: %s"
                                 % (name, expected))
        # One tiled page is a slide of one level, as OpenSlide reads it.
        path = os.path.join(self.work, "ihc_slides", "tiled.tif")
        tifffile.imwrite(path, rgb, tile=(256, 256), photometric="rgb")
        with slides.open_slide(path) as handle:
            self.assertEqual((handle.level_count, handle.dimensions), (1, (1200, 900)))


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
                # Without the vips command (libvips-tools is only recommended): OpenSlide's.
                with mock.patch.dict(os.environ, {"PATH": folder}):
                    renderings["no vips"] = slide_render.render(handle, 1, step, step, cols,
                                                                rows, path=path)
            for way, got in renderings.items():
                with self.subTest(step=step, way=way):
                    self.assertLessEqual(numpy.abs(got - expected).max(), self.TOLERANCE)
                    self.assertTrue(numpy.array_equal(got, renderings["openslide"]))


class TurnedRegions(unittest.TestCase):
    """A slide aligned turned gets its full-resolution region read from the slide under the
    level-0 rigid transform of its turn, so that the reference's region and the moving slide's lie
    on each other where the transform says.

    The reference slide is gray tissue of random texture on glass, with three dark dots on plain
    patches. Each moving slide is made from it through the transform itself (each of its level-0
    pixels shows the reference pixel onto which the transform carries its centre), plain glass
    where that is off the reference, and it is smaller than the region, so that the region also
    shows where the turned slide ends."""

    GLASS, TISSUE, DOT = 238, 150, 30
    REFERENCE_SIZE = (720, 960)  # level-0 rows, cols at 0.5 um a pixel
    TISSUE_BOX = (176, 544, 240, 720)  # rows, then cols: whole blocks of 16
    DOT_SIDE = 8
    DOT_CENTRES = ((244, 394), (324, 584), (474, 544))  # asymmetric: a mirror or a turn shows
    PATCH = 20  # plain tissue this far around each dot's centre
    MOVING_UM = (180.0, 280.0)  # the moving slides' extent, rows by cols, in microns
    SIDE = 400
    RENDERED_SIDE = 240  # 2 um a rendered pixel: a factor of 4 on the reference

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="halvo-turned-regions-")
        cls.study = os.path.join(cls.work, "study")
        for folder in ("fix_slides", "ihc_slides"):
            os.makedirs(os.path.join(cls.study, folder))
        generator = numpy.random.default_rng(5)
        gray = numpy.full(cls.REFERENCE_SIZE, cls.GLASS, dtype=numpy.uint8)
        top, bottom, left, right = cls.TISSUE_BOX
        gray[top:bottom, left:right] = numpy.repeat(numpy.repeat(generator.integers(
            110, 191, ((bottom - top) // 16, (right - left) // 16)), 16, axis=0), 16, axis=1)
        half = cls.DOT_SIDE // 2
        for row, col in cls.DOT_CENTRES:
            gray[row - cls.PATCH:row + cls.PATCH, col - cls.PATCH:col + cls.PATCH] = cls.TISSUE
            gray[row - half:row + half, col - half:col + half] = cls.DOT
        cls.reference_gray = gray
        write_aperio(numpy.repeat(gray[:, :, None], 3, axis=2),
                     os.path.join(cls.study, "fix_slides", "he.svs"), "0.5", tile=64)
        cls.reference_description = cls.description("fix_slides/he.svs", cls.REFERENCE_SIZE,
                                                     0.5, 4)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    @staticmethod
    def description(slide, size, mpp, factor):
        """What describe_slide reads from the generated slide (held against it in `moving`)."""
        downsamples, rows, cols = [1.0], size[0], size[1]
        while min(rows, cols) >= factor * 64:
            rows, cols = rows // factor, cols // factor
            downsamples.append(size[1] / cols)
        return {"slide": slide, "level0_width": size[1], "level0_height": size[0],
                "mpp_x": mpp, "mpp_y": mpp, "pixel_size_basis": slides.STATED,
                "level_downsamples": downsamples, "reading_notes": []}

    def moving(self, name, choice, mpp, factor, target):
        """A moving slide ihc_slides/NAME of `mpp` microns a pixel, levels `factor` apart, whose
        turn `choice` and the rendered shifts (solved here) carry its centre near the reference's
        level-0 point `target`. Returns (reference plan, moving plan, row_shift, col_shift)."""

        size = tuple(int(round(um / mpp)) for um in self.MOVING_UM)
        slide = "ihc_slides/" + name
        reference, moving = slides.plan_study(
            [self.reference_description, self.description(slide, size, mpp, factor)],
            self.RENDERED_SIDE)
        # The shifts that carry the moving slide's centre onto the target, in rendered pixels.
        k = (reference["downsample_y"] / moving["downsample_y"],
             reference["downsample_x"] / moving["downsample_x"])
        unshifted = turns.level0_rigid(choice, moving, 0, 0)
        lands = turns.map_level0(unshifted[:2], choice, unshifted)
        row_shift = int(round((target[0] / k[0] - lands[0]) / moving["downsample_y"]))
        col_shift = int(round((target[1] / k[1] - lands[1]) / moving["downsample_x"]))
        rigid = turns.level0_rigid(choice, moving, row_shift, col_shift)
        rows, cols = numpy.mgrid[0:size[0], 0:size[1]] + 0.5
        over_row, over_col = turns.map_level0((rows, cols), choice, rigid)
        over_row = numpy.floor(over_row * k[0]).astype(int)
        over_col = numpy.floor(over_col * k[1]).astype(int)
        on = (over_row >= 0) & (over_row < self.REFERENCE_SIZE[0]) & (over_col >= 0) & \
            (over_col < self.REFERENCE_SIZE[1])
        gray = numpy.full(size, self.GLASS, dtype=numpy.uint8)
        gray[on] = self.reference_gray[over_row[on], over_col[on]]
        path = os.path.join(self.study, slide)
        write_aperio(numpy.repeat(gray[:, :, None], 3, axis=2), path, repr(mpp), factor, 64)
        self.assertEqual(slides.describe_slide(self.study, slide),
                         self.description(slide, size, mpp, factor))
        return reference, moving, row_shift, col_shift

    def outline_distance(self, reference, moving, choice, row_shift, col_shift, top, left):
        """Per pixel of the region: how far its centre lies inside the moving slide's outline as
        the transform lays it on the reference (negative: outside), in reference pixels."""

        rigid = turns.level0_rigid(choice, moving, row_shift, col_shift)
        k = (reference["downsample_y"] / moving["downsample_y"],
             reference["downsample_x"] / moving["downsample_x"])
        height, width = moving["level0_height"], moving["level0_width"]
        corners = [numpy.array(turns.map_level0(corner, choice, rigid)) * k
                   for corner in ((0, 0), (0, width), (height, width), (height, 0))]
        rows, cols = numpy.mgrid[0:self.SIDE, 0:self.SIDE] + 0.5
        rows, cols = rows + top, cols + left
        middle = sum(corners) / 4
        distance = numpy.full(rows.shape, numpy.inf)
        for start, end in zip(corners, corners[1:] + corners[:1]):
            edge = end - start
            length = numpy.hypot(*edge)

            def across(row, col):
                return (edge[0] * (col - start[1]) - edge[1] * (row - start[0])) / length

            sign = numpy.sign(across(*middle))
            distance = numpy.minimum(distance, sign * across(rows, cols))
        return distance

    def assert_dots(self, gray, top, left, title):
        """Each dot of the reference lies in the region picture `gray` at its level-0 place less
        the region's corner: its whole darkness within a window there, centred within a third of
        a pixel."""
        area = self.DOT_SIDE ** 2
        for row, col in self.DOT_CENTRES:
            expected = (row - top, col - left)
            window = 12
            r0, c0 = expected[0] - window, expected[1] - window
            part = gray[r0:r0 + 2 * window, c0:c0 + 2 * window].astype(numpy.float64)
            weight = numpy.clip((self.TISSUE - part) / (self.TISSUE - self.DOT), 0, 1)
            rows, cols = numpy.mgrid[0:2 * window, 0:2 * window] + 0.5
            with self.subTest(title, dot=(row, col)):
                self.assertGreater(weight.sum(), 0.8 * area)
                self.assertLess(weight.sum(), 1.2 * area)
                found = ((weight * rows).sum() / weight.sum() + r0,
                         (weight * cols).sum() / weight.sum() + c0)
                self.assertLessEqual(numpy.hypot(found[0] - expected[0],
                                                 found[1] - expected[1]), 0.35, found)

    def test_the_moving_slide_is_read_under_the_rigid_transform(self):
        folder = os.path.join(self.work, "regions")
        os.makedirs(folder)
        reference_image = os.path.join(folder, "he.png")
        target = (373, 459)  # near the tissue's centre, not on it
        cases = [
            # (title, turn, moving slide's microns a pixel, its levels' factor, level read)
            ("turned 7 degrees, one pixel size", {"angle": 7.0, "mirror": False}, 0.5, 4, 0),
            ("mirrored, then 95 degrees: width and height swap",
             {"angle": 95.0, "mirror": True}, 0.5, 4, 0),
            ("turned -173 degrees, scanned twice as fine: its level 1",
             {"angle": -173.0, "mirror": False}, 0.25, 2, 1),
            ("mirrored, then -12 degrees, scanned 1.5 times as fine: level 0 averaged",
             {"angle": -12.0, "mirror": True}, 1 / 3.0, 4, 0),
        ]
        for number, (title, choice, mpp, factor, level) in enumerate(cases):
            reference, moving, row_shift, col_shift = self.moving(
                "m%d.svs" % number, choice, mpp, factor, target)
            if number == 0:
                slides.render_slide(self.study, reference, reference_image,
                                    os.path.join(folder, "he.json"))
            pictures = [os.path.join(folder, "%d_%s.png" % (number, which))
                        for which in ("reference", "moving")]
            with mock.patch.object(slide_render, "resample", wraps=slide_render.resample) \
                    as resample:
                square = slides.render_region(self.study, reference, moving, row_shift,
                                              col_shift, reference_image, self.SIDE, *pictures,
                                              choice=choice)
            grays = []
            for picture in pictures:
                with Image.open(picture) as opened:
                    self.assertEqual(opened.size, (self.SIDE, self.SIDE))
                    rgb = numpy.asarray(opened.convert("RGB"))
                    self.assertTrue((rgb == rgb[:, :, :1]).all())  # gray stays gray
                    grays.append(rgb[:, :, 0])
            top, left = square["top"], square["left"]
            self.assert_dots(grays[0], top, left, title + ": reference")
            self.assert_dots(grays[1], top, left, title + ": moving")
            distance = self.outline_distance(reference, moving, choice, row_shift, col_shift,
                                             top, left)
            inside, outside = distance > 2, distance < -2
            with self.subTest(title):
                # The region leaves the turned slide: white there, never on the slide (glass is
                # not white); on it, the turned slide's picture is the reference's.
                self.assertGreater(outside.sum(), 1000)
                self.assertTrue((grays[1][outside] == 255).all())
                self.assertTrue((grays[1][inside] < 255).all())
                difference = numpy.abs(grays[1].astype(int) - grays[0])[distance > 3]
                self.assertLess(difference.mean(), 2.0)
                # The level whose pixels match the reference's; each read is smaller than the
                # region (the first is the reference's).
                reads = resample.call_args_list[1:]
                self.assertEqual({call.args[1] for call in reads}, {level})
                for call in reads:
                    self.assertLessEqual(call.args[6] * call.args[7], self.SIDE ** 2)

    def test_regions_drawn_for_turned_and_unturned_entries(self):
        # The kept turns name the study's entries: a turned one's region overlay shows both
        # slides' dots in one place (the moving slide's gray is the overlay's red, the
        # reference's its green) and red at white where the turned slide ends; an entry whose kept
        # turn is none gets the translation's region overlay, byte for byte.
        slide_study = os.path.join(self.work, "slide_study")
        target = (373, 459)
        lines, turned, plans = [], {}, {}
        for name, choice in (("turned.svs", {"angle": 7.0, "mirror": False}),
                             ("moved.svs", {"angle": 0, "mirror": False})):
            reference, moving, row_shift, col_shift = self.moving(name, choice, 0.5, 4, target)
            path = "ihc_data/%s.png" % name
            os.makedirs(os.path.dirname(slides.sidecar(slide_study, path)), exist_ok=True)
            slides.write_json(slides.sidecar(slide_study, path), moving)
            lines.append({"reference": "fix_data/he.svs.png", "entry": path, "stem": name,
                          "output": name + "_new.png", "row_shift": row_shift,
                          "col_shift": col_shift})
            turned[path] = dict(choice, entry=path, run_path=path)
            plans[name] = (moving, row_shift, col_shift)
        reference_path = "fix_data/he.svs.png"
        for make in (slides.rendering, slides.sidecar):
            os.makedirs(os.path.dirname(make(slide_study, reference_path)), exist_ok=True)
        slides.render_slide(self.study, reference, slides.rendering(slide_study, reference_path),
                            slides.sidecar(slide_study, reference_path))
        slide_paths = {reference_path, *turned}
        drawn = {}
        for kept in (turned, None):
            out = os.path.join(self.work, "overlays_%s" % bool(kept))
            os.makedirs(out)
            copies = [dict(line) for line in lines]
            slides.draw_regions(copies, out, PROGRAMS["overlay"], self.study, slide_study,
                                slide_paths, self.SIDE, turned=kept)
            self.assertEqual([line["region"] for line in copies],
                             ["turned.svs_region.png", "moved.svs_region.png"])
            drawn[bool(kept)] = out
        top, left, _ = regions.region_square(
            reference, slides.rendering(slide_study, reference_path), self.SIDE)
        with Image.open(os.path.join(drawn[True], "turned.svs_region.png")) as opened:
            overlay = numpy.asarray(opened.convert("RGB"))
        self.assertEqual(overlay.shape, (self.SIDE, self.SIDE, 3))
        self.assert_dots(overlay[:, :, 1], top, left, "reference, green")
        self.assert_dots(overlay[:, :, 0], top, left, "turned slide, red")
        moving, row_shift, col_shift = plans["turned.svs"]
        outside = self.outline_distance(reference, moving, turned["ihc_data/turned.svs.png"],
                                        row_shift, col_shift, top, left) < -2
        self.assertGreater(outside.sum(), 1000)
        self.assertTrue((overlay[:, :, 0][outside] == 255).all())
        with open(os.path.join(drawn[True], "moved.svs_region.png"), "rb") as kept, \
                open(os.path.join(drawn[False], "moved.svs_region.png"), "rb") as none:
            self.assertEqual(kept.read(), none.read())


class StudyCheck(unittest.TestCase):
    """The check before running accepts slides in place of (or beside) the image folders,
    leaves the slides themselves to the slide rules, and refuses slides in cases."""

    def test_layouts_with_slides(self):
        from halvo_workflow.study import check as study_check

        cases = [
            # (files of the study, fatal message or None, findings)
            (["fix_slides/he.svs", "ihc_slides/cd3.svs"], None, []),
            (["fix_slides/he.svs", "ihc_slides/cd3.svs", "ihc_slides/notes.txt"], None, []),
            (["fix_data/he.png", "ihc_slides/cd3.svs"], None, []),
            (["fix_slides/he.svs", "ihc_data/cd3.png", "ihc_data/notes.txt"], None,
             ["stop  ihc_data/notes.txt"]),
            (["fix_slides/he.svs"], "ihc_data/ (or ihc_slides/) is missing", []),
            (["fix_slides/.DS_Store", "ihc_slides/cd3.svs"], "fix_slides/ is empty", []),
            (["patient_1/fix_slides/he.svs", "patient_1/ihc_slides/cd3.svs"],
             "case patient_1 holds slides, but a study of slides has no cases", []),
            # An MRXS slide's data folder is passed over, a folder of .dcm files is a (DICOM)
            # slide; any other folder is named.
            (["fix_slides/he.svs", "ihc_slides/cd3.mrxs", "ihc_slides/cd3/Slidedat.ini"], None,
             []),
            (["fix_slides/he.svs", "ihc_slides/cd3/IM_0001.dcm", "ihc_slides/cd3/IM_0002.dcm",
              "ihc_slides/ki67.svs", "fix_slides/old/he.svs", "notes.txt"], None,
             ["omit  notes.txt", "omit  fix_slides/old"]),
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
                with mock.patch.object(study_check, "slide_problem", return_value=None):
                    check = study_check.check_study(study)
                if fatal is None:
                    self.assertIsNone(check.fatal)
                    self.assertEqual([case for case, _, _ in check.runs], [""])
                else:
                    self.assertIn(fatal, check.fatal)
                self.assertEqual([finding.line().strip().split(":")[0]
                                  for finding in check.findings], findings)


    def test_messages_name_the_folders_the_study_has(self):
        """In a slide study the check names its slide folders where they stand in for fix_data/
        and ihc_data/, and counts in words that agree with the count."""
        from halvo_workflow.study import check as study_check

        def message(files, unusable=()):
            study = tempfile.mkdtemp(prefix="halvo-slide-words-")
            self.addCleanup(shutil.rmtree, study, True)
            for name in files:
                os.makedirs(os.path.join(study, os.path.dirname(name)), exist_ok=True)
                if not name.endswith("/"):
                    with open(os.path.join(study, name), "wb") as out:
                        out.write(b"x")

            def problem(path):
                return "a damaged slide" if os.path.basename(path) in unusable else None

            with mock.patch.object(study_check, "slide_problem", side_effect=problem):
                text = study_check.check_study(study).message()
            return text.replace(study, "STUDY").splitlines()

        cases = [
            (["fix_slides/he.svs", "ihc_slides/cd3.svs", "notes.txt"], (), [
                "halvo workflow: study STUDY holds 1 entry that the workflow would leave out; "
                "remove or rename it, or run anyway with --config check=warn:",
                "  omit  notes.txt: an entry beside fix_slides/ and ihc_slides/: the workflow "
                "passes over it"]),
            (["fix_slides/he.svs", "ihc_data/cd3.png", "fix_dat/he.png", "old/"], (), [
                "halvo workflow: study STUDY holds 2 entries that the workflow would leave out; "
                "remove or rename them, or run anyway with --config check=warn:",
                "  omit  fix_dat: a folder beside fix_slides/ and ihc_data/: the workflow passes "
                "over it (did you mean fix_data/?)",
                "  omit  old: a folder beside fix_slides/ and ihc_data/: the workflow passes over "
                "it"]),
            (["fix_data/he.png", "fix_slides/he.svs", "ihc_slides/cd3.svs", "ihc_data/", "a.txt"],
             (), [
                "halvo workflow: study STUDY holds 1 entry that the workflow would leave out; "
                "remove or rename it, or run anyway with --config check=warn:",
                "  omit  a.txt: an entry beside fix_data/, fix_slides/, ihc_data/ and "
                "ihc_slides/: the workflow passes over it"]),
            (["fix_slides/he.svs", "ihc_slide/cd3.svs"], (), [
                "halvo workflow: study STUDY: ihc_data/ (or ihc_slides/) is missing (ihc_slide/ "
                "is there: did you mean ihc_slides/?)"]),
            (["fix_data/", "ihc_slides/cd3.svs"], (), [
                "halvo workflow: study STUDY: fix_data/ is empty"]),
            (["fix_data/", "fix_slides/.DS_Store", "ihc_slides/cd3.svs"], (), [
                "halvo workflow: study STUDY: fix_data/ is empty (and fix_slides/ holds no "
                "slide)"]),
            (["fix_slides/he.svs", "ihc_slides/cd3.svs"], ("cd3.svs",), [
                "halvo workflow: study STUDY holds 1 slide that cannot be used; remove or replace "
                "the slide (no run can go on with it):",
                "  stop  ihc_slides/cd3.svs: a damaged slide"]),
            (["fix_slides/he.svs", "ihc_slides/cd3.svs", "ihc_slides/p53.svs", "ihc_data/x.txt"],
             ("cd3.svs", "p53.svs"), [
                "halvo workflow: study STUDY holds 2 slides that cannot be used and 1 entry that "
                "halvo_alignment would stop at; remove or replace the slides (no run can go on "
                "with them), and remove or rename the rest:",
                "  stop  ihc_slides/cd3.svs: a damaged slide",
                "  stop  ihc_slides/p53.svs: a damaged slide",
                "  stop  ihc_data/x.txt: the extension .txt is not an image format the tool "
                "reads"]),
        ]
        for files, unusable, expected in cases:
            with self.subTest(files=files):
                self.assertEqual(message(files, unusable), expected)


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

    def assert_slide_terms(self, page, rows):
        """index.html names the slides and gives offsets.tsv's translation on the slides (level-0
        pixels, microns, bound, basis), and links the run's tables and log."""
        self.assertEqual(sorted(page.entries), sorted(rows))
        for slide, row in rows.items():
            cells = page.entries[slide]
            self.assertEqual(cells["reference"], row["reference_slide"])
            shown = [float(value) for value in cells["translation (rows, columns)"].split(",")]
            self.assertEqual(shown, [float(row["level0_row_shift"]),
                                     float(row["level0_col_shift"])])
            if row["um_row_shift"]:
                shown = [float(value) for value in cells["in µm (rows, columns)"].split(",")]
                self.assertEqual(shown, [float(row["um_row_shift"]), float(row["um_col_shift"])])
            else:
                self.assertEqual(cells["in µm (rows, columns)"], "not known")
            self.assertEqual(cells["error bound"], "± %s level-0 px" % row["level0_error"])
            self.assertEqual(cells["pixel size basis"], row["pixel_size_basis"])
        for link in ("offsets.tsv", "offsets/offsets.html", "console.log"):
            self.assertIn(link, page.links)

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

        run = snakemake(self.work, study)
        self.assertEqual(run.returncode, 0, run.stderr.decode()[-4000:])
        results = os.path.join(study, "results")
        # Content at tissue point T lies at T + shift on the moved slide, at T on the reference.
        rows = self.assert_translations(
            results, {slide: (-dy, -dx, None) for slide, (dx, dy) in shifts.items()})
        for row in rows.values():
            self.assertEqual(row["reference_slide"], "fix_slides/he.tif")
            self.assertEqual(float(row["level0_error"]), TISSUE[0] / LONGEST_SIDE)

        # One common pixel size (libvips wrote its 72 dpi default in the generic TIFFs: no size;
        # no reference slide has one, so they take the first slide's that does), no user file
        # written over, every rendering within the tool's limit.
        assumed = "assumed: as ihc_slides/ki67.svs"
        for folder, image, basis in (("fix_data", "he.tif.png", assumed),
                                     ("ihc_data", "cd3.tif.png", assumed),
                                     ("ihc_data", "ki67.svs.png", slides.STATED)):
            with Image.open(os.path.join(results, "slide_study", folder, image)) as picture:
                self.assertEqual((picture.size, picture.mode), ((500, 375), "RGB"))
            sidecar = slides.read_json(os.path.join(results, "slide_study", "levels", folder,
                                                    image[: -len(".png")] + ".json"))
            self.assertEqual((sidecar["downsample_x"], sidecar["downsample_y"]), (4.0, 4.0))
            self.assertEqual(sidecar["pixel_size_basis"], basis)
        warnings = [line for line in run.stderr.decode().splitlines()
                    if line.startswith("halvo workflow: warning: ")]
        self.assertEqual([line.split()[4] for line in warnings],
                         ["fix_slides/he.tif", "ihc_slides/cd3.tif"], warnings)
        self.assertEqual(rows["ihc_slides/cd3.tif"]["pixel_size_basis"], assumed)
        self.assertEqual(rows["ihc_slides/ki67.svs"]["pixel_size_basis"],
                         "stated by the scanner (reference: %s)" % assumed)
        self.assertEqual(sorted(os.listdir(study)), ["fix_slides", "ihc_slides", "results"])
        # The whole overlay and the region overlay of each slide, both linked from index.html;
        # the quality columns come before the slide columns.
        index, page = read_page(results)
        self.assert_slide_terms(page, rows)
        for name in ("cd3.tif", "ki67.svs"):
            self.assertTrue(os.path.isfile(os.path.join(results, "overlays",
                                                        name + "_overlay.png")))
            with Image.open(os.path.join(results, "overlays", name + "_region.png")) as region:
                self.assertEqual(region.size, (REGION_SIDE, REGION_SIDE))
            self.assertIn('href="overlays/%s_region.png"' % name, index)
            self.assertIn('href="overlays/%s_overlay.png"' % name, index)
        with open(os.path.join(results, "offsets.tsv")) as table:
            columns = table.readline().rstrip("\n").split("\t")
        # The slide columns, then the turn search's (on by default): no slide here lies turned.
        self.assertEqual(columns[8:], ["correlation", "overlap", *slides.SLIDE_COLUMNS,
                                       *turns.TURN_COLUMNS, *turns.RIGID_COLUMNS,
                                       *turns.SLIDE_BOUND_COLUMNS])
        for row in rows.values():
            self.assertEqual((row["angle"], row["mirror"], row["turn_bound"]), ("0", "no", ""))
        for row in rows.values():
            self.assertGreater(float(row["correlation"]), 0.5, row)

    def test_one_slide_and_an_image_beside_it(self):
        """A study of one slide and one of the study's own images beside it, either way round:
        what it prints, its logs and its page name the folders the study has, name the image
        with its folder, and count in words that agree with the count."""
        reference, marker = tissue(self.folder("tissue"))
        entry = moved(marker, 30, -20)
        # A reference slide of no stated pixel size (the level bound, a factor of 4), and an
        # image to align at the rendering's scale.
        write_vips_pyramid(reference, os.path.join(self.folder("first", "fix_slides"), "he.tif"))
        Image.fromarray(entry[::4, ::4]).save(os.path.join(self.folder("first", "ihc_data"),
                                                           "cd3.png"))
        # An image reference, and a slide to align of 0.5 um a pixel (rendered at 2 um).
        Image.fromarray(reference[::4, ::4]).save(os.path.join(self.folder("second", "fix_data"),
                                                               "he.png"))
        write_aperio(entry, os.path.join(self.folder("second", "ihc_slides"), "cd3.svs"), "0.5")
        wrong_count = re.compile(r"\b1 (entries|shards|files|slides|cases|runs|outputs|lines|"
                                 r"names|frames|pixels|levels)\b")
        cases = [
            # (study, warnings, entry and reference on the page, where references and entries
            #  come from, what the slide was rendered at)
            ("first", ["slide fix_slides/he.tif, the study's only slide, states no pixel size "
                       "(neither OpenSlide nor TIFF resolution tags give one): it is rendered "
                       "by its longer side (the level bound), and no shift is given in microns"],
             ("ihc_data/cd3.png", "fix_data/he.tif.png"),
             ("a slide of <code>fix_slides/</code>", "a file of <code>ihc_data/</code>"),
             "the level bound, reduced by 4"),
            ("second", [], ("ihc_slides/cd3.svs", "fix_data/he.png"),
             ("a file of <code>fix_data/</code>", "a slide of <code>ihc_slides/</code>"),
             "2 µm a pixel"),
        ]
        for name, warnings, (shown_entry, shown_reference), (references, entries), scale in \
                cases:
            with self.subTest(name):
                study = os.path.join(self.work, name)
                run = snakemake(self.work, study)
                self.assertEqual(run.returncode, 0, run.stderr.decode()[-4000:])
                results = os.path.join(study, "results")
                stderr = run.stderr.decode()
                self.assertEqual([line for line in stderr.splitlines()
                                  if line.startswith("halvo workflow: warning: ")],
                                 ["halvo workflow: warning: " + line for line in warnings])
                self.assertRegex(stderr, r"halvo workflow: shard \d+: turn search: 1 of 1 "
                                         r"entry\n")
                index, page = read_page(results)
                self.assertEqual(list(page.entries), [shown_entry])
                self.assertEqual(page.entries[shown_entry]["reference"], shown_reference)
                self.assertIn("the image the others are aligned to (%s)" % references, index)
                self.assertIn("an image to align to the reference (%s)" % entries, index)
                self.assertIn("The study's one slide was rendered at %s;" % scale, index)
                self.assertIn('<b>1</b>file</div>', index)
                logs = [stderr, run.stdout.decode(), index]
                for log in ("summary.txt", ".shards/gather.log", ".shards/index.log",
                            "slide_study/logs/plan.log"):
                    with open(os.path.join(results, log), encoding="utf-8") as text:
                        logs.append(text.read())
                for text in logs:
                    self.assertIsNone(wrong_count.search(text), text)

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

    def test_slides_of_read_and_unknown_pixel_sizes(self):
        """A scanner's stated size, TIFF resolution tags at twice the resolution, and a TIFF
        without a usable size: the last takes the reference slide's size, and says so."""
        reference, marker = tissue(self.folder("tissue"))
        write_aperio(reference, os.path.join(self.folder("study", "fix_slides"), "he.svs"), "0.5")
        ihc = self.folder("study", "ihc_slides")
        # The moved section scanned at 0.25 um a pixel, 4000 pixels per mm in its tags.
        write_vips_pyramid(zoom(moved(marker, 45, -70), 2), os.path.join(ihc, "cd3.tif"), 4000)
        write_vips_pyramid(moved(marker, -30, 52), os.path.join(ihc, "ki67.tif"))
        run = snakemake(self.work, os.path.join(self.work, "study"))
        self.assertEqual(run.returncode, 0, run.stderr.decode()[-4000:])
        results = os.path.join(self.work, "study", "results")
        note = ("slide ihc_slides/ki67.tif states no usable pixel size (neither OpenSlide nor TIFF "
                "resolution tags give one): assumed to have the level-0 pixel size of "
                "fix_slides/he.svs, 0.5 x 0.5 um (stated by the scanner)")
        warnings = [line for line in run.stderr.decode().splitlines()
                    if line.startswith("halvo workflow: warning: ")]
        self.assertEqual(len(warnings), 1, warnings)
        self.assertTrue(warnings[0].startswith("halvo workflow: warning: " + note), warnings)
        with open(os.path.join(results, "slide_study", "logs", "plan.log")) as log:
            plan_log = log.read()
        self.assertIn("warning: " + note, plan_log)
        self.assertIn("ihc_slides/cd3.tif: 500 x 375, level-0 pixel 0.25 x 0.25 um "
                      "(TIFF resolution tags)", plan_log)

        # Microns only where both sizes are read; every shift within its bound of the known one.
        rows = self.assert_translations(results, {"ihc_slides/cd3.tif": (140, -90, 0.25),
                                                  "ihc_slides/ki67.tif": (-52, 30, None)})
        self.assertEqual({slide: (row["level0_error"], row["pixel_size_basis"])
                          for slide, row in rows.items()},
                         {"ihc_slides/cd3.tif": ("8", "TIFF resolution tags (reference: stated "
                                                      "by the scanner)"),
                          "ihc_slides/ki67.tif": ("4", "assumed: as fix_slides/he.svs "
                                                       "(reference: stated by the scanner)")})
        for folder, image, factor, basis in (
                ("fix_data", "he.svs", 4.0, slides.STATED),
                ("ihc_data", "cd3.tif", 8.0, slides.TIFF_TAGS),
                ("ihc_data", "ki67.tif", 4.0, "assumed: as fix_slides/he.svs")):
            sidecar = slides.read_json(os.path.join(results, "slide_study", "levels", folder,
                                                    image + ".json"))
            self.assertEqual((sidecar["pixel_size_basis"], sidecar["pixel_size_um"],
                              sidecar["downsample_x"], sidecar["width"], sidecar["height"]),
                             (basis, 2.0, factor, 500, 375))

        with open(os.path.join(results, "offsets", "offsets.html"), encoding="utf-8") as view:
            self.assertIn("<th>pixel_size_basis</th>", view.read())
        # The page: slide terms, and near its top what was assumed and every slide's basis.
        index, page = read_page(results)
        self.assert_slide_terms(page, rows)
        top = index[:index.index("<table>")]
        self.assertIn(note.replace(" um ", " µm "), top)
        for line in ("<code>fix_slides/he.svs</code>: 0.5 × 0.5 µm (stated by the scanner)",
                     "<code>ihc_slides/cd3.tif</code>: 0.25 × 0.25 µm (TIFF resolution tags)",
                     "<code>ihc_slides/ki67.tif</code>: 0.5 × 0.5 µm (assumed: as "
                     "fix_slides/he.svs)"):
            self.assertIn(line, top)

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
        # An image that is no slide: one page.
        Image.fromarray(reference).save(os.path.join(ihc, "plain.tif"))
        expected = {"ihc_slides/notes.svs": "OpenSlide does not recognise it as a slide",
                    "ihc_slides/cut.tif": "a TIFF file that is cut short (%s bytes, its pages "
                                          "point past the end): copy it again"
                                          % "{:,}".format(len(whole) // 2),
                    "ihc_slides/ki67.svs": "level 2 cannot be read",
                    "ihc_slides/plain.tif": "a plain TIFF image of 2000 x 1500 pixels, not a "
                                            "slide (no pyramid): put it in ihc_data/ to align "
                                            "it as an image"}
        for config in ((), ("check=warn",)):
            with self.subTest(config=config):
                run = snakemake(self.work, study, *config)
                self.assertEqual(run.returncode, 1)
                stderr = run.stderr.decode()
                self.assertTrue(stderr.startswith("halvo workflow: study %s holds 4 slides that "
                                                  "cannot be used;" % study), stderr)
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
