"""The study's page a lab reads first: results/index.html, static (no script, nothing fetched).

It opens on the entries that could not be aligned (the tool stopped at them: its message says
why), then a summary (entries aligned, entries without an output and why, likely failures by the
quality measure), then one row per entry, worst first: a thumbnail of its overlay that links to
the full overlay (for an entry without an output, a thumbnail of it beside its reference), the
reference, the enlarge step, the translation and the quality. An output or
overlay missing when the page is written is shown as missing, never as aligned.
"""

import html
import os
import statistics

from halvo_workflow import files
from halvo_workflow import record
from halvo_workflow.study import shard as shard_job
from halvo_workflow.pages import slide_page
from halvo_workflow.study import turns
from halvo_workflow.record import ALIGNED, NEVER_LEFT_BORDER, OVERWRITTEN

MISSING = "missing: its output or overlay was deleted; run the workflow again"

# An alignment is a likely failure when its correlation is undefined (nothing landed, or a
# uniform plane), below this value, or this far below the median of its study: see
# workflow/README.md for the measurements behind both values.
LIKELY_FAILURE_CORRELATION = 0.5
LIKELY_FAILURE_BELOW_MEDIAN = 0.25


def flag_likely_failures(rows):
    """Marks rows[i]["likely_failure"] for the aligned rows of one study."""
    aligned = [row for row in rows if row["status"] == ALIGNED]
    values = [row["correlation"] for row in aligned if row.get("correlation") is not None]
    median = statistics.median(values) if values else None
    for row in rows:
        correlation = row.get("correlation")
        row["likely_failure"] = row["status"] == ALIGNED and (
            correlation is None or correlation < LIKELY_FAILURE_CORRELATION
            or (median is not None and correlation < median - LIKELY_FAILURE_BELOW_MEDIAN))
    return median


def sort_key(row):
    """Worst first: likely failures (lowest correlation first), entries without output, then the
    rest from the lowest correlation up; overwritten entries last."""
    correlation = row.get("correlation")
    value = -2.0 if correlation is None else correlation
    if row["likely_failure"]:
        return (0, value, row["case"], row["entry"])
    if row["status"] == NEVER_LEFT_BORDER:
        return (1, 0.0, row["case"], row["entry"])
    if row["status"] == OVERWRITTEN:
        return (3, 0.0, row["case"], row["entry"])
    return (2, value, row["case"], row["entry"])


STYLE = """
body { font: 14px/1.4 sans-serif; margin: 1.5em; color: #222; }
h1 { font-size: 1.5em; margin: 0 0 .3em; } h2 { font-size: 1.15em; margin: 1.2em 0 .4em; }
.summary { display: flex; flex-wrap: wrap; gap: .6em; margin: .6em 0; }
.figure { border: 1px solid #ccc; border-radius: 6px; padding: .4em .8em; min-width: 9em; }
.figure b { display: block; font-size: 1.6em; }
.bad { background: #fde8e8; border-color: #e0a0a0; } .warn { background: #fff6dc; }
table { border-collapse: collapse; } th, td { border-bottom: 1px solid #ddd; padding: 4px 8px;
  text-align: left; vertical-align: middle; } th { background: #f2f2f2; position: sticky; top: 0; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
tr.failure td { background: #fde8e8; } tr.missing td { background: #fff6dc; }
tr.overwritten td { color: #777; } img { display: block; border: 0; }
code { font-size: .95em; } ul { margin: .2em 0; }
"""


def _text(value):
    return html.escape(str(value), quote=True)


def _href(path):
    """A relative link for a file path (each part quoted, so any file name works)."""
    from urllib.parse import quote

    return quote(path.replace(os.sep, "/"))


