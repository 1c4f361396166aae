"""The study's page a lab reads first: results/index.html, static (no script, nothing fetched),
in plain words with a short glossary of the words it uses; and results/summary.txt, its counts
in a few lines (pages/summary.py, from the same rows).

It opens on the counts (every file in exactly one group: aligned, of which likely failures,
without an output, could not be read, and what the workflow left out), then the files the tool
could not read (what kind of file each is, with the tool's own message at hand), the likely
failures by the quality measure, the entries without an output and why, as their record shows
it (pages/reasons.py), then one row per entry, worst first: a thumbnail of its overlay that links
to the full overlay (for an entry without an output, a thumbnail of it beside its reference), the
reference, the search step, the translation and the quality. An output or overlay missing when
the page is written is shown as missing, never as aligned.
"""

import os
import statistics

from halvo_workflow import files, numbers
from halvo_workflow import record
from halvo_workflow.study import shards
from halvo_workflow.pages import reasons, slide_page, summary, templating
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
    """The order of the page's rows (page_row), worst first: likely failures (lowest correlation
    first), entries without output, then the rest from the lowest correlation up; overwritten
    entries last."""
    correlation = row.get("correlation")
    value = -2.0 if correlation is None else correlation
    if row["likely_failure"]:
        return (0, value, row["case"], row["entry"])
    if row["status"] == NEVER_LEFT_BORDER:
        return (1, 0.0, row["case"], row["entry"])
    if row["status"] == OVERWRITTEN:
        return (3, 0.0, row["case"], row["entry"])
    return (2, value, row["case"], row["entry"])


def page_studies(studies):
    """The studies as the page and summary.txt read them: each study's rows made page rows
    (page_row, with who and why)."""
    return [dict(study, rows=[page_row(row, study) for row in study["rows"]])
            for study in studies]


def render(title, studies, findings=(), annotation_problems=()):
    """The page. `studies` is a list of dicts with case (empty for a study without cases),
    results (relative folder of the case's results, "" for the page's own folder), rows (see
    rows_for, marked by flag_likely_failures), median, unaligned (the stops of the entries the
    tool could not align), turns (rotation=search: the turn kept per entry path, turns.by_entry),
    assessed (rotation=none: the shards' assessments per entry path) and, in a slide study,
    slides (slide_page.load); `findings` are the study check's (kind, path, reason), of which the
    page names the files and cases left out."""
    paged = page_studies(studies)
    counts = summary.tally(paged, findings)
    total = counts["total"]
    rows = [row for study in paged for row in study["rows"]]
    failures = sorted(total["failures"], key=sort_key)
    # rotation=search: the turn each entry was aligned in (turns.page_text); rotation=none: the
    # entries that look turned (turns.looks_turned).
    look_turned = [row for row in rows if row["looks_turned"]]
    cases = [study["case"] for study in studies if study["case"]]
    study_slides = next((study["slides"] for study in studies if study.get("slides")), None)
    figures = [
        ("file" if total["files"] == 1 else "files", total["files"], ""),
        ("aligned", len(total["aligned"]), ""),
        ("of them a likely failure" if len(failures) == 1 else "of them likely failures",
         len(failures), "bad" if failures else ""),
        ("without an output", len(total["no_output"]), "warn" if total["no_output"] else ""),
    ]
    if total["unreadable"]:
        figures.append((summary.unreadable_label(total["unreadable"]),
                        len(total["unreadable"]), "bad"))
    if total["overwritten"]:
        figures.append(("overwritten", len(total["overwritten"]), "warn"))
    if total["missing"]:
        figures.append(("missing since", len(total["missing"]), "bad"))
    if counts["left_out"]:
        figures.append(("left out", len(counts["left_out"]), "warn"))
    if look_turned:
        figures.append(("looks turned" if len(look_turned) == 1 else "look turned",
                        len(look_turned), "warn"))
    if cases:
        figures.insert(0, ("case" if len(cases) == 1 else "cases", len(cases), ""))
    return templating.render(
        "index.html", title=title, links=[_links(study) for study in studies],
        slides=slide_page.summary_values(study_slides) if study_slides else None,
        count_line=summary.count_line(total),
        case_lines=[(case, summary.count_line(case_counts))
                    for case, case_counts in counts["cases"]] if len(cases) > 1 else [],
        left_out=counts["left_out"],
        unaligned_label=summary.unreadable_label(total["unreadable"]),
        unaligned=total["unreadable"], figures=figures, failures=failures,
        look_turned=look_turned, missing=total["no_output"], overwritten=total["overwritten"],
        thresholds=(LIKELY_FAILURE_CORRELATION, LIKELY_FAILURE_BELOW_MEDIAN),
        medians=[(study["case"] or "study", study["median"]) for study in studies
                 if study["median"] is not None],
        cases=bool(cases), rows=sorted(rows, key=sort_key),
        folders=slide_page.glossary_folders(
            study_slides, [row for study in studies for row in study["rows"]]),
        turned=any(row["turn"] is not None for row in rows),
        any_turn=any(row["turned_entry"] for row in rows),
        annotations=[item for study in studies
                     for item in (study.get("carrying") or {}).get("annotation_files", ())],
        annotation_problems=list(annotation_problems))


