"""The offsets table of a study as a page and a plot for the HTML report.

The page holds the plot and the whole table; the plot shows, per entry in one run's order, the
score of each reference and the translation applied to the entry, so that an entry whose score or
shift differs from the others stands out in a study of hundreds without reading every caption.
"""

import html
import io

import offsets_table

SHIFT_COLUMNS = ("row_shift", "col_shift")


def plot_svg(rows):
    """An SVG of the score and of the shifts per entry, one series per reference."""
    import matplotlib

    matplotlib.use("Agg")
    matplotlib.rcParams["svg.hashsalt"] = "halvo"
    from matplotlib import pyplot

    entries = list(dict.fromkeys(row["entry"] for row in rows))
    position = {entry: index for index, entry in enumerate(entries)}
    references = list(dict.fromkeys(row["reference"] for row in rows))
    width = min(40.0, max(6.0, 0.12 * len(entries)))
    figure, (score_axis, shift_axis) = pyplot.subplots(2, 1, sharex=True, figsize=(width, 6.5),
                                                       constrained_layout=True)
    for reference in references:
        mine = [row for row in rows if row["reference"] == reference]
        score_axis.plot([position[row["entry"]] for row in mine],
                        [float(row["score"]) for row in mine], marker="o", markersize=3,
                        linewidth=0.8, label=reference)
        rejected = [row for row in mine if row["step"] == "none"]
        if rejected:
            score_axis.scatter([position[row["entry"]] for row in rejected],
                               [float(row["score"]) for row in rejected], marker="x",
                               color="red", zorder=3, label="%s: no output" % reference)
        accepted = [row for row in mine if row["step"] != "none"]
        for column, style in zip(SHIFT_COLUMNS, ("o", "s")):
            shift_axis.plot([position[row["entry"]] for row in accepted],
                            [int(row[column]) for row in accepted], marker=style, markersize=3,
                            linewidth=0, label="%s, %s" % (column, reference))
    score_axis.set_ylabel("score")
    score_axis.set_title("Score of the accepted (or last) enlarge step per entry")
    shift_axis.set_ylabel("pixels")
    shift_axis.set_title("Translation applied to each entry (row_shift, col_shift)")
    shift_axis.axhline(0, color="gray", linewidth=0.5)
    for axis in (score_axis, shift_axis):
        axis.grid(True, linewidth=0.3)
        axis.legend(fontsize="small", loc="best")
    if len(entries) <= 60:
        shift_axis.set_xticks(range(len(entries)))
        shift_axis.set_xticklabels(entries, rotation=90, fontsize="small")
    else:
        shift_axis.set_xlabel("entry (position in one run's order; see the table)")
    out = io.StringIO()
    figure.savefig(out, format="svg", metadata={"Date": None})
    pyplot.close(figure)
    return out.getvalue()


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
    import files

    header, rows = offsets_table.read(table_path)
    svg = plot_svg(rows)
    files.write_atomically(plot_path, svg)
    files.write_atomically(page_path, page_html(header, rows, svg))