def render(title, studies, note=""):
    """The page. `studies` is a list of dicts with case (empty for a study without cases),
    results (relative folder of the case's results, "" for the page's own folder), rows (see
    rows_for), median, unaligned (the stops of the entries the tool could not align) and, in a
    slide study, slides (slide_page.load; its rows named by slide_page.name_rows)."""
    rows = [row for study in studies for row in study["rows"]]
    unaligned = [(study["case"], stop) for study in studies for stop in study.get("unaligned", ())]
    aligned = [row for row in rows if row["status"] == ALIGNED]
    failures = [row for row in rows if row["likely_failure"]]
    missing = [row for row in rows if row["status"] == NEVER_LEFT_BORDER]
    overwritten = [row for row in rows if row["status"] == OVERWRITTEN]
    cases = [study["case"] for study in studies if study["case"]]
    study_slides = next((study["slides"] for study in studies if study.get("slides")), None)
    # rotation=search: the turn each entry was aligned in (turns.page_text); rotation=none: the
    # entries that look turned (turns.looks_turned).
    turned = any("turn" in row for row in rows)
    look_turned = [row for row in rows if row.get("looks_turned")]

    def who(row):
        return ("%s/" % row["case"] if row["case"] else "") + row["entry"]

    out = ["<!DOCTYPE html>", '<html lang="en"><head><meta charset="utf-8">',
           "<title>%s</title>" % _text(title), "<style>%s</style></head><body>" % STYLE,
           "<h1>%s</h1>" % _text(title)]
    if note:
        out.append("<p>%s</p>" % note)
    out += _links(studies)
    if study_slides:
        out += slide_page.summary(study_slides)
    if unaligned:
        out.append('<h2 class="unaligned">%d %s could not be aligned</h2><p>halvo_alignment '
                   "stopped at %s; the rest of the study was aligned without %s (see "
                   "<code>unaligned.tsv</code>).</p><ul>"
                   % (len(unaligned), "entry" if len(unaligned) == 1 else "entries",
                      "it" if len(unaligned) == 1 else "them",
                      "it" if len(unaligned) == 1 else "them"))
        for case, stop in unaligned:
            out.append("<li><code>%s</code> (reference <code>%s</code>): %s</li>"
                       % (_text(("%s/" % case if case else "") + record.name_in(stop["entry"])),
                          _text(record.name_in(stop["reference"]) if stop.get("reference")
                                else "none"), _text(stop["message"])))
        out.append("</ul>")
    out.append('<div class="summary">')
    figures = [
        ("entries", len(rows), ""),
        ("aligned", len(aligned), ""),
        ("likely failures", len(failures), "bad" if failures else ""),
        ("without output", len(missing), "warn" if missing else ""),
        ("overwritten", len(overwritten), "warn" if overwritten else ""),
    ]
    if unaligned:
        figures.insert(1, ("could not be aligned", len(unaligned), "bad"))
    if look_turned:
        figures.append(("look turned", len(look_turned), "warn"))
    gone = [row for row in rows if row["status"] == MISSING]
    if gone:
        figures.append(("missing since", len(gone), "bad"))
    if cases:
        figures.insert(0, ("cases", len(cases), ""))
    for label, count, css in figures:
        out.append('<div class="figure %s"><b>%d</b>%s</div>' % (css, count, _text(label)))
    out.append("</div>")
    if failures:
        out.append("<h2>Likely failures</h2><p>Correlation below %.2f, or more than %.2f below "
                   "the median of its study: check these overlays first.</p><ul>"
                   % (LIKELY_FAILURE_CORRELATION, LIKELY_FAILURE_BELOW_MEDIAN))
        for row in sorted(failures, key=sort_key):
            out.append("<li><code>%s</code>: correlation %s, overlap %s</li>"
                       % (_text(who(row)), _quality(row.get("correlation")),
                          _share(row.get("overlap"))))
        out.append("</ul>")
    if look_turned:
        out.append('<h2 class="look-turned">Sections that look turned</h2><p>These entries were '
                   "aligned as they are (a translation only), but the turn search finds that "
                   "they lie on their reference clearly better turned: rerun the study with "
                   "<code>--config rotation=search</code> to align them turned.</p><ul>")
        for row in look_turned:
            out.append("<li><code>%s</code>: %s</li>" % (_text(who(row)),
                                                         _text(row["looks_turned"])))
        out.append("</ul>")
    if missing or overwritten:
        out.append("<h2>Entries without an output</h2><ul>")
        for row in missing:
            out.append("<li><code>%s</code>: never left the border (every enlarge step's best "
                       "offset lay on the border of its range: a shift beyond the steps' reach, "
                       "or nothing to align, as on a blank slide)</li>" % _text(who(row)))
        for row in overwritten:
            out.append("<li><code>%s</code>: its output <code>%s</code> was overwritten by the "
                       "later entry <code>%s</code> of the same stem</li>"
                       % (_text(who(row)), _text(row["output"]), _text(row["overwritten_by"])))
        out.append("</ul>")
    medians = ["%s %.3f" % (study["case"] or "study", study["median"]) for study in studies
               if study["median"] is not None]
    if medians:
        out.append("<p>Median correlation: %s.</p>" % _text(", ".join(medians)))
    out.append("<h2>Every entry, worst first</h2>")
    out.append('<p class="legend">Overlays: reference in magenta, aligned image in green, both in '
               "gray. An entry without an output is shown on the right of its reference.</p>")
    out.append("<table><thead><tr><th>overlay</th>")
    if cases:
        out.append("<th>case</th>")
    # A turned entry's translation is that of its turned image: said where a turn was taken.
    any_turn = any(row.get("turned_entry") for row in rows)
    out.append("<th>entry</th><th>reference</th><th>step</th>%s"
               % (slide_page.HEAD if study_slides else
                  "<th>translation (rows, columns)%s</th>"
                  % ("<br><small>(a turned entry: after its turn)</small>" if any_turn else "")))
    out.append("<th>correlation</th><th>overlap</th><th>score</th><th>status</th>%s</tr>"
               "</thead><tbody>" % ("<th>turn</th>" if turned else ""))
    for row in sorted(rows, key=sort_key):
        css = ("failure" if row["likely_failure"] else "missing"
               if row["status"] in (NEVER_LEFT_BORDER, MISSING) else "overwritten"
               if row["status"] == OVERWRITTEN else "")
        out.append('<tr class="%s"><td>' % css)
        if row.get("thumbnail") and row["status"] == ALIGNED:
            out.append('<a href="%s"><img src="%s" alt="overlay of %s" loading="lazy"></a>'
                       % (_href(row["overlay"]), _href(row["thumbnail"]), _text(row["entry"])))
            if row.get("region"):
                out.append('<br><a href="%s">region at full resolution</a>'
                           % _href(row["region"]))
        elif row.get("pair"):
            out.append('<a href="%s"><img src="%s" alt="%s beside its reference" loading="lazy">'
                       "</a>" % (_href(row["pair"]), _href(row["pair"]), _text(row["entry"])))
        out.append("</td>")
        if cases:
            out.append("<td>%s</td>" % _text(row["case"]))
        translation = slide_page.translation(row) or (
            "%+d, %+d" % (row["row_shift"], row["col_shift"])
            if row.get("row_shift") is not None else "")
        status = row["status"]
        if row["likely_failure"]:
            status = "likely failure"
        elif status == OVERWRITTEN:
            status = "%s %s" % (OVERWRITTEN, row["overwritten_by"])
        if row.get("looks_turned"):
            status += "; looks turned (rerun with rotation=search)"
        out.append("<td><code>%s</code></td><td><code>%s</code></td><td class=num>%s</td>"
                   "<td class=num>%s</td>%s<td class=num>%s</td><td class=num>%s</td>"
                   "<td class=num>%s</td><td>%s</td></tr>"
                   % (_text(row["entry"]), _text(row["reference"]),
                      _text(row["step"] if row["status"] != NEVER_LEFT_BORDER else "none"),
                      _text(translation), slide_page.cells(row) if study_slides else "",
                      _quality(row.get("correlation")),
                      _share(row.get("overlap")), _text(row.get("score") or ""), _text(status)))
        if turned:
            out[-1] = out[-1][:-len("</tr>")] + "<td>%s</td></tr>" % _text(row.get("turn", ""))
    out.append("</tbody></table></body></html>")
    return "\n".join(out) + "\n"


