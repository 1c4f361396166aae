"""results/summary.txt, the few lines to read at the end of a run, and the counts the page shows:
both come from `tally`, over the same studies the page is rendered from (index.render), so the
page and the summary never disagree.

    Study S: 95 files in 3 cases
      92 aligned, 4 of them likely failures (see the page)
      1 without an output: case2/x.png (the image is small (300 px) for step 2's 200 px margin)
      2 could not be read: case1/.DS_Store (not an image), case3/y.png (damaged or incomplete)
      left out: case4 (a case holding ihc_data/ but no fix_data/: the workflow does not run it)
      case case1: 40 files: 39 aligned (of which 1 likely failure), 1 could not be read (...)
      ...
    Page: /path/results/index.html
"""

import os

from halvo_workflow import record
from halvo_workflow.pages import reasons, slide_page
from halvo_workflow.record import ALIGNED, NEVER_LEFT_BORDER, OVERWRITTEN

# Names listed on one line of the summary before "and N more".
LISTED = 5


def _plural(count, one, many=None):
    return "%d %s" % (count, one if count == 1 else (many or one + "s"))


def who(case, name):
    """An entry named with its case, as the page and the summary name it: `patient_1/a.png`."""
    return ("%s/" % case if case else "") + name


def _unreadable(study):
    """The entries the tool stopped at in one study, with the kind of file each is; in a slide
    study named as its page names them (by their slides, or with their folders)."""
    study_slides = study.get("slides")

    def name(path):
        return slide_page.shown_name(path, study_slides) if study_slides else \
            record.name_in(path)

    out = []
    for stop in study.get("unaligned", ()):
        kind, words = reasons.stop_kind(stop, study.get("size_limit"))
        out.append({"who": who(study["case"], name(stop["entry"])),
                    "path": stop["entry"], "kind": kind, "words": words,
                    "reference": name(stop["reference"]) if stop.get("reference")
                    else "none", "message": stop["message"]})
    return out


def _counts(rows, unreadable):
    """The counts of one study (or of all): every file once, in exactly one group."""
    aligned = [row for row in rows if row["status"] == ALIGNED]
    return {
        "files": len(rows) + len(unreadable),
        "aligned": aligned,
        "failures": [row for row in aligned if row["likely_failure"]],
        "no_output": [row for row in rows if row["status"] == NEVER_LEFT_BORDER],
        "overwritten": [row for row in rows if row["status"] == OVERWRITTEN],
        "missing": [row for row in rows
                    if row["status"] not in (ALIGNED, NEVER_LEFT_BORDER, OVERWRITTEN)],
        "unreadable": unreadable,
    }


def unreadable_label(unreadable):
    """"could not be read" when the tool stopped only at files it could not read."""
    if all(item["kind"] in reasons.READ_KINDS for item in unreadable):
        return "could not be read"
    return "could not be aligned"


def _kinds(unreadable):
    kinds = {}
    for item in unreadable:
        kinds[item["kind"]] = kinds.get(item["kind"], 0) + 1
    return ", ".join("%d %s" % (count, kind) for kind, count in kinds.items())


def count_line(counts):
    """The counts in one sentence that adds up: "95 files: 92 aligned (of which 4 likely
    failures), 1 without an output, 2 could not be read (1 not an image, 1 damaged or
    incomplete)"."""
    parts = []
    if counts["aligned"] or not counts["files"]:
        failures = len(counts["failures"])
        parts.append("%d aligned%s" % (len(counts["aligned"]), " (of which %s)" % _plural(
            failures, "likely failure") if failures else ""))
    if counts["no_output"]:
        parts.append("%d without an output" % len(counts["no_output"]))
    if counts["overwritten"]:
        parts.append("%d whose output a later entry of the same name overwrote"
                     % len(counts["overwritten"]))
    if counts["missing"]:
        parts.append("%d whose output or overlay has gone since (run again)"
                     % len(counts["missing"]))
    if counts["unreadable"]:
        parts.append("%d %s (%s)" % (len(counts["unreadable"]),
                                     unreadable_label(counts["unreadable"]),
                                     _kinds(counts["unreadable"])))
    return "%s: %s" % (_plural(counts["files"], "file"), ", ".join(parts))


def _stopped_paths(studies):
    return {who(study["case"], stop["entry"]) for study in studies
            for stop in study.get("unaligned", ())}


