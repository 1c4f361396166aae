"""The pages' templates: names with markup characters come out as text in index.html, the offsets
page and the plot; a value a template is not given stops the page instead of leaving a gap; and
no number reads `-0` on a page or the plot.

The pages are rendered here from small rows built in the test (as index.rows_for and
offsets.tsv give them), so every name and number on them is known.

Run by ctest with the paths of the built programs (which these tests do not need):
  test_pages.py --tool BIN --overlay BIN --make-example BIN
"""

import html.parser
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree
from unittest import mock

WORKFLOW = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, WORKFLOW)
import test_programs  # noqa: E402

try:
    import jinja2
except ImportError:
    # Debian's python3-jinja2, seen by the snakemake command's Python.
    test_programs.run_under_system_python(__file__)
    raise

from halvo_workflow import numbers  # noqa: E402
from halvo_workflow.pages import index, offsets_page, reasons, slide_page, summary  # noqa: E402
from halvo_workflow.pages import templating  # noqa: E402
from halvo_workflow.record import ALIGNED, NEVER_LEFT_BORDER, OVERWRITTEN  # noqa: E402

from test_programs import PROGRAMS, main  # noqa: E402

# Names as a file system allows them: every character HTML and XML give a meaning to.
ENTRY = "a<i>&amp;\"b\"'c'.png"
REFERENCE = "he <u>&\".png"
CASE = "patient <1> & \"co\""
# A number written as minus zero: "-0", "-0.0", "-0.000", not "-0.06" or "-02".
NEGATIVE_ZERO = r"(?<![\w.])-0(\.0+)?(?![\w.])"
MESSAGE = "decoding error (PNG): \"ihc_data/<x>&.png\": end of stream"


def entry_row(entry, status=ALIGNED, correlation=None, case=CASE, **more):
    """An entry's row as index.rows_for gives it, flagged as flag_likely_failures would."""
    row = {"case": case, "entry": entry, "output": entry.replace(".png", "_new.png"),
           "path": "ihc_data/" + entry, "reference_path": "fix_data/" + REFERENCE,
           "reference": REFERENCE, "status": status, "overwritten_by": None, "step": 2,
           "score": "0.5913672", "likely_failure": False}
    if status == ALIGNED:
        row.update(correlation=correlation, overlap=0.61, row_shift=-12, col_shift=0,
                   overlay="overlays/%s_overlay.png" % entry,
                   thumbnail="overlays/thumbnails/%s_thumbnail.png" % entry)
    row.update(more)
    return row


# A reference of 400 x 300 pixels whose light pixels the search counts: 70,970 of them.
REFERENCE_LINE = {"kind": "reference", "path": "fix_data/" + REFERENCE, "width": 400,
                  "height": 300, "dark_ratio": 0.40858334, "mode": "bright"}


def entry_line(width, height, steps, reference=REFERENCE_LINE):
    """An entry line of a record without an output: `steps` are (step or 1, x0, x1, matches),
    the step numbered by its place."""
    return {"kind": "entry", "reference": reference["path"], "path": "ihc_data/e.png",
            "width": width, "height": height, "accepted_step": None, "reason": "border",
            "steps": [{"step": number, "x0": x0, "x1": x1, "matches": matches,
                       "score": numbers.fixed(matches / (reference["width"] *
                                                          reference["height"]), 7),
                       "on_border": True}
                      for number, (_, x0, x1, matches) in enumerate(steps, 1)],
            "output": None, "row_shift": None, "col_shift": None, "window": None}


def markup_study():
    """One case whose every name carries markup: a likely failure (correlation -0.0004, which
    rounds to zero), an aligned entry, one that never left the border, one overwritten, and an
    entry the tool stopped at."""
    rows = [entry_row(ENTRY, correlation=-0.0004, likely_failure=True),
            entry_row("ok.png", correlation=0.93),
            entry_row("blank <&>.png", status=NEVER_LEFT_BORDER,
                      pair="overlays/thumbnails/blank <&>.png_pair.png",
                      entry_line=entry_line(400, 300, [(1, 0, 0, 70970)] * 7),
                      reference_line=REFERENCE_LINE),
            entry_row("old\"&.PNG", status=OVERWRITTEN, overwritten_by=ENTRY)]
    return {"case": CASE, "results": CASE, "rows": rows, "median": -0.0001,
            "unaligned": [{"entry": "ihc_data/<x>&.png", "reference": "fix_data/" + REFERENCE,
                           "message": MESSAGE}],
            "turns": None, "assessed": {}, "slides": None}