def _links(studies):
    """The study's tables and log, per case where there are cases: offsets.tsv, its page and
    console.log (links relative to the page)."""
    out = ['<p class="files">']
    for study in studies:
        folder = study.get("results", "")
        links = ", ".join('<a href="%s">%s</a>' % (_href(os.path.join(folder, path)), label)
                          for path, label in (("offsets.tsv", "offsets.tsv"),
                                              (os.path.join("offsets", "offsets.html"),
                                               "offsets page"),
                                              ("console.log", "console.log")))
        out.append("%s%s<br>" % ("case <code>%s</code>: " % _text(study["case"])
                                 if study["case"] else "Tables and log: ", links))
    out.append("</p>")
    return out


def _quality(value):
    return "" if value is None else "%.3f" % value


def _share(value):
    return "" if value is None else "%.0f%%" % (100 * value)


def rows_for(case, entries, measured, prefix="", folder=None, pairs=None):
    """The page's rows of one study (or case): `entries` are its entry lines in one run's order,
    `measured` maps an output file to its overlay line (correlation, overlap, overlay and
    thumbnail relative to the overlays folder), `pairs` an entry path to the line of an entry
    without an output (its thumbnail beside its reference); `prefix` is the results folder
    relative to the page, `folder` that folder itself: an aligned entry whose output or overlay
    is not there is shown as missing."""
    rows = []
    for path, outcome in record.outcomes(entries).items():
        line = outcome["entry"]
        shown = record.shown_step(line)
        row = {"case": case, "entry": record.name_in(path), "output": line["output"],
               "path": path, "reference_path": line["reference"],
               "reference": record.name_in(line["reference"]), "status": outcome["status"],
               "overwritten_by": outcome["overwritten_by"] and record.name_in(
                   outcome["overwritten_by"]),
               "step": line["accepted_step"] or len(line["steps"]),
               "score": shown["score"] if shown else None}
        quality = measured.get(line["output"]) if outcome["status"] == ALIGNED else None
        if quality:
            row.update(correlation=quality["correlation"], overlap=quality["overlap"],
                       row_shift=line["row_shift"], col_shift=line["col_shift"],
                       **{key: os.path.join(prefix, "overlays", quality[key])
                          for key in ("overlay", "thumbnail", "region") if quality.get(key)})
        pair = (pairs or {}).get(path) if outcome["status"] == NEVER_LEFT_BORDER else None
        if pair and pair.get("thumbnail") and (folder is None or os.path.isfile(
                os.path.join(folder, "overlays", pair["thumbnail"]))):
            row["pair"] = os.path.join(prefix, "overlays", pair["thumbnail"])
        if folder is not None and row["status"] == ALIGNED and not all(
                os.path.isfile(os.path.join(folder, path)) for path in
                [line["output"]] + [os.path.join("overlays", quality[key]) for key in
                                    ("overlay", "thumbnail", "region") if quality and quality.get(key)]):
            row["status"] = MISSING
        rows.append(row)
    return rows