def page_row(row, study):
    """A row of the page's table as the template lays it out, from an entry's row (rows_for,
    marked by flag_likely_failures) and what its study knows of it: in a slide study the slides
    it names and its translation on them, the turn it was aligned in (rotation=search) or the
    turn it looks to need (rotation=none)."""
    choice = (study.get("turns") or {}).get(row["path"])
    terms = slide_page.slide_terms(row, study.get("slides"), choice)
    assessed = study.get("assessed")
    looks_turned = turns.looks_turned(assessed.get(row["path"])) if assessed is not None else None
    status = row["status"]
    if row["likely_failure"]:
        css, shown = "failure", "likely failure"
    elif status == NEVER_LEFT_BORDER:
        css, shown = "missing", "no output (see why above)"
    elif status == MISSING:
        css, shown = "missing", status
    elif status == OVERWRITTEN:
        css, shown = "overwritten", "%s %s" % (OVERWRITTEN, row["overwritten_by"])
    else:
        css, shown = "", status
    if looks_turned:
        shown += "; looks turned (rerun with rotation=search)"
    translation = slide_page.translation(row, terms)
    if translation is None and row.get("row_shift") is not None:
        translation = "%s, %s" % (numbers.pixels(row["row_shift"]),
                                  numbers.pixels(row["col_shift"]))
    entry = terms["entry"] if terms else row["entry"]
    why = None
    if status == NEVER_LEFT_BORDER:
        why = (reasons.no_output(row["entry_line"], row.get("reference_line"), looks_turned)
               if row.get("entry_line") else
               {"shows": "every step's best offset lay on the edge of the area it searches",
                "cause": None, "short": None, "steps": []})
    shows_overlay = bool(row.get("thumbnail")) and status == ALIGNED
    image = terms["entry"] if terms else row["path"]
    return {
        "case": row["case"], "entry": entry, "who": _who(row["case"], entry),
        "reference": terms["reference"] if terms else row["reference"],
        "status": status, "likely_failure": row["likely_failure"],
        "correlation": row.get("correlation"), "overlap": row.get("overlap"),
        "output": row["output"], "overwritten_by": row["overwritten_by"],
        "css": css, "shown_status": shown, "looks_turned": looks_turned, "why": why,
        "overlay": row["overlay"] if shows_overlay else None,
        "thumbnail": row["thumbnail"] if shows_overlay else None,
        "region": row.get("region") if shows_overlay else None,
        "pair": None if shows_overlay else row.get("pair"),
        "step": None if status == NEVER_LEFT_BORDER else row["step"],
        "translation": translation or "", "slide": slide_page.cells(terms),
        "turn": None if study.get("turns") is None else (
            terms and terms.get("turn") or turns.page_text(choice)),
        "turned_entry": choice is not None and not turns.is_identity(choice),
        "carry": carry_links(study, image) if status != MISSING else [],
    }


def carry_links(study, image):
    """The links of what was carried onto an image (by its path in the study): its aligned slide,
    the annotations carried onto it, and its transform (in the run's transforms.json)."""
    carrying = study.get("carrying") or {}
    links = []
    if image in (carrying.get("aligned") or {}):
        links.append(("aligned slide (pyramidal TIFF)", carrying["aligned"][image]))
    for source, path in (carrying.get("annotations") or {}).get(image, []):
        links.append(("annotations of %s" % source.rsplit("/", 1)[-1], path))
    if image in (carrying.get("transformed") or ()):
        links.append(("transform", carrying["transforms"]))
    return links


def load_carrying(results, casedir, slide_study=None):
    """What the run's carrying left for the page: its transforms.json, the annotations carried
    (annotations/carried.json) and the aligned slides, as links relative to the page."""
    import json

    folder = os.path.join(results, casedir)
    carrying = {"transforms": os.path.join(casedir, "transforms.json"), "transformed": set(),
                "annotations": {}, "aligned": {}, "annotation_files": []}
    try:
        with open(os.path.join(folder, "transforms.json"), encoding="utf-8") as text:
            document = json.load(text)
        carrying["transformed"] = {item["image"] for item in document.get("transforms", ())}
    except (OSError, ValueError):
        pass
    try:
        with open(os.path.join(folder, "annotations", "carried.json"), encoding="utf-8") as text:
            carried = json.load(text)
    except (OSError, ValueError):
        carried = []
    if slide_study:
        from halvo_workflow.slides import aligned

        for written in aligned.records(slide_study):
            if written.get("aligned") and os.path.isfile(os.path.join(results,
                                                                      written["aligned"])):
                carrying["aligned"][written["slide"]] = written["aligned"]
    for item in carried:
        placed = [entry for entry in item["carried"]
                  if os.path.isfile(os.path.join(folder, entry["file"]))]
        for entry in placed:
            carrying["annotations"].setdefault(entry["image"], []).append(
                (item["image"], os.path.join(casedir, entry["file"])))
        carrying["annotation_files"].append({
            "annotations": item["annotations"], "image": item["image"],
            "carried": [dict(entry, file=os.path.join(casedir, entry["file"]))
                        for entry in placed],
            "not_carried": item["not_carried"], "error": item.get("error")})
    return carrying


