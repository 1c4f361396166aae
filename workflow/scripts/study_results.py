"""The last step of a study: overlays put in place, offsets.tsv per run, and index.html."""

import json
import os
import shutil

import halvo_study
import study_index

OFFSET_COLUMNS = (*halvo_study.OFFSET_COLUMNS, "correlation", "overlap")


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
                for key in ("overlay", "thumbnail", "region"):
                    if key not in record:
                        continue
                    relative = os.path.relpath(record[key], "overlays")
                    link_or_copy(os.path.join(folder, relative), os.path.join(target, relative))
                measured[record["output"]] = record
    return measured


def read_measured(overlay_folders):
    """{output name: record} from the records the overlay step wrote per shard."""
    measured = {}
    for folder in overlay_folders:
        with open(os.path.join(folder, "records.json")) as records:
            for record in json.load(records):
                measured[record["output"]] = record
    return measured


def offset_rows_with_quality(log_text, references, names, reference_sizes, entry_sizes,
                             measured, extra=None):
    """The rows of offsets.tsv: the offsets of every reference and entry, then the correlation
    and overlap on the row of the alignment whose output stays (empty on the others), then the
    cells `extra` (columns, cells(row)) adds to each row."""
    outcomes = study_index.entry_outcomes(log_text, references, names)
    rows = []
    for row in halvo_study.offset_rows(log_text, references, names, reference_sizes,
                                       entry_sizes):
        reference = row[0][len("fix_data/"):]
        name = row[1][len("ihc_data/"):]
        outcome = outcomes[name]
        record = measured.get(outcome["output"])
        stays = (row[2] != "none" and outcome["status"] == study_index.ALIGNED
                 and outcome["reference"] == reference and record is not None)
        correlation = record["correlation"] if stays else None
        row = (*row, "" if correlation is None else "%.4f" % correlation,
               "%.4f" % record["overlap"] if stays else "")
        rows.append((*row, *extra[1](row)) if extra else row)
    return rows


def write_offsets(path, log_path, run, shard_folders, overlay_folders, overlay_program,
                  extra=None):
    """offsets.tsv of one run (see workflow/README.md); `extra` = (columns, cells(row)) adds
    columns after the quality (a slide study's slide columns)."""
    with open(log_path) as log:
        log_text = log.read()
    entry_sizes = {}
    for folder in shard_folders:
        entry_sizes.update(halvo_study.read_entry_sizes(folder))
    _, blocks, _ = halvo_study.parse_log(log_text)
    used = [reference for reference, (_, entries) in zip(run["references"], blocks)
            if any(halvo_study.entry_wrote_output(score_lines) for _, score_lines in entries)]
    reference_sizes = dict(zip(used, halvo_study.image_dimensions(
        overlay_program, [halvo_study.run_source(run, "fix_data", name) for name in used])))
    rows = offset_rows_with_quality(log_text, run["references"], run["names"], reference_sizes,
                                    entry_sizes, read_measured(overlay_folders), extra)
    columns = (*OFFSET_COLUMNS, *extra[0]) if extra else OFFSET_COLUMNS
    halvo_study.write_atomically(path, "".join(
        "\t".join(halvo_study.tsv_field(value) for value in row) + "\n"
        for row in [columns, *rows]))


def publish(results, runs, work_of, index_path, title):
    """Puts every run's overlays in place, then writes the page over all runs."""
    studies = []
    for casedir, run in runs.items():
        run_results = os.path.join(results, casedir)
        folders = [os.path.join(work_of(casedir), "overlays_%d" % index) for index in run["shards"]]
        measured = collect_overlays(run_results, folders)
        with open(os.path.join(run_results, "console.log")) as log:
            log_text = log.read()
        rows = study_index.rows_for(run["case"], log_text, run["references"], run["names"],
                                    measured, prefix=casedir)
        median = study_index.flag_likely_failures(rows)
        studies.append({"case": run["case"], "rows": rows, "median": median})
    with open(index_path, "w", encoding="utf-8") as page:
        page.write(study_index.render(title, studies))
