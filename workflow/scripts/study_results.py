"""The last step of a study: overlays put in place, offsets.tsv per run, and index.html."""

import json
import os
import shutil

import halvo_study
import study_index

OFFSET_COLUMNS = ("reference", "entry", "step", "x1", "x0", "score", "row_shift", "col_shift",
                  "correlation", "overlap")


def link_or_copy(source, target):
    """A hard link where the file system allows it, a copy otherwise."""
    if os.path.lexists(target):
        os.unlink(target)
    try:
        os.link(source, target)
    except OSError:
        shutil.copyfile(source, target)


def collect_overlays(results, overlay_folders):
    """Puts every shard's overlays and thumbnails into RESULTS/overlays (which is rebuilt, so an
    entry removed from the study leaves no overlay behind); returns {output name: record}."""
    target = os.path.join(results, "overlays")
    if os.path.isdir(target):
        shutil.rmtree(target)
    os.makedirs(os.path.join(target, "thumbnails"))
    measured = {}
    for folder in overlay_folders:
        with open(os.path.join(folder, "records.json")) as records:
            for record in json.load(records):
                for key in ("overlay", "thumbnail"):
                    relative = os.path.relpath(record[key], "overlays")
                    link_or_copy(os.path.join(folder, relative), os.path.join(target, relative))
                measured[record["output"]] = record
    return measured


def offset_lines(log_text, references, names, measured):
    """offsets.tsv: a header, then per reference and entry in one run's order its step (or
    `none` when every step stayed on the border), offset, score, translation and quality. The
    translation and quality are given for the alignment that wrote the output that stays."""
    outcomes = study_index.entry_outcomes(log_text, references, names)
    _, blocks, _ = halvo_study.parse_log(log_text)
    lines = ["\t".join(OFFSET_COLUMNS)]
    for reference_index, (_, entries) in enumerate(blocks):
        for name, (path_line, score_lines) in zip(names, entries):
            step, x1, x0, score = study_index.offset(score_lines)
            wrote = halvo_study.entry_wrote_output(score_lines)
            outcome = outcomes[name]
            record = measured.get(outcome["output"])
            final = (wrote and outcome["status"] == study_index.ALIGNED
                     and outcome["reference"] == references[reference_index] and record)
            row = [references[reference_index], path_line.strip('"'),
                   str(step) if wrote else "none", str(x1), str(x0), score,
                   str(record["row_shift"]) if final else "",
                   str(record["col_shift"]) if final else "",
                   "%.4f" % record["correlation"] if final and record["correlation"] is not None
                   else "",
                   "%.4f" % record["overlap"] if final else ""]
            lines.append("\t".join(row))
    return "".join(line + "\n" for line in lines)


def publish(results, runs, work_of, index_path, title):
    """Writes every run's overlays folder and offsets.tsv, then the page over all runs."""
    studies = []
    for casedir, run in runs.items():
        run_results = os.path.join(results, casedir)
        folders = [os.path.join(work_of(casedir), "overlays_%d" % index) for index in run["shards"]]
        measured = collect_overlays(run_results, folders)
        with open(os.path.join(run_results, "console.log")) as log:
            log_text = log.read()
        with open(os.path.join(run_results, "offsets.tsv"), "w") as offsets:
            offsets.write(offset_lines(log_text, run["references"], run["names"], measured))
        rows = study_index.rows_for(run["case"], log_text, run["references"], run["names"],
                                    measured, prefix=casedir)
        median = study_index.flag_likely_failures(rows)
        studies.append({"case": run["case"], "rows": rows, "median": median})
    with open(index_path, "w", encoding="utf-8") as page:
        page.write(study_index.render(title, studies))
