"""offsets.tsv: one row per reference and entry of a run, in one run's order, from the shards'
records and the overlay lines (see workflow/README.md, "The offsets table")."""

from halvo_workflow import record

COLUMNS = ("reference", "entry", "step", "x1", "x0", "score", "row_shift", "col_shift",
           "correlation", "overlap")
ESCAPES = {"\\": "\\", "t": "\t", "n": "\n", "r": "\r"}


def field(value):
    r"""A value as one field of a tab-separated line. Names may hold any character but "/" and
    NUL: a backslash, tab, line feed or carriage return is written as \\, \t, \n or \r, so
    every row stays one line of fields."""
    return (str(value).replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n")
            .replace("\r", "\\r"))


def unescape(text):
    """The inverse of `field`."""
    out = []
    characters = iter(text)
    for character in characters:
        if character == "\\":
            following = next(characters, "")
            out.append(ESCAPES.get(following, "\\" + following))
        else:
            out.append(character)
    return "".join(out)


def rows(entries, measured):
    """The rows of the table for entry lines in one run's order; `measured` maps an output file to
    its overlay line, whose correlation and overlap go on the row of the alignment whose output
    stays (empty on the others, and when the correlation is undefined). Each row is a dict of
    COLUMNS; the slide and turn columns are added to it by name."""
    staying = record.stays(entries)
    out = []
    for line in entries:
        shown = record.shown_step(line)
        if shown is None:
            continue
        accepted = line.get("accepted_step") is not None
        quality = measured.get(line["output"]) if id(line) in staying else None
        correlation = quality["correlation"] if quality else None
        out.append(dict(zip(COLUMNS, (
            line["reference"], line["path"], line["accepted_step"] if accepted else "none",
            shown["x1"], shown["x0"], shown["score"],
            line["row_shift"] if accepted else "", line["col_shift"] if accepted else "",
            "" if correlation is None else "%.4f" % correlation,
            "%.4f" % quality["overlap"] if quality else ""))))
    return out


def text(table_rows, columns=COLUMNS):
    """The text of offsets.tsv: the header line, then one line per row (a dict by column)."""
    return "".join("\t".join(field(value) for value in row) + "\n"
                   for row in [columns, *([row[column] for column in columns]
                                          for row in table_rows)])


def read(path):
    """(header, rows) of an offsets table; each row a dict of the header's columns."""
    with open(path, encoding="utf-8", newline="\n") as table:
        lines = table.read().split("\n")
    header = lines[0].split("\t")
    return header, [dict(zip(header, (unescape(cell) for cell in line.split("\t"))))
                    for line in lines[1:] if line]
