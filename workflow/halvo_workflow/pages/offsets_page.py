"""The offsets table of a study as a page and a plot for the HTML report.

The plot is written as SVG directly: a plotting library's import and text layout took about a
second of the gather job, which runs after every shard, so it delayed the whole study by as much.

The page holds the plot and the whole table; the plot shows, per entry in one run's order, the
score of each reference and the translation applied to the entry, so that an entry whose score or
shift differs from the others stands out in a study of hundreds without reading every caption.
"""

import html
import math

from halvo_workflow import numbers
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


class Panel:
    """One plot area: data values to SVG coordinates, its frame, grid, title and legend."""

    def __init__(self, top, width, count, values, title, label):
        self.top, self.width, self.count = top, width, count
        self.ticks, (self.low, self.high) = ticks(min(values, default=0), max(values, default=1))
        self.title, self.label, self.legend = title, label, []

    def x(self, position):
        inner = self.width - LEFT - RIGHT
        return LEFT + (position + 0.5) * inner / max(1, self.count)

    def y(self, value):
        return self.top + PANEL - (value - self.low) * PANEL / (self.high - self.low)

    def frame(self):
        right = self.width - RIGHT
        parts = ['<rect x="%d" y="%d" width="%d" height="%d" fill="none" stroke="#000"/>'
                 % (LEFT, self.top, right - LEFT, PANEL)]
        for value in self.ticks:
            y = self.y(value)
            parts.append('<line x1="%d" y1="%.1f" x2="%d" y2="%.1f" stroke="#ddd"/>'
                         '<text x="%d" y="%.1f" text-anchor="end">%s</text>'
                         % (LEFT, y, right, y, LEFT - 4, y + 4, numbers.tick(value)))
        parts.append('<text x="%d" y="%d" font-size="13" text-anchor="middle">%s</text>'
                     % ((LEFT + right) // 2, self.top - 8, html.escape(self.title)))
        parts.append('<text transform="translate(%d,%d) rotate(-90)" text-anchor="middle">%s'
                     '</text>' % (16, self.top + PANEL // 2, html.escape(self.label)))
        return parts

    def key(self):
        """The legend, drawn over the points."""
        parts = []
        if self.legend:
            parts.append('<rect x="%d" y="%d" width="%d" height="%d" fill="#fff" '
                         'fill-opacity="0.85" stroke="#ccc"/>'
                         % (LEFT + 4, self.top + 4, 30 + 7 * max(len(name) for _, name in
                                                                  self.legend),
                            6 + 15 * len(self.legend)))
        for index, (mark, name) in enumerate(self.legend):
            y = self.top + 14 + 15 * index
            parts.append('<g transform="translate(%d,%d)">%s</g><text x="%d" y="%d">%s</text>'
                         % (LEFT + 12, y - 4, mark, LEFT + 22, y, html.escape(name)))
        return parts


def marker(shape, colour, x=0.0, y=0.0):
    """A point's mark: a circle, a square or a cross."""
    if shape == "o":
        return '<circle cx="%.1f" cy="%.1f" r="3" fill="%s"/>' % (x, y, colour)
    if shape == "s":
        return '<rect x="%.1f" y="%.1f" width="6" height="6" fill="%s"/>' % (x - 3, y - 3, colour)
    return ('<path d="M%.1f %.1fl8 8m0 -8l-8 8" stroke="%s" stroke-width="2"/>'
            % (x - 4, y - 4, colour))


def plot_svg(rows):
    """An SVG of the score and of the shifts per entry, one series per reference."""
    entries = list(dict.fromkeys(row["entry"] for row in rows))
    position = {entry: index for index, entry in enumerate(entries)}
    references = list(dict.fromkeys(row["reference"] for row in rows))
    accepted = [row for row in rows if row["step"] != "none"]
    width = min(MAX_WIDTH, max(MIN_WIDTH, LEFT + RIGHT + PER_ENTRY * len(entries)))
    named = len(entries) <= NAMED_ENTRIES
    bottom = TOP + 2 * PANEL + GAP
    height = bottom + (12 + 7 * max((len(entry) for entry in entries), default=0) if named
                       else 40)
    scores = Panel(TOP, width, len(entries), [float(row["score"]) for row in rows],
                   "Score of the accepted (or last) enlarge step per entry", "score")
    shifts = Panel(TOP + PANEL + GAP, width, len(entries),
                   [0] + [int(row[column]) for row in accepted for column in SHIFT_COLUMNS],
                   "Translation applied to each entry (row_shift, col_shift)", "pixels")
    points = []
    for index, reference in enumerate(references):
        colour = COLOURS[index % len(COLOURS)]
        mine = [row for row in rows if row["reference"] == reference]
        line = " ".join("%.1f,%.1f" % (scores.x(position[row["entry"]]),
                                       scores.y(float(row["score"]))) for row in mine)
        points.append('<polyline points="%s" fill="none" stroke="%s" stroke-width="0.8"/>'
                      % (line, colour))
        points += [marker("o", colour, scores.x(position[row["entry"]]),
                          scores.y(float(row["score"]))) for row in mine]
        scores.legend.append((marker("o", colour), reference))
        rejected = [row for row in mine if row["step"] == "none"]
        points += [marker("x", "red", scores.x(position[row["entry"]]),
                          scores.y(float(row["score"]))) for row in rejected]
        if rejected:
            scores.legend.append((marker("x", "red"), "%s: no output" % reference))
        for column, shape in zip(SHIFT_COLUMNS, ("o", "s")):
            shade = colour if shape == "o" else COLOURS[(index + 1) % len(COLOURS)]
            points += [marker(shape, shade, shifts.x(position[row["entry"]]),
                              shifts.y(int(row[column])))
                       for row in accepted if row["reference"] == reference]
            shifts.legend.append((marker(shape, shade), "%s, %s" % (column, reference)))
    zero = shifts.y(0)
    parts = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" '
             'viewBox="0 0 %d %d" font-family="sans-serif" font-size="11">'
             % (width, height, width, height),
             '<rect width="100%" height="100%" fill="#fff"/>']
    parts += scores.frame() + shifts.frame()
    parts.append('<line x1="%d" y1="%.1f" x2="%d" y2="%.1f" stroke="gray"/>'
                 % (LEFT, zero, width - RIGHT, zero))
    parts += points + scores.key() + shifts.key()
    if named:
        parts += ['<text transform="translate(%.1f,%d) rotate(90)">%s</text>'
                  % (shifts.x(index) - 4, bottom + 6, html.escape(entry))
                  for index, entry in enumerate(entries)]
    else:
        parts.append('<text x="%d" y="%d" text-anchor="middle">entry (position in one run\'s '
                     'order; see the table)</text>' % ((LEFT + width - RIGHT) // 2, bottom + 24))
    parts.append("</svg>\n")
    return '<?xml version="1.0" encoding="utf-8"?>\n' + "\n".join(parts)


def page_html(header, rows, svg):
    """A self-contained page: the plot, then the table; rows without an output are marked."""
    head = "".join("<th>%s</th>" % html.escape(column) for column in header)
    body = []
    for index, row in enumerate(rows):
        marked = ' class="none"' if row["step"] == "none" else ""
        cells = "".join("<td>%s</td>" % html.escape(row[column]) for column in header)
        body.append("<tr%s><td>%d</td>%s</tr>" % (marked, index + 1, cells))
    svg_body = svg[svg.index("<svg"):]
    return ("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Offsets</title><style>"
            "body{font-family:sans-serif;font-size:13px}table{border-collapse:collapse}"
            "th,td{border:1px solid #ccc;padding:2px 6px;text-align:right}"
            "td:nth-child(2),td:nth-child(3){text-align:left}tr.none{background:#fdd}"
            "svg{max-width:100%%;height:auto}</style></head><body>\n"
            "<p>%d rows; rows in red: every enlarge step stayed on the border, no output. "
            "Entry pixel (r, c) lands at output pixel (r + row_shift, c + col_shift).</p>\n"
            "%s\n<table><thead><tr><th>#</th>%s</tr></thead><tbody>\n%s\n</tbody></table>"
            "</body></html>\n" % (len(rows), svg_body, head, "\n".join(body)))


def write_views(table_path, page_path, plot_path):
    """offsets.html and offsets.svg of the table at `table_path`."""
    from halvo_workflow import files

    header, rows = offsets_table.read(table_path)
    svg = plot_svg(rows)
    files.write_atomically(plot_path, svg)
    files.write_atomically(page_path, page_html(header, rows, svg))
