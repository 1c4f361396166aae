"""The gather step of one run (the study, or one case), once every shard has completed: the
outputs linked into the results, the overlays put in RESULTS/overlays/, one run's console.log,
offsets.tsv and its views (offsets/offsets.html, offsets/offsets.svg), transforms.json (every
alignment's matrix, carrying/transforms.py), and unaligned.tsv: the
entries the tool stopped at, with its message (the console log is then one run's without them).

What it put in place is listed in .shards/gathered.json, so that a rerun finds a file deleted
since and puts it back (rules/gather.smk, `repair`).

Run by the rule `gather` (rules/gather.smk).
"""

import json
import os
import shutil

from halvo_workflow import files, numbers, record
from halvo_workflow.pages import offsets_page as offsets_view
from halvo_workflow.study import console_log, offsets_table, turns
from halvo_workflow.study import shards as shards_


UNALIGNED_COLUMNS = ("entry", "reference", "site", "message")
MANIFEST = "gathered.json"


def collect_overlays(results, overlay_folders, measured):
    """RESULTS/overlays/ rebuilt from the shards' overlay folders (so that an entry removed from
    the study leaves no overlay behind); returns the paths put there, relative to `results`."""
    target = os.path.join(results, "overlays")
    if os.path.isdir(target):
        shutil.rmtree(target)
    os.makedirs(os.path.join(target, "thumbnails"))
    placed = []
    for folder in overlay_folders:
        for line in record.read_overlay_lines(folder):
            for key in ("overlay", "thumbnail", "region"):
                if line.get(key):
                    files.link_or_copy(os.path.join(folder, line[key]),
                                       os.path.join(target, line[key]))
                    placed.append(os.path.join("overlays", line[key]))
    return placed


def unaligned_text(stops):
    return offsets_table.text([{column: stop[column] or "" for column in UNALIGNED_COLUMNS}
                               for stop in stops], UNALIGNED_COLUMNS)


def turned_rows(rows, columns, kept, slides_params):
    """rotation=search: each row gains the entry's turn (angle, mirror) and its bound
    (turns.TURN_COLUMNS) and, for a slide, the level-0 rigid transform and the bound in level-0
    pixels (turns.RIGID_COLUMNS, turns.SLIDE_BOUND_COLUMNS)."""
    columns = (*columns, *turns.TURN_COLUMNS)
    for row in rows:
        row.update(zip(turns.TURN_COLUMNS, turns.turn_cells(kept.get(row["entry"]))))
    if not slides_params:
        return columns
    from halvo_workflow import slides

    rigid_columns = (*turns.RIGID_COLUMNS, *turns.SLIDE_BOUND_COLUMNS)
    for row in rows:
        moving = None
        if row["row_shift"] != "" and row["reference"] in slides_params["slide_paths"] and \
                row["entry"] in slides_params["slide_paths"]:
            moving = slides.read_json(slides.sidecar(slides_params["slide_study"], row["entry"]))
        row.update(zip(rigid_columns, turns.rigid_cells(kept.get(row["entry"]), moving,
                                                        row["row_shift"], row["col_shift"])))
    return (*columns, *rigid_columns)


def transforms_text(shards, entries, kept, slides_params):
    """transforms.json: every alignment's matrix from the entry's pixels (a slide's level 0) to
    its reference's, and back."""
    from halvo_workflow.carrying import transforms

    references = record.of_kind(shards[0][1], "reference") if shards else []
    read_sidecar = None
    if slides_params:
        from halvo_workflow import slides

        def read_sidecar(path):
            return slides.read_json(slides.sidecar(slides_params["slide_study"], path))
    return transforms.text(transforms.build(entries, references, kept, slides_params,
                                            read_sidecar))


def main(job):
    params, output = job.params, job.output
    results = os.path.dirname(output.log)
    shards, placed = [], []
    for folder in job.input.shards:
        lines = shards_.record_lines(folder)
        placed += shards_.link_outputs(folder, results, lines)
        shards.append((shards_.standard_output(folder), lines))
    measured = record.read_overlays(job.input.overlays)
    placed += collect_overlays(results, job.input.overlays, measured)
    files.write_atomically(output.log, console_log.rebuild(shards, params.names))
    files.write_atomically(output.unaligned, unaligned_text(
        shards_.unaligned_entries(job.input.shards, params.names)))

    entries = shards_.entries([lines for _, lines in shards], params.names)
    rows = offsets_table.rows(entries, measured)
    columns = offsets_table.COLUMNS
    if params.slides:
        from halvo_workflow import slides

        columns = (*columns, *slides.SLIDE_COLUMNS)
        for row in rows:
            row.update(zip(slides.SLIDE_COLUMNS, slides.row_cells(
                row, params.slides["slide_study"], params.slides["slide_paths"])))
    kept = turns.by_entry(job.input.shards) if params.rotation == "search" else {}
    if params.rotation == "search":
        columns = turned_rows(rows, columns, kept, params.slides)
    files.write_atomically(output.offsets, offsets_table.text(rows, columns))
    files.write_atomically(output.transforms, transforms_text(shards, entries, kept,
                                                              params.slides))
    offsets_view.write_views(output.offsets, output.page, output.plot)
    files.write_atomically(os.path.join(os.path.dirname(job.log[0]), MANIFEST),
                           json.dumps({"files": placed, "repair": params.repair,
                                       "token": os.urandom(8).hex()}, indent=0) + "\n")
    with open(job.log[0], "w") as log:
        log.write("%s, %s, %s with overlays\n"
                  % (numbers.counted(len(shards), "shard"),
                     numbers.counted(len(entries), "entry line"),
                     numbers.counted(len(measured), "output")))