class Page(html.parser.HTMLParser):
    """A page as a reader's browser takes it: its tags, its text, every attribute's value, and the
    cells of its entry table by header."""

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.tags, self.text, self.attributes, self.rows = [], [], [], []
        self.row = self.cell = None
        self.feed(text)
        self.close()
        header, *rows = [row for row in self.rows if row] or [[]]
        self.table = [dict(zip(header, row)) for row in rows]

    def handle_starttag(self, tag, attrs):
        self.tags.append(tag)
        self.attributes += [value for _, value in attrs if value is not None]
        if tag == "tr":
            self.row = []
        elif tag in ("td", "th") and self.row is not None:
            self.cell = []

    def handle_endtag(self, tag):
        if tag in ("td", "th") and self.cell is not None:
            self.row.append("".join(self.cell).strip())
            self.cell = None
        elif tag == "tr" and self.row is not None:
            self.rows.append(self.row)
            self.row = None

    def handle_data(self, data):
        self.text.append(data)
        if self.cell is not None:
            self.cell.append(data)


class MarkupInNames(unittest.TestCase):
    """Entry, reference and case names (and the tool's messages) are text, never markup: a
    reader sees them as they are, and no tag or attribute of theirs reaches the page."""

    def test_index_page(self):
        text = index.render("Study <s> & \"t\"", [markup_study()])
        page = Page(text)
        self.assertFalse({"i", "u", "x"} & set(page.tags))
        shown = "".join(page.text)
        for name in ("Study <s> & \"t\"", ENTRY, REFERENCE, CASE, MESSAGE,
                     "%s/%s" % (CASE, ENTRY), "%s/blank <&>.png" % CASE,
                     "%s/<x>&.png" % CASE):
            with self.subTest(name=name):
                self.assertIn(name, shown)
        cells = {row["entry"]: row for row in page.table}
        self.assertEqual(sorted(cells), sorted(["ok.png", ENTRY, "blank <&>.png", "old\"&.PNG"]))
        self.assertEqual((cells[ENTRY]["case"], cells[ENTRY]["reference"]), (CASE, REFERENCE))
        self.assertEqual(cells["old\"&.PNG"]["status"], "%s %s" % (OVERWRITTEN, ENTRY))
        # Attributes keep the whole name (an unescaped quote would cut it short) and links
        # quote every character a URL gives a meaning to.
        self.assertIn("overlay of " + ENTRY, page.attributes)
        self.assertIn("blank <&>.png beside its reference", page.attributes)
        links = [value for value in page.attributes if "offsets.tsv" in value]
        self.assertEqual(links, ["patient%20%3C1%3E%20%26%20%22co%22/offsets.tsv"])
        self.assertIn("overlays/a%3Ci%3E%26amp%3B%22b%22%27c%27.png_overlay.png",
                      page.attributes)

    def test_slide_summary(self):
        study_slides = {"plans": [{"slide": "ihc_slides/<cd3> & \"x\".svs", "pixel_size_um": 2.0,
                                   "downsample_x": 4.0, "downsample_y": 4.0,
                                   "basis": "stated by the scanner"}],
                        "notes": ["slide <a> & b: assumed 0.5 x 0.5 um (a guess)"]}
        page = Page("\n".join(slide_page.summary(study_slides)))
        self.assertEqual(sorted(set(page.tags)), ["b", "code", "div", "li", "p", "ul"])
        shown = "".join(page.text)
        self.assertIn("ihc_slides/<cd3> & \"x\".svs: 0.5 × 0.5 µm (stated by the scanner)", shown)
        self.assertIn("slide <a> & b: assumed 0.5 x 0.5 µm (a guess)", shown)

    def test_offsets_page_and_plot(self):
        header = ["reference", "entry", "step", "score", "row_shift", "col_shift"]
        rows = [{"reference": "fix_data/" + REFERENCE, "entry": "ihc_data/" + ENTRY, "step": "1",
                 "score": "0.59", "row_shift": "-12", "col_shift": "40"},
                {"reference": "fix_data/" + REFERENCE, "entry": "ihc_data/" + CASE + ".png",
                 "step": "none", "score": "0.31", "row_shift": "", "col_shift": ""}]
        svg = offsets_page.plot_svg(rows)
        page = Page(offsets_page.page_html(header, rows, svg))
        self.assertFalse({"i", "u"} & set(page.tags))
        self.assertEqual([row["entry"] for row in page.table],
                         ["ihc_data/" + ENTRY, "ihc_data/" + CASE + ".png"])
        self.assertEqual(page.table[0]["reference"], "fix_data/" + REFERENCE)
        # The plot is XML: one unescaped `&` or `<` and it would not parse at all.
        svg = ElementTree.fromstring(svg.encode())
        tag = "{http://www.w3.org/2000/svg}"
        self.assertFalse([node for node in svg.iter() if node.tag in (tag + "i", tag + "u")])
        labels = [node.text for node in svg.iter(tag + "text")]
        for name in ("ihc_data/" + ENTRY, "ihc_data/" + CASE + ".png", "fix_data/" + REFERENCE,
                     "fix_data/%s: no output" % REFERENCE):
            with self.subTest(name=name):
                self.assertIn(name, labels)


