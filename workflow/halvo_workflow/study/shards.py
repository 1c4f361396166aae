"""A run's shards as the shard job leaves them, and the readers that the gather and the page share.

Under a run's results, `.shards/` holds:
  shard_N/      a completed shard's working folder (whole or absent: renamed into place last):
                the tool's outputs, its standard output (halvo.stdout), standard error and record
                (halvo.record), unaligned.json (the entries it stopped at), and with
                rotation=search turns.json (the turns kept) and turned/ (the turned entries)
                or with rotation=none assessed.json
  overlays_N/   the shard's overlays and thumbnails, and overlays.jsonl (the overlay program's
                lines)
  logs/         per shard: standard output, standard error, the turn search's log, the failure
                of the last job that failed, the job's lock
  records/      per shard: the record of its last run
"""

import json
import os

from halvo_workflow import record
from halvo_workflow.study import turns

# The files a completed shard folder holds beside the tool's outputs: the last run's standard
# output and record, and the entries it could not align.
STDOUT, STDERR, RECORD, UNALIGNED = "halvo.stdout", "halvo.stderr", "halvo.record", "unaligned.json"
# With rotation=search: the turned entries' PNGs (ihc_data/ links to them), beside turns.json.
TURNED = "turned"


def log_paths(shards, index):
    """The shard's standard output, standard error (in logs/) and record (in records/), under a
    run's shards folder."""
    return (os.path.join(shards, "logs", "shard_%s.stdout" % index),
            os.path.join(shards, "logs", "shard_%s.stderr" % index),
            os.path.join(shards, "records", "shard_%s.record" % index))


def search_log_path(shards, index):
    """The log of the shard's turn search (or assessment): its progress and messages."""
    return os.path.join(shards, "logs", "shard_%s.search" % index)


def failure_path(shards, index):
    """Where a shard job that failed says why (JSON: kind, line); gone once a job starts."""
    return os.path.join(shards, "logs", "shard_%s.failure" % index)


def failure(shards, index):
    """{"kind": "stop" | "start" | "interrupted" | "error", "line": text} that the last job of
    the shard left when it failed, or None."""
    try:
        with open(failure_path(shards, index), encoding="utf-8") as text:
            return json.load(text)
    except (OSError, ValueError):
        return None


def unaligned(shard_folder):
    """The entries a completed shard could not align: [{entry, reference, site, message}]."""
    with open(os.path.join(shard_folder, UNALIGNED), encoding="utf-8") as text:
        return json.load(text)


def record_lines(shard_folder):
    """A completed shard's record, every entry named as in the study (a turned entry went into
    the real run under its PNG's name)."""
    path = os.path.join(shard_folder, RECORD)
    lines = turns.study_lines(record.read(path), shard_folder)
    if not record.completed(lines):
        raise record.RecordError("%s does not end with a completed line" % path)
    return lines


def outputs(lines):
    """The outputs a completed shard's run left, as its record's lines name them."""
    return sorted({line["output"] for line in lines
                   if line.get("kind") == "entry" and line.get("output")})


def link_outputs(shard_folder, results, lines=None):
    """Puts a completed shard's outputs into `results` (the shard keeps its own for reuse);
    returns their names. `lines`: the shard's record lines when the caller has read them."""
    from halvo_workflow import files

    names = outputs(record_lines(shard_folder) if lines is None else lines)
    for name in names:
        files.link_or_copy(os.path.join(shard_folder, name), os.path.join(results, name))
    return names


def standard_output(shard_folder):
    """The text a completed shard's last run printed."""
    with open(os.path.join(shard_folder, STDOUT), encoding="utf-8", newline="") as out:
        return out.read()


def entries(shard_records, names):
    """The entry lines of a run's shards (their records, as record_lines gives them) in the order
    one run over the study's `names` would have written them."""
    return record.merge(shard_records, names)


def unaligned_entries(shard_folders, names):
    """The stops of every shard's left-out entries, in the order of the run's listing `names`."""
    order = {name: position for position, name in enumerate(names)}
    stops = [stop for folder in shard_folders for stop in unaligned(folder)]
    return sorted(stops, key=lambda stop: order.get(record.name_in(stop["entry"]), len(order)))
