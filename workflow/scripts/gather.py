"""The gather step of one run (the study, or one case), once every shard has completed: the
outputs linked into the results, the overlays put in RESULTS/overlays/, one run's console.log,
offsets.tsv and its views (offsets/offsets.html, offsets/offsets.svg).

Run by the rule `gather` (rules/gather.smk).
"""

import os
import shutil

import console_log
import files
import offsets_table
import offsets_view
import record


def collect_overlays(results, overlay_folders, measured):
    """RESULTS/overlays/ rebuilt from the shards' overlay folders (so that an entry removed from
    the study leaves no overlay behind)."""
    target = os.path.join(results, "overlays")
    if os.path.isdir(target):
        shutil.rmtree(target)
    os.makedirs(os.path.join(target, "thumbnails"))
    for folder in overlay_folders:
        for line in record.read_lines(os.path.join(folder, record.OVERLAYS_FILE)):
            for key in ("overlay", "thumbnail", "region"):
                if line.get(key):
                    files.link_or_copy(os.path.join(folder, line[key]),
                                       os.path.join(target, line[key]))


def main(job):
    params, output = job.params, job.output
    results = os.path.dirname(output.log)
    shards = []
    for folder, stdout_path, record_path in zip(job.input.shards, params.stdout,
                                                params.records):
        files.link_outputs(folder, results)
        lines = record.read(record_path)
        if not record.completed(lines):
            raise record.RecordError("%s does not end with a completed line" % record_path)
        with open(stdout_path, encoding="utf-8", newline="") as out:
            shards.append((out.read(), lines))
    measured = record.read_overlays(job.input.overlays)
    collect_overlays(results, job.input.overlays, measured)
    files.write_atomically(output.log, console_log.rebuild(shards, params.names))

    entries = record.merge([lines for _, lines in shards], params.names)
    rows = offsets_table.rows(entries, measured)
    columns = offsets_table.COLUMNS
    if params.slides:
        import slides

        columns = (*columns, *slides.SLIDE_COLUMNS)
        rows = [(*row, *slides.row_cells(row, params.slides["slide_study"],
                                         params.slides["slide_paths"])) for row in rows]
    files.write_atomically(output.offsets, offsets_table.text(rows, columns))
    offsets_view.write_views(output.offsets, output.page, output.plot)
    with open(job.log[0], "w") as log:
        log.write("%d shards, %d entry lines, %d outputs with overlays\n"
                  % (len(shards), len(entries), len(measured)))


if __name__ == "__main__":
    import job

    main(job.read())  # the job on standard input (rules/common.smk, run_script)