class MissingValues(unittest.TestCase):
    """A template given no value for a name it writes stops with an error naming it: a page with
    a silent gap where a value belongs is never written."""

    def test_every_value_of_index_html_is_required(self):
        with mock.patch.object(templating, "render", wraps=templating.render) as render:
            index.render("Study", [markup_study()])
        values = render.call_args.kwargs
        for name in sorted(values):
            with self.subTest(name=name), self.assertRaises(jinja2.UndefinedError) as raised:
                templating.render("index.html",
                                  **{key: value for key, value in values.items() if key != name})
            self.assertIn(name, str(raised.exception))
        # A page row without one of its cells.
        for key in ("shown_status", "translation", "overlap", "reference"):
            rows = [dict(row) for row in values["rows"]]
            del rows[0][key]
            with self.subTest(row_key=key), self.assertRaises(jinja2.UndefinedError):
                templating.render("index.html", **dict(values, rows=rows))

    def test_offsets_page_plot_and_slide_summary(self):
        rows = [{"reference": "r.png", "entry": "e.png", "step": "1", "score": "0.5",
                 "row_shift": "1", "col_shift": "2"}]
        plot = offsets_page.plot(rows)
        cases = [
            ("offsets.svg", {}),
            ("offsets.html", {"header": ["entry"], "rows": rows}),
            ("offsets.html", {"header": ["entry", "overlap"], "rows": rows, "plot": "<svg/>"}),
            ("offsets.svg", {"plot": {key: value for key, value in plot.items()
                                      if key != "zero"}}),
            ("slide_summary.html", {"summary": {"notes": [], "slides": []}}),
        ]
        for name, values in cases:
            with self.subTest(template=name, values=sorted(values)):
                with self.assertRaises(jinja2.UndefinedError):
                    templating.render(name, **values)


class NoNegativeZero(unittest.TestCase):
    """A value that rounds to zero reads 0, in every format a page or the plot writes."""

    def test_formats(self):
        cases = [
            (numbers.figure, (-0.0004,), "0"), (numbers.figure, (-0.0006,), "-0.001"),
            (numbers.figure, (2.5,), "2.5"), (numbers.signed, (-0.0004,), "0"),
            (numbers.signed, (0.0004,), "0"), (numbers.signed, (2.5,), "+2.5"),
            (numbers.tick, (-0.0,), "0"), (numbers.tick, (-1e-7,), "-1e-07"),
            (numbers.tick, (0.25,), "0.25"), (numbers.fixed, (-0.0004, 3), "0.000"),
            (numbers.fixed, (-0.04, 1), "0.0"), (numbers.fixed, (-0.0006, 3), "-0.001"),
            (numbers.fixed, (0.5, 2), "0.50"), (numbers.percent, (-0.004,), "0%"),
            (numbers.percent, (0.954,), "95%"), (numbers.pixels, (0,), "+0"),
            (numbers.pixels, (-3,), "-3"), (numbers.grouped, (-0.4,), "0"),
            (numbers.grouped, (12345.6,), "12,346"),
        ]
        for format_, arguments, expected in cases:
            with self.subTest(format=format_.__name__, arguments=arguments):
                self.assertEqual(format_(*arguments), expected)

    def test_pages(self):
        page = Page(index.render("Study", [markup_study()]))
        self.assertEqual(page.table[0]["entry"], ENTRY)
        self.assertEqual(page.table[0]["correlation"], "0.000")
        shown = "".join(page.text)
        self.assertIn("%s/%s: correlation 0.000, overlap 61%%" % (CASE, ENTRY), shown)
        self.assertIn("Median correlation: %s 0.000." % CASE, shown)
        self.assertIsNone(re.search(NEGATIVE_ZERO, shown))
        # Every score the same (the panel spans a pad around it) and every shift zero.
        rows = [{"reference": "r.png", "entry": "e%d.png" % index, "step": "1",
                 "score": "-0.0000001", "row_shift": "0", "col_shift": "-0"}
                for index in range(3)]
        svg = ElementTree.fromstring(offsets_page.plot_svg(rows).encode())
        written = [node.text for node in svg.iter() if node.text] + [
            value for node in svg.iter() for value in node.attrib.values()]
        self.assertFalse([text for text in written if re.search(NEGATIVE_ZERO, text)])