def main(job):
    """The rule index: the page over every run of the study."""
    studies = []
    results = os.path.dirname(job.output[0])
    study_slides = slide_page.load(job.params.slides)
    for run in job.params.runs:
        shards = [turns.study_lines(record.read(os.path.join(folder, shard_job.RECORD)), folder)
                  for folder in run["shards"]]
        entries = record.merge(shards, run["names"])
        rows = rows_for(run["case"], entries, record.read_overlays(run["overlays"]),
                        prefix=run["casedir"], folder=os.path.join(results, run["casedir"]),
                        pairs=record.read_pairs(run["overlays"]))
        kept = None
        if getattr(job.params, "rotation", "none") == "search":
            kept = turns.by_entry(run["shards"])
            for row in rows:
                choice = kept.get(row["path"])
                row["turn"] = turns.page_text(choice)
                row["turned_entry"] = choice is not None and not turns.is_identity(choice)
        else:
            # rotation=none: the shards' assessments of what looks turned.
            assessed = turns.by_entry(run["shards"], turns.ASSESSED_FILE)
            for row in rows:
                flag = turns.looks_turned(assessed.get(row["path"]))
                if flag:
                    row["looks_turned"] = flag
        order = {name: position for position, name in enumerate(run["names"])}
        unaligned = sorted((stop for folder in run["shards"] for stop in shard_job.unaligned(folder)),
                           key=lambda stop: order.get(record.name_in(stop["entry"]), len(order)))
        studies.append({"case": run["case"], "results": run["casedir"],
                        "rows": slide_page.name_rows(rows, study_slides, kept),
                        "median": flag_likely_failures(rows), "unaligned": unaligned,
                        "slides": study_slides})
    files.write_atomically(job.output[0], render(job.params.title, studies))
    with open(job.log[0], "w") as log:
        log.write("%d runs, %d entries\n" % (len(studies),
                                             sum(len(study["rows"]) for study in studies)))
