"""Why an entry got no output, and what kind of file the tool stopped at, in plain words, from
what the tool's record says of it; the page and summary.txt both say it this way.

The search (README.md, "What a run does"; src/geometry/enlarge_steps.hpp): search step k lays
the reference on a canvas with a white margin of m = 100 × k pixels on every side and tries
every offset (x0 row, x1 column) in [0, 2m)²; offset (m, m) leaves the entry where it is, and
offset (x0, x1) moves it by (m − x0, m − x1) pixels (down, right). A step's best offset on the
border of that square (a row or column of 0 or 2m − 1) is not used; an entry whose every step
ends so gets no output. The count a step maximises (best_offset.hpp): in "bright" mode, the
reference's light pixels minus those with a dark entry pixel on them, so it can be no more than
the reference's light pixels, and an offset where none of the entry's tissue lands on the
reference's light pixels reaches that; in "dark" mode, the dark pixels both share. The first of
equal best counts in scan order wins, so such a tie goes to the corner (0, 0).
"""

import math

from halvo_workflow import numbers

# Kinds of file the tool stopped at, as the page and the summary name them.
NOT_AN_IMAGE = "not an image"
DAMAGED = "damaged or incomplete"
TOO_LARGE = "too large"
CANNOT_OPEN = "could not be opened"
NOT_WRITTEN = "its output could not be written"
OTHER_STOP = "stopped the tool"
# The kinds that mean the file itself could not be read.
READ_KINDS = (NOT_AN_IMAGE, DAMAGED, TOO_LARGE, CANNOT_OPEN)

# The tool's stop sites of an entry (README.md, "Failures").
READ_SITE, SIZE_SITE, WRITE_SITE = "src/main:110:54", "src/main:115:62", "src/main:400:55"
# The error kinds that open the reader's errors (src/failure/error.cpp).
PREFIX = "an operation expected to succeed returned an error: "


def stop_kind(stop, size_limit=None):
    """(kind, plain words) of a stop of the tool at an entry: `stop` is its unaligned line
    (site, message); `size_limit` the side the tool refuses, as its record's run line says."""
    site, message = stop.get("site"), stop.get("message", "")
    error = message[len(PREFIX):] if message.startswith(PREFIX) else message
    if site == WRITE_SITE:
        return NOT_WRITTEN, ("the entry was aligned but its output could not be written "
                             "(a full disk or a folder in the way?)")
    if site == SIZE_SITE:
        limit = ("%d pixels or more on a side" % size_limit if size_limit
                 else "more pixels on a side than it takes")
        return TOO_LARGE, "too large: %s, which the tool refuses" % limit
    if error.startswith("unsupported image format ("):
        return NOT_AN_IMAGE, "an image format the tool does not read (%s)" % (
            error[len("unsupported image format ("):].split(")", 1)[0])
    if error.startswith("unsupported image format"):
        return NOT_AN_IMAGE, ("not an image: the tool does not recognise its format by its name "
                              "(a system file such as .DS_Store, a text file, ...)")
    if error.startswith("decoding error"):
        return DAMAGED, ("damaged or incomplete: the file could not be decoded as the image its "
                         "name says (a copy cut short, or another kind of file)")
    if error.startswith("memory limit exceeded"):
        return TOO_LARGE, "too large to decode within the tool's memory limit"
    if error.startswith("input/output error"):
        return CANNOT_OPEN, "could not be opened (%s)" % error.rsplit(": ", 1)[-1]
    return OTHER_STOP, "the tool stopped at it"


def _ceiling(reference):
    """The most a step can count on this reference in bright mode (its light pixels), or None."""
    if not reference or reference.get("mode") != "bright" or reference.get("dark_ratio") is None:
        return None, 0
    area = reference["width"] * reference["height"]
    # dark_ratio is a 32-bit float: the count it gives back is exact up to this many pixels.
    return round(area * (1.0 - reference["dark_ratio"])), math.ceil(area * 2.0 ** -24)


def _sides(step):
    """The edges of its search area that a step's best offset lies on."""
    last = 2 * 100 * step["step"] - 1
    sides = []
    if step["x0"] == 0:
        sides.append("top")
    if step["x0"] == last:
        sides.append("bottom")
    if step["x1"] == 0:
        sides.append("left")
    if step["x1"] == last:
        sides.append("right")
    return tuple(sides)