BIG_REFERENCE = {"kind": "reference", "path": "fix_data/big.png", "width": 800, "height": 600,
                 "dark_ratio": 0.40859792, "mode": "bright"}
DARK_REFERENCE = dict(REFERENCE_LINE, dark_ratio=1.0, mode="dark")


class NoOutputReasons(unittest.TestCase):
    """An entry without an output is explained by what its record shows, and a cause is named
    only where the record supports it. The step lines are records of generated studies
    (halvo_make_example) as the tool wrote them."""

    def test_causes_follow_the_record(self):
        corner_tie = (1, 0, 0, 70970)
        bottom = [(1, 200 * step - 1, 100 * step + 3, 60000 + step) for step in range(1, 8)]
        cases = [
            # 400 x 300, shifted 110 pixels down: step 1 at its bottom edge, then the corner.
            ("small image", 400, 300, [(1, 199, 100, 70606)] + [corner_tie] * 6, REFERENCE_LINE,
             None, ["the image is small for the search: step 2's margin of 200 pixels is half "
                    "or more of the reference's height (300 pixels)"],
             "the image is small (300 px) for step 2's 200 px margin"),
            # 800 x 600, shifted 300 pixels right: steps 1 to 3 at the right edge, then the corner.
            ("beyond reach, then small", 800, 600,
             [(1, 104, 199, 258154), (1, 202, 399, 277503), (1, 300, 599, 283785)]
             + [(1, 0, 0, 283873)] * 4, BIG_REFERENCE, None,
             ["a shift beyond reach: the entry seems to lie 299 pixels or more to the right of its "
              "reference",
              "step 4's margin of 400 pixels is half or more of the reference's height"],
             "shifted beyond reach (299 px or more to the right); the image is small (600 px) "
             "for step 4's 400 px margin"),
            ("beyond every step", 800, 600, bottom, BIG_REFERENCE, None,
             ["699 pixels or more below its reference, more than any step reaches"],
             "shifted beyond reach (699 px or more lower)"),
            ("blank, light pixels counted", 400, 300, [corner_tie] * 7, REFERENCE_LINE, None,
             ["a blank or nearly blank section: even moved only 100 pixels"],
             "blank or nearly blank"),
            ("blank, dark pixels counted", 400, 300, [(1, 0, 0, 0)] * 7, DARK_REFERENCE, None,
             ["a blank section: it shows no tissue to match"], "blank"),
            ("turned", 800, 600, [(1, 0, 57, 200000), (1, 399, 12, 210000)] + [
                (1, 0, 0, 281000)] * 5, BIG_REFERENCE, "looks turned (180°)",
             ["the section looks turned (180°)"], "looks turned"),
            # A corner below the most the reference allows is no tie, and edges that change
            # from step to step are no shift: nothing to name.
            ("nothing supported", 800, 600, [(1, 0, 0, 281891), (1, 399, 5, 282000)] + [
                (1, 0, 399 + step, 1000) for step in range(3, 8)], BIG_REFERENCE, None, [], None),
        ]
        for name, width, height, steps, reference, turned, causes, short in cases:
            with self.subTest(case=name):
                line = entry_line(width, height, steps, reference)
                why = reasons.no_output(line, reference, turned)
                self.assertEqual(why["short"], short)
                for cause in causes:
                    self.assertIn(cause, why["cause"])
                if not causes:
                    self.assertIsNone(why["cause"])
                    self.assertNotIn("corner", why["shows"])
                self.assertEqual(len(why["steps"]), len(steps))
        # What it shows, step by step, in the tool's own numbers.
        why = reasons.no_output(entry_line(400, 300, cases[0][3]), REFERENCE_LINE)
        self.assertEqual(why["steps"][0], "step 1 (offsets 0 to 199, 100 = not moved): best at "
                         "row 199, column 100 (bottom edge); score 0.5883833, 70,606 matching "
                         "pixels")
        self.assertIn("from step 2 on, the best offset is the corner of the area searched (row "
                      "0, column 0: the entry moved 200 pixels down and right)", why["shows"])


