"""Reading what halvo_alignment and halvo_overlay say about a run, as data.

`HALVO_RECORD=FILE halvo_alignment` writes the run's record (docs/record.md): JSON Lines, a `run`
line first, then `listing_error`, `reference` and `entry` lines in the run's order, and a
`completed` or a `stop` line at the end. `halvo_overlay --record` prints one JSON line per output
the record names: its overlay, thumbnail and the quality of the alignment that wrote it; then one
per entry left without an output ("output": null), with a thumbnail of it beside its reference.

A study's shards each have their own record; `merge` puts their entry lines back in one run's
order, which is what the offsets table and the study's page are made of.
"""

import json
import os

VERSION = 1


class RecordError(Exception):
    """A record that cannot be read as one; the message names the file."""


def read_lines(path):
    """The JSON objects of a JSON Lines file; a last line without a line feed is not written."""
    with open(path, "rb") as source:
        data = source.read()
    objects = []
    for number, line in enumerate(data.split(b"\n")[:-1], 1):
        try:
            objects.append(json.loads(line))
        except ValueError as error:
            raise RecordError("%s, line %d: %s" % (path, number, error)) from None
    return objects


def read(path):
    """The lines of a run's record, checked to be a record of the version this reader knows;
    None when the file does not exist (the run never started)."""
    if not os.path.exists(path):
        return None
    lines = read_lines(path)
    if not lines or lines[0].get("kind") != "run":
        raise RecordError("%s does not start with a run line" % path)
    if lines[0].get("version") != VERSION:
        raise RecordError("%s is a record of version %s; this workflow reads version %d"
                          % (path, lines[0].get("version"), VERSION))
    return lines


def of_kind(lines, kind):
    return [line for line in lines if line.get("kind") == kind]


def stop(lines):
    """The record's stop line, or None."""
    stops = of_kind(lines or [], "stop")
    return stops[-1] if stops else None


def completed(lines):
    return bool(lines) and lines[-1].get("kind") == "completed"


def accepted(entry):
    """The step object whose offset the entry's output used, or None."""
    step = entry.get("accepted_step")
    return None if step is None else next(s for s in entry["steps"] if s["step"] == step)


def shown_step(entry):
    """The step the offsets table and the page show: the accepted one, else the last that ran."""
    return accepted(entry) or (entry["steps"][-1] if entry["steps"] else None)


def name_in(path):
    """An entry's or reference's name, from its path in the run (`ihc_data/a.png` -> `a.png`)."""
    return path.split("/", 1)[1]


def merge(records, names):
    """The entry lines of complete shard records in one run's order: every entry under the first
    reference, then under the second, ... (each shard reads every reference, in the same order),
    entries in the order of `names`, the run's listing of ihc_data."""
    order = {name: index for index, name in enumerate(names)}
    references = [line["path"] for line in of_kind(records[0], "reference")] if records else []
    position = {path: index for index, path in enumerate(references)}
    entries = [line for lines in records for line in of_kind(lines, "entry")]
    return sorted(entries, key=lambda line: (position[line["reference"]],
                                             order.get(name_in(line["path"]), len(order)),
                                             os.fsencode(line["path"])))


ALIGNED = "aligned"
NEVER_LEFT_BORDER = "no output: every enlarge step stayed on the border"
OVERWRITTEN = "no output of its own: overwritten by"


def outcomes(entries):
    """Per entry path, in one run's order: {"entry": the entry line of its last alignment that
    wrote an output (else of its last alignment), "status", "overwritten_by": the entry path whose
    alignment wrote its output file last, for an overwritten entry}.

    `entries` are entry lines in one run's order; an output file is written by each alignment
    that accepts a step, and the last one stays, whichever entry of the stem wrote it.
    """
    writer, last_write, last_seen = {}, {}, {}
    for line in entries:
        last_seen[line["path"]] = line
        if line.get("output"):
            writer[line["output"]] = line
            last_write[line["path"]] = line
    result = {}
    for path, seen in last_seen.items():
        line = last_write.get(path, seen)
        outcome = {"entry": line, "status": ALIGNED, "overwritten_by": None}
        if path not in last_write:
            outcome["status"] = NEVER_LEFT_BORDER
        elif writer[line["output"]] is not line:
            outcome["status"] = OVERWRITTEN
            outcome["overwritten_by"] = writer[line["output"]]["path"]
        result[path] = outcome
    return result


def stays(entries):
    """The ids of the entry lines whose output is the one that stays (the last to write it)."""
    writer = {}
    for line in entries:
        if line.get("output"):
            writer[line["output"]] = line
    return {id(line) for line in writer.values()}


OVERLAYS_FILE = "overlays.jsonl"


def read_overlay_lines(folder):
    """The lines halvo_overlay --record printed for a shard (OVERLAYS_FILE in its overlay folder),
    checked to be of the version this reader knows."""
    path = os.path.join(folder, OVERLAYS_FILE)
    lines = read_lines(path)
    for number, line in enumerate(lines, 1):
        if line.get("version") != VERSION:
            raise RecordError("%s, line %d: a line of version %s; this workflow reads version %d"
                              % (path, number, line.get("version"), VERSION))
    return lines


def read_overlays(folders):
    """{output: line} of the overlay lines of outputs that every shard's overlay folder holds; a
    line's overlay, thumbnail (and region) are relative to its folder, as they are under
    RESULTS/overlays/ once gathered."""
    measured = {}
    for folder in folders:
        for line in read_overlay_lines(folder):
            if line.get("output") is not None:
                measured[line["output"]] = line
    return measured


def read_pairs(folders):
    """{entry path: line} of the lines of entries without an output (output null): the
    thumbnail of the entry beside its reference, relative to the folder as in read_overlays."""
    pairs = {}
    for folder in folders:
        for line in read_overlay_lines(folder):
            if line.get("output") is None:
                pairs[line["entry"]] = line
    return pairs