# Where the entry lies against its reference when the best offset keeps to one edge: the
# entry's tissue has to move the other way. At the bottom edge the entry moves up by m − 1.
WHERE = {"bottom": ("below", "lower", -1), "top": ("above", "higher", 0),
         "right": ("to the right of", "to the right", -1),
         "left": ("to the left of", "to the left", 0)}


def step_lines(entry):
    """One plain line per search step of an entry: where its best offset lay."""
    lines = []
    for step in entry["steps"]:
        margin = 100 * step["step"]
        sides = _sides(step)
        lines.append("step %d (offsets 0 to %d, %d = not moved): best at row %d, column %d%s; "
                     "score %s, %s matching pixels" % (
                         step["step"], 2 * margin - 1, margin, step["x0"], step["x1"],
                         " (%s edge)" % " and ".join(sides) if sides else "", step["score"],
                         numbers.grouped(step["matches"])))
    return lines


def no_output(entry, reference=None, looks_turned=None):
    """Why an entry whose every step's best offset lay on the border got no output: {"shows":
    what its record shows, "cause": a likely cause the record supports (or None), "short": the
    cause in a few words for summary.txt, "steps": step_lines}. `entry` is its record line,
    `reference` its reference's record line, `looks_turned` what the turn search's assessment
    says of it (turns.looks_turned) or None."""
    steps = entry["steps"]
    ceiling, slack = _ceiling(reference)
    ties = [ceiling is not None and step["x0"] == 0 and step["x1"] == 0
            and abs(step["matches"] - ceiling) <= slack for step in steps]
    # The first step from which every step is a tie at the corner.
    first_tie = next((index for index in range(len(steps)) if all(ties[index:])), len(steps))
    # Steps from the first on the same single edge, before the ties.
    same = 0
    edge = _sides(steps[0]) if steps else ()
    if len(edge) == 1:
        while same < first_tie and _sides(steps[same]) == edge:
            same += 1
    parts, causes, short = [], [], []
    if same >= 2:
        where, where_short, less = WHERE[edge[0]]
        reach = 100 * same + less
        parts.append("steps 1 to %d each found the best match at the %s edge of the area they "
                     "search, each step farther out" % (same, edge[0]))
        causes.append("a shift beyond reach: the entry seems to lie %d pixels or more %s its "
                      "reference%s" % (reach, where, ", more than any step reaches"
                                       if same == len(steps) == 7 else ""))
        short.append("shifted beyond reach (%d px or more %s)" % (reach, where_short))
    if first_tie < len(steps):
        k = steps[first_tie]["step"]
        parts.append("from step %d on, the best offset is the corner of the area searched (row 0, "
                     "column 0: the entry moved %d pixels down and right), where none of the "
                     "entry's tissue lands on the reference's light background: it scores %s, "
                     "as high as any offset can on this reference, and the search takes the "
                     "first of equal offsets, the corner" % (k, 100 * k, steps[first_tie]["score"]))
        sizes = [(reference["height"], "the reference's height"),
                 (reference["width"], "the reference's width"),
                 (entry["height"], "the entry's height"), (entry["width"], "the entry's width")]
        side, name = min(sizes, key=lambda size: size[0])
        if k == 1:
            causes.append("a blank or nearly blank section: even moved only 100 pixels, none of "
                          "its tissue lies on the reference's background (or its tissue lies "
                          "mostly outside its image)")
            short.append("blank or nearly blank")
        if 100 * k * 2 >= side:
            causes.append("the image is small for the search: step %d's margin of %d pixels is "
                          "half or more of %s (%s), so moved that far the entry barely "
                          "meets the reference" % (k, 100 * k, name,
                                                   numbers.counted(side, "pixel")))
            short.append("the image is small (%d px) for step %d's %d px margin" % (side, k,
                                                                                  100 * k))
    elif ceiling is None and steps and all(step["matches"] == 0 for step in steps):
        parts.append("no step found a single matching pixel")
        causes.append("a blank section: it shows no tissue to match")
        short.append("blank")
    if looks_turned:
        causes.append("the section " + looks_turned)
        short.append("looks turned")
    if not parts:
        parts.append("every step's best offset lay on the edge of the area it searches")
    return {"shows": "; ".join(parts), "cause": "; ".join(causes) or None,
            "short": "; ".join(short) or None, "steps": step_lines(entry)}