class StoppedFiles(unittest.TestCase):
    """The files the tool stopped at are told apart by its message and stop site."""

    def test_kinds(self):
        cases = [
            ("src/main:110:54", 'unsupported image format: "ihc_data/.DS_Store"',
             reasons.NOT_AN_IMAGE, "not an image"),
            ("src/main:110:54", 'unsupported image format (AVIF): "ihc_data/a.avif"',
             reasons.NOT_AN_IMAGE, "an image format the tool does not read (AVIF)"),
            ("src/main:110:54", 'decoding error (PNG): "ihc_data/b.png": end of stream',
             reasons.DAMAGED, "damaged or incomplete"),
            ("src/main:110:54", 'memory limit exceeded (PNG): "ihc_data/c.png": the file holds',
             reasons.TOO_LARGE, "too large"),
            ("src/main:115:62", "The pipeline supports the image which width and height are "
             "less than 5000 pixels!", reasons.TOO_LARGE, "5000 pixels or more"),
            ("src/main:110:54", 'input/output error: "ihc_data/d.png": EISDIR (21): Is a '
             'directory', reasons.CANNOT_OPEN, "could not be opened (Is a directory)"),
            ("src/main:400:55", 'input/output error: "d_new.png": ENOSPC (28): No space left '
             'on device', reasons.NOT_WRITTEN, "its output could not be written"),
        ]
        for site, error, kind, words in cases:
            with self.subTest(error=error):
                found = reasons.stop_kind({"site": site, "message": (
                    error if site == "src/main:115:62" else reasons.PREFIX + error)}, 5000)
                self.assertEqual(found[0], kind)
                self.assertIn(words, found[1])
        # The size is the one the run's record states, not the text of the message.
        too_large = {"site": "src/main:115:62", "message": cases[4][1]}
        self.assertIn("4096 pixels or more", reasons.stop_kind(too_large, 4096)[1])
        self.assertIn("more pixels on a side than it takes", reasons.stop_kind(too_large)[1])
        read = [{"kind": reasons.NOT_AN_IMAGE}, {"kind": reasons.DAMAGED}]
        self.assertEqual(summary.unreadable_label(read), "could not be read")
        self.assertEqual(summary.unreadable_label(read + [{"kind": reasons.NOT_WRITTEN}]),
                         "could not be aligned")


def two_cases():
    """markup_study's case and a second one with a file that is not an image; the findings of a
    check=warn run: a case left out, the stray file the tool then stopped at, a name passed
    over."""
    second = {"case": "b", "results": "b", "median": 0.98, "turns": None, "assessed": {},
              "slides": None,
              "rows": [entry_row("x%d.png" % number, correlation=0.98, case="b")
                       for number in range(3)],
              "unaligned": [{"entry": "ihc_data/.DS_Store", "reference": "fix_data/he.png",
                             "site": "src/main:110:54", "message": reasons.PREFIX +
                             'unsupported image format: "ihc_data/.DS_Store"'}]}
    first = markup_study()
    first["unaligned"][0]["site"] = "src/main:110:54"
    findings = [{"kind": "omit", "path": "d", "reason": "a case holding ihc_data/ but no "
                 "fix_data/: the workflow does not run it"},
                {"kind": "stop", "path": "b/ihc_data/.DS_Store",
                 "reason": "no extension, so no image format"},
                {"kind": "skip", "path": "b/ihc_data/caf\\xe9.png",
                 "reason": "the name is not UTF-8; the tool passes over it without a word"}]
    return [first, second], findings