_who = summary.who


def _links(study):
    """The study's tables and log (offsets.tsv, its page and console.log) with links relative to
    the page, under its case's name where there are cases."""
    folder = study.get("results", "")
    return {"case": study["case"],
            "files": [(os.path.join(folder, path), label)
                      for path, label in (("offsets.tsv", "offsets.tsv"),
                                          (os.path.join("offsets", "offsets.html"),
                                           "offsets page"),
                                          ("transforms.json", "transforms.json"),
                                          ("console.log", "console.log"))]}


def rows_for(case, entries, measured, prefix="", folder=None, pairs=None, references=None):
    """The entries of one study (or case) as the page reads them, one dict each: `entries` are its
    entry lines in one run's order, `measured` maps an output file to its overlay line (correlation, overlap, overlay and
    thumbnail relative to the overlays folder), `pairs` an entry path to the line of an entry
    without an output (its thumbnail beside its reference); `prefix` is the results folder
    relative to the page, `folder` that folder itself: an aligned entry whose output or overlay
    is not there is shown as missing. `references` maps a reference path to its record line:
    an entry without an output keeps its own record line and its reference's, which say why."""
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
        if outcome["status"] == NEVER_LEFT_BORDER:
            row.update(entry_line=line, reference_line=(references or {}).get(line["reference"]))
        pair = (pairs or {}).get(path) if outcome["status"] == NEVER_LEFT_BORDER else None
        if pair and pair.get("thumbnail") and (folder is None or os.path.isfile(
                os.path.join(folder, "overlays", pair["thumbnail"]))):
            row["pair"] = os.path.join(prefix, "overlays", pair["thumbnail"])
        shown_files = [line["output"]] + [
            os.path.join("overlays", quality[key]) for key in ("overlay", "thumbnail", "region")
            if quality and quality.get(key)]
        if folder is not None and row["status"] == ALIGNED and not all(
                os.path.isfile(os.path.join(folder, path)) for path in shown_files):
            row["status"] = MISSING
        rows.append(row)
    return rows


def main(job):
    """The rule index: the page over every run of the study."""
    studies = []
    results = os.path.dirname(job.output[0])
    study_slides = slide_page.load(job.params.slides)
    for run in job.params.runs:
        records = [shards.record_lines(folder) for folder in run["shards"]]
        entries = shards.entries(records, run["names"])
        references = {line["path"]: line for lines in records
                      for line in record.of_kind(lines, "reference")}
        rows = rows_for(run["case"], entries, record.read_overlays(run["overlays"]),
                        prefix=run["casedir"], folder=os.path.join(results, run["casedir"]),
                        pairs=record.read_pairs(run["overlays"]), references=references)
        kept = assessed = None
        if getattr(job.params, "rotation", "none") == "search":
            kept = turns.by_entry(run["shards"])
        else:
            # rotation=none: the shards' assessments of what looks turned.
            assessed = turns.by_entry(run["shards"], turns.ASSESSED_FILE)
        unaligned = shards.unaligned_entries(run["shards"], run["names"])
        run_lines = [line for lines in records for line in record.of_kind(lines, "run")]
        studies.append({"case": run["case"], "results": run["casedir"],
                        "size_limit": run_lines[0].get("size_limit") if run_lines else None,
                        "rows": rows, "median": flag_likely_failures(rows),
                        "unaligned": unaligned, "turns": kept, "assessed": assessed,
                        "slides": study_slides,
                        "carrying": load_carrying(
                            results, run["casedir"],
                            job.params.slides and job.params.slides["slide_study"])})
    findings = getattr(job.params, "findings", None) or []
    files.write_atomically(job.output[0], render(
        job.params.title, studies, findings,
        getattr(job.params, "annotation_problems", None) or ()))
    # summary.txt: the same studies and findings, the page's path in full.
    files.write_atomically(job.output[1], summary.text(
        job.params.title, page_studies(studies), findings, os.path.abspath(job.output[0]),
        getattr(job.params, "annotation_problems", None) or ()))
    with open(job.log[0], "w") as log:
        entries = sum(len(study["rows"]) for study in studies)
        log.write("%d %s, %d %s\n" % (len(studies), "run" if len(studies) == 1 else "runs",
                                      entries, "entry" if entries == 1 else "entries"))
