"""The pages' templates: names with markup characters come out as text in index.html, the offsets
page and the plot; a value a template is not given stops the page instead of leaving a gap; and
no number reads `-0` on a page or the plot.

The pages are rendered here from small rows built in the test (as index.rows_for and
offsets.tsv give them), so every name and number on them is known.

Run by ctest with the paths of the built programs (which these tests do not need):
  test_pages.py --tool BIN --overlay BIN --make-example BIN
"""

import html.parser
import os
import re
import sys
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
from halvo_workflow.pages import index, offsets_page, slide_page, templating  # noqa: E402
from halvo_workflow.record import ALIGNED, NEVER_LEFT_BORDER, OVERWRITTEN  # noqa: E402

from test_programs import main  # noqa: E402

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


def markup_study():
    """One case whose every name carries markup: a likely failure (correlation -0.0004, which
    rounds to zero), an aligned entry, one that never left the border, one overwritten, and an
    entry the tool stopped at."""
    rows = [entry_row(ENTRY, correlation=-0.0004, likely_failure=True),
            entry_row("ok.png", correlation=0.93),
            entry_row("blank <&>.png", status=NEVER_LEFT_BORDER,
                      pair="overlays/thumbnails/blank <&>.png_pair.png"),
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
        for key in ("shown_status", "translation", "score", "reference"):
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


if __name__ == "__main__":
    main()