class PageAndSummary(unittest.TestCase):
    """The page and summary.txt give the same counts, every file in one group, and name the
    files and cases left out with the check's reasons."""

    def test_same_counts_and_reasons(self):
        studies, findings = two_cases()
        page = Page(index.render("Study S", studies, findings))
        shown = " ".join("".join(page.text).split())
        text = summary.text("Study S", index.page_studies(studies), findings, "/r/index.html")
        self.assertEqual(text.splitlines(), [
            "Study S: 9 files in 2 cases",
            "  5 aligned, 1 of them a likely failure (see the page)",
            "  1 without an output: %s/blank <&>.png (blank or nearly blank)" % CASE,
            "  1 without an output of its own (a later entry of the same name overwrote it): "
            "%s/old\"&.PNG" % CASE,
            "  2 could not be read: %s/<x>&.png (damaged or incomplete), b/.DS_Store (not an "
            "image)" % CASE,
            "  left out: d (a case holding ihc_data/ but no fix_data/: the workflow does not run "
            "it)",
            "  passed over: b/ihc_data/caf\\xe9.png (the name is not UTF-8; the tool passes over "
            "it without a word)",
            "  case %s: 5 files: 2 aligned (of which 1 likely failure), 1 without an output, 1 "
            "whose output a later entry of the same name overwrote, 1 could not be read (1 "
            "damaged or incomplete)" % CASE,
            "  case b: 4 files: 3 aligned, 1 could not be read (1 not an image)",
            "Page: /r/index.html"])
        self.assertIn("9 files: 5 aligned (of which 1 likely failure), 1 without an output, 1 "
                      "whose output a later entry of the same name overwrote, 2 could not be "
                      "read (1 damaged or incomplete, 1 not an image).", shown)
        for line in text.splitlines()[-3:-1]:
            self.assertIn(line.strip()[len("case "):], shown)
        # The stray file is named once, as the tool's stop, not again as the check's finding;
        # the tool's exact words stay on the page.
        self.assertEqual(shown.count("b/ihc_data/.DS_Store"), 0)
        self.assertIn("b/.DS_Store: not an image", shown)
        self.assertIn(MESSAGE, shown)
        self.assertIn("left out: d: a case holding ihc_data/ but no fix_data/", shown)
        figures = {label: int(count) for count, label in re.findall(
            r'<div class="figure[^"]*"><b>(\d+)</b>([a-z ]+)</div>',
            index.render("Study S", studies, findings))}
        self.assertEqual(figures, {"cases": 2, "files": 9, "aligned": 5,
                                   "of them a likely failure": 1, "without an output": 1,
                                   "could not be read": 2, "overwritten": 1, "left out": 2})


def make_study(folder, *arguments):
    subprocess.run([PROGRAMS["make_example"], folder, *arguments], check=True,
                   stdout=subprocess.DEVNULL)