def tally(studies, findings=()):
    """What the page's counts and summary.txt say: {"total": counts over every study, "cases":
    [(case, counts)] (one per study, the case empty for a study without cases), "left_out":
    the findings of the study check that no count holds: files and cases the workflow left out
    (kind "omit"), names the tool passes over (kind "skip"), and any entry the check expected
    the tool to stop at that it did not stop at}. `studies` are index.render's, their rows
    marked (index.flag_likely_failures) and turned into page rows (index.page_row);
    `findings` are the study check's, as dicts of kind, path and reason."""
    cases = []
    for study in studies:
        cases.append((study["case"], _counts(study["rows"], _unreadable(study))))
    total = _counts([row for study in studies for row in study["rows"]],
                    [item for _, counts in cases for item in counts["unreadable"]])
    stopped = _stopped_paths(studies)
    left_out = [dict(finding) for finding in findings
                if not (finding["kind"] == "stop" and finding["path"] in stopped)]
    for finding in left_out:
        finding["what"] = {"omit": "left out", "skip": "passed over"}.get(
            finding["kind"], "flagged by the check")
    return {"total": total, "cases": cases, "left_out": left_out}


def _listed(items):
    names = items[:LISTED]
    more = len(items) - len(names)
    return ", ".join(names) + (", and %d more (see the page)" % more if more else "")


def _carried_lines(studies, results, annotation_problems=()):
    """What was carried to other images: the aligned slides and the annotation files, with
    where they are."""
    lines = []
    aligned = sum(len((study.get("carrying") or {}).get("aligned") or {}) for study in studies)
    if aligned:
        lines.append("Aligned slides: %s in %s" % (_plural(aligned, "slide"),
                                                    os.path.join(results, "aligned_slides")))
    files = [item for study in studies
             for item in (study.get("carrying") or {}).get("annotation_files", ())]
    refused = len(annotation_problems) + sum(1 for item in files if item.get("error"))
    files = [item for item in files if not item.get("error")]
    if files or refused:
        written = sum(len(item["carried"]) for item in files)
        lines.append("Annotations: %s carried to %s (annotations/ under the results)%s"
                     % (_plural(len(files), "file"), _plural(written, "image"),
                        "; %s not carried (see the page)" % _plural(refused, "file")
                        if refused else ""))
    return lines


def text(title, studies, findings, page, annotation_problems=()):
    """summary.txt: the study's counts, who got no output and why, what could not be read and
    what was left out, the counts per case, and the page's path."""
    counts = tally(studies, findings)
    total = counts["total"]
    case_names = [case for case, _ in counts["cases"] if case]
    lines = ["%s: %s%s" % (title, _plural(total["files"], "file"),
                           " in %s" % _plural(len(case_names), "case") if case_names else "")]
    failures = len(total["failures"])
    lines.append("  %d aligned%s" % (len(total["aligned"]), ", %d of them %s (see the page)" % (
        failures, "a likely failure" if failures == 1 else "likely failures")
        if failures else ""))
    if total["no_output"]:
        lines.append("  %d without an output: %s" % (len(total["no_output"]), _listed([
            "%s (%s)" % (row["who"], row["why"]["short"] or row["why"]["shows"])
            for row in total["no_output"]])))
    if total["overwritten"]:
        lines.append("  %d without an output of its own (a later entry of the same name "
                     "overwrote it): %s" % (len(total["overwritten"]), _listed(
                         [row["who"] for row in total["overwritten"]])))
    if total["missing"]:
        lines.append("  %d whose output or overlay has gone since: run again: %s" % (
            len(total["missing"]), _listed([row["who"] for row in total["missing"]])))
    if total["unreadable"]:
        lines.append("  %d %s: %s" % (len(total["unreadable"]),
                                      unreadable_label(total["unreadable"]), _listed([
                                          "%s (%s)" % (item["who"], item["kind"])
                                          for item in total["unreadable"]])))
    by_kind = {}
    for finding in counts["left_out"]:
        by_kind.setdefault(finding["what"], []).append(
            "%s (%s)" % (finding["path"], finding["reason"]))
    for what, items in by_kind.items():
        lines.append("  %s: %s" % (what, _listed(items)))
    if len(case_names) > 1:
        for case, case_counts in counts["cases"]:
            lines.append("  case %s: %s" % (case, count_line(case_counts)))
    lines += _carried_lines(studies, os.path.dirname(page), annotation_problems)
    lines.append("Page: %s" % page)
    return "\n".join(lines) + "\n"
