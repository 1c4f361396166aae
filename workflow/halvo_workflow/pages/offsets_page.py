"""The offsets table of a study as a page and a plot for the HTML report.

The plot is drawn by its own SVG template (templates/offsets.svg) from the positions computed
here: a plotting library's import and text layout took about a second of the gather job, which
runs after every shard, so it delayed the whole study by as much.

The page holds the plot and the whole table; the plot shows, per entry in one run's order, the
score of each reference and the translation applied to the entry, so that an entry whose score or
shift differs from the others stands out in a study of hundreds without reading every caption.
"""

import math

import markupsafe

from halvo_workflow.pages import templating
from halvo_workflow.study import offsets_table

SHIFT_COLUMNS = ("row_shift", "col_shift")


# The plot's geometry, in SVG pixels: the margins around the two panels, each panel's height and
# the gap between them, and a point's share of the width.
LEFT, RIGHT, TOP, GAP, PANEL = 70, 20, 40, 60, 230
PER_ENTRY, MIN_WIDTH, MAX_WIDTH = 12, 640, 4000
NAMED_ENTRIES = 60  # up to this many entries, their names label the horizontal axis
COLOURS = ("#1f77b4", "#ff7f0e", "#2ca02c", "#9467bd", "#8c564b", "#e377c2", "#7f7f7f",
           "#bcbd22", "#17becf")


def ticks(low, high, count=5):
    """About `count` round values spanning [low, high], and the range they span."""
    if high - low < 1e-9:
        pad = max(0.05, abs(low) * 0.1)
        low, high = low - pad, high + pad
    raw = (high - low) / count
    magnitude = 10 ** math.floor(math.log10(raw))
    step = next(factor * magnitude for factor in (1, 2, 2.5, 5, 10) if factor * magnitude >= raw)
    values = [math.floor(low / step) * step]
    while values[-1] < high - step * 1e-9:
        values.append(round(values[-1] + step, 10))
    return values, (values[0], values[-1])


def panel(top, width, count, values, title, label):
    """One plot area: its frame, grid lines at round values (value, SVG height), title and axis
    label, and the span it draws; its legend, empty here, takes (shape, colour, name) items."""
    values, (low, high) = ticks(min(values, default=0), max(values, default=1))
    area = {"top": top, "left": LEFT, "right": width - RIGHT, "height": PANEL,
            "middle": (LEFT + width - RIGHT) // 2, "title": title, "label": label, "legend": [],
            "count": count, "low": low, "high": high}
    area["ticks"] = [(value, y_of(area, value)) for value in values]
    return area


def x_of(area, position):
    """The SVG abscissa of the entry at `position` in one run's order."""
    return LEFT + (position + 0.5) * (area["right"] - LEFT) / max(1, area["count"])


def y_of(area, value):
    """The SVG ordinate of `value` in a panel."""
    return area["top"] + PANEL - (value - area["low"]) * PANEL / (area["high"] - area["low"])


def plot(rows):
    """What the plot draws, in SVG coordinates: per reference a line through its scores, then its
    points (a red cross more where an entry has no output) and its entries' shifts; each panel's
    legend; and the entries' names on the axis (None where they are too many to name)."""
    entries = list(dict.fromkeys(row["entry"] for row in rows))
    position = {entry: index for index, entry in enumerate(entries)}
    references = list(dict.fromkeys(row["reference"] for row in rows))
    accepted = [row for row in rows if row["step"] != "none"]
    width = min(MAX_WIDTH, max(MIN_WIDTH, LEFT + RIGHT + PER_ENTRY * len(entries)))
    named = len(entries) <= NAMED_ENTRIES
    bottom = TOP + 2 * PANEL + GAP
    height = bottom + (12 + 7 * max((len(entry) for entry in entries), default=0) if named
                       else 40)
    scores = panel(TOP, width, len(entries), [float(row["score"]) for row in rows],
                   "Score of the accepted (or last) enlarge step per entry", "score")
    shifts = panel(TOP + PANEL + GAP, width, len(entries),
                   [0] + [int(row[column]) for row in accepted for column in SHIFT_COLUMNS],
                   "Translation applied to each entry (row_shift, col_shift)", "pixels")

    def score(shape, colour, row):
        return {"shape": shape, "colour": colour, "x": x_of(scores, position[row["entry"]]),
                "y": y_of(scores, float(row["score"]))}

    marks = []
    for index, reference in enumerate(references):
        colour = COLOURS[index % len(COLOURS)]
        mine = [row for row in rows if row["reference"] == reference]
        points = [score("o", colour, row) for row in mine]
        marks.append({"shape": "line", "colour": colour,
                      "points": [(point["x"], point["y"]) for point in points]})
        marks += points
        scores["legend"].append(("o", colour, reference))
        rejected = [row for row in mine if row["step"] == "none"]
        marks += [score("x", "red", row) for row in rejected]
        if rejected:
            scores["legend"].append(("x", "red", "%s: no output" % reference))
        for column, shape in zip(SHIFT_COLUMNS, ("o", "s")):
            shade = colour if shape == "o" else COLOURS[(index + 1) % len(COLOURS)]
            marks += [{"shape": shape, "colour": shade,
                       "x": x_of(shifts, position[row["entry"]]),
                       "y": y_of(shifts, int(row[column]))}
                      for row in accepted if row["reference"] == reference]
            shifts["legend"].append((shape, shade, "%s, %s" % (column, reference)))
    return {"width": width, "height": height, "panels": [scores, shifts],
            "zero": y_of(shifts, 0), "marks": marks, "bottom": bottom,
            "names": [(x_of(shifts, index), entry) for index, entry in enumerate(entries)]
            if named else None}


def plot_svg(rows):
    """An SVG of the score and of the shifts per entry, one series per reference."""
    return templating.render("offsets.svg", plot=plot(rows))


def page_html(header, rows, svg):
    """A self-contained page: the plot (`svg`, as plot_svg wrote it), then the table; rows
    without an output are marked."""
    return templating.render("offsets.html", header=header, rows=rows,
                             plot=markupsafe.Markup(svg[svg.index("<svg"):]))


def write_views(table_path, page_path, plot_path):
    """offsets.html and offsets.svg of the table at `table_path`."""
    from halvo_workflow import files

    header, rows = offsets_table.read(table_path)
    svg = plot_svg(rows)
    files.write_atomically(plot_path, svg)
    files.write_atomically(page_path, page_html(header, rows, svg))