class PlantedStudy(unittest.TestCase):
    """A study of cases run with check=warn: a truncated PNG and a .DS_Store (which the tool
    stops at), a case whose fix_data/ is misspelt, small images (400 x 300) shifted past what
    their size lets the search reach, and a larger one shifted beyond reach. summary.txt and the
    page give the same counts, each entry without an output is explained by its record, and the
    two files the tool could not read are told apart."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="halvo-pages-")

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def test_summary_and_page(self):
        study = os.path.join(self.work, "study")
        make_study(os.path.join(study, "small"), "--size", "400", "300", "--shift", "20", "10",
                   "--shift", "0", "110", "--shift", "0", "130")
        make_study(os.path.join(study, "large"), "--size", "800", "600", "--shift", "300", "0")
        make_study(os.path.join(study, "bad"), "--size", "240", "180", "--shift", "5", "5",
                   "--shift", "8", "-3")
        make_study(os.path.join(study, "typo"), "--size", "240", "180", "--entries", "1")
        os.rename(os.path.join(study, "typo", "fix_data"), os.path.join(study, "typo", "fix_dat"))
        with open(os.path.join(study, "bad", "ihc_data", "section_shifted_001.png"), "rb") as whole:
            head = whole.read(400)
        with open(os.path.join(study, "bad", "ihc_data", "section_shifted_001.png"), "wb") as cut:
            cut.write(head)
        with open(os.path.join(study, "bad", "ihc_data", ".DS_Store"), "wb") as stray:
            stray.write(b"\0\0\0\1Bud1")
        results = os.path.join(self.work, "results")
        run = subprocess.run(
            ["snakemake", "-s", os.path.join(WORKFLOW, "Snakefile"), "--profile",
             os.path.join(WORKFLOW, "profiles", "local"), "--cores", "2", "--config",
             "study=" + study, "results=" + results, "tool=" + PROGRAMS["tool"],
             "overlay=" + PROGRAMS["overlay"], "check=warn", "rotation=none"],
            cwd=self.work, capture_output=True, check=False)
        self.assertEqual(run.returncode, 1, run.stderr.decode()[-3000:])
        with open(os.path.join(results, "summary.txt"), encoding="utf-8") as text:
            lines = text.read().splitlines()
        self.assertEqual(lines[0], "Study study: 7 files in 3 cases")
        self.assertEqual(lines[1], "  2 aligned")
        no_output = lines[2]
        self.assertTrue(no_output.startswith("  3 without an output: "), no_output)
        self.assertEqual(lines[3], "  2 could not be read: bad/.DS_Store (not an image), "
                         "bad/section_shifted_001.png (damaged or incomplete)")
        # The check's own reason, whatever hint it adds.
        self.assertRegex(lines[4], r"^  left out: typo \(a case holding ihc_data/ but no "
                         r"fix_data/: the workflow does not run it.*\)$")
        self.assertEqual(lines[-1], "Page: " + os.path.join(results, "index.html"))

        # Each reason against the entry's record: the small ones end on the corner from step 2
        # on, the large one keeps to the right edge for three steps first.
        records = {}
        for case in ("small", "large"):
            shards = os.path.join(results, case, ".shards")
            for folder in os.listdir(shards):
                path = os.path.join(shards, folder, "halvo.record")
                if folder.startswith("shard_") and os.path.isfile(path):
                    with open(path) as record_file:
                        for line in map(json.loads, record_file):
                            if line["kind"] == "entry" and line["output"] is None:
                                records["%s/%s" % (case, line["path"].split("/", 1)[1])] = line
        self.assertEqual(sorted(records), ["large/section_shifted.png",
                                           "small/section_shifted_001.png",
                                           "small/section_shifted_002.png"])
        for name, line in records.items():
            with self.subTest(entry=name):
                edges = [(step["x0"], step["x1"]) for step in line["steps"]]
                if name.startswith("small"):
                    self.assertEqual(edges[0][0], 199)
                    self.assertEqual(set(edges[1:]), {(0, 0)})
                    said = "the image is small (300 px) for step 2's 200 px margin"
                else:
                    self.assertEqual([x1 for _, x1 in edges[:3]], [199, 399, 599])
                    self.assertEqual(set(edges[3:]), {(0, 0)})
                    said = ("shifted beyond reach (299 px or more to the right); the image is "
                            "small (600 px) for step 4's 400 px margin")
                self.assertIn("%s (%s)" % (name, said), no_output)

        # The page: the same counts, the kinds of file, the tool's words at hand, the legend.
        with open(os.path.join(results, "index.html"), encoding="utf-8") as text:
            page = Page(text.read())
        shown = " ".join("".join(page.text).split())
        self.assertIn("7 files: 2 aligned, 3 without an output, 2 could not be read (1 not an "
                      "image, 1 damaged or incomplete).", shown)
        self.assertIn("bad/.DS_Store: not an image", shown)
        self.assertIn("bad/section_shifted_001.png: damaged or incomplete", shown)
        self.assertIn('decoding error (PNG): "ihc_data/section_shifted_001.png": end of stream',
                      shown)
        self.assertIn("left out: typo: a case holding ihc_data/ but no fix_data/", shown)
        self.assertIn("small/section_shifted_001.png: likely the image is small for the search: "
                      "step 2's margin of 200 pixels is half or more of the reference's height "
                      "(300 pixels)", shown)
        self.assertIn("the reference alone: its glass as a pale pink box", shown)
        for old in ("never left the border", "enlarge step"):
            self.assertNotIn(old, shown)


if __name__ == "__main__":
    main()
