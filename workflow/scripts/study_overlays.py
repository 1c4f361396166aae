"""Overlays, thumbnails and the quality of every aligned image of a run, in one call of
halvo_overlay per batch.

The quality does not trust the alignment's score: it is the normalised cross-correlation of the
reference's and the aligned image's gray over their overlap (the part of the frame where the moved
image has real pixels, not the white padding around it), and the overlap's share of the frame.
"""

import os
import subprocess
import tempfile

import halvo_study

def last_offset(score_lines):
    """(step, x1, x0) of the entry's last score line: the step that wrote its output."""
    match = halvo_study.SCORE_PATTERN.match(score_lines[-1])
    return len(score_lines), int(match.group(1)), int(match.group(2))


def batch_list(items):
    """The list halvo_overlay --batch reads: per item its eight fields, each ended by a NUL byte.

    `items` are dicts with reference, aligned, entry, step, x1, x0, overlay, thumbnail."""
    fields = ("reference", "aligned", "entry", "step", "x1", "x0", "overlay", "thumbnail")
    out = bytearray()
    for item in items:
        for field in fields:
            out += os.fsencode(str(item[field])) + b"\0"
    return bytes(out)


def parse_results(stdout_text, count):
    """Per item: (correlation or None, overlap share, row shift, column shift)."""
    results = [None] * count
    for line in stdout_text.splitlines():
        index, correlation, overlap, row_shift, col_shift = line.split("\t")
        results[int(index)] = (float(correlation) if correlation else None, float(overlap),
                               int(row_shift), int(col_shift))
    return results


def draw(overlay_program, items, longest_side=800, thumbnail_side=160):
    """Runs halvo_overlay once over `items`; returns their results in order. Raises
    CalledProcessError (with the program's diagnostic in stderr) when it fails."""
    if not items:
        return []
    for item in items:
        for key in ("overlay", "thumbnail"):
            if item[key]:
                os.makedirs(os.path.dirname(item[key]), exist_ok=True)
    with tempfile.NamedTemporaryFile(prefix="overlays-", suffix=".list") as listing:
        listing.write(batch_list(items))
        listing.flush()
        run = subprocess.run([overlay_program, "--batch", listing.name, "--longest-side",
                              str(longest_side), "--thumbnail-side", str(thumbnail_side)],
                             capture_output=True, check=False)
    if run.returncode != 0:
        raise subprocess.CalledProcessError(run.returncode, run.args, run.stdout, run.stderr)
    return parse_results(run.stdout.decode(), len(items))


def draw_shard(overlay_program, study, references, shard_names, shard_log_text, shard_folder,
               out_dir, longest_side=800, source=None):
    """Draws the overlays of one shard's outputs into `out_dir` (`<stem>_overlay.png`, and
    `thumbnails/<stem>_thumbnail.png`) and writes `out_dir/records.json`: per output its entry,
    reference, step, offset and quality. Entries of one stem always share a shard, so the shard's
    own log says which alignment wrote each of its outputs last. `source(folder, name)`, when
    given, names the file behind a reference or entry (default: the one in `study`)."""
    import json

    writers = {}
    _, blocks, _ = halvo_study.parse_log(shard_log_text)
    for index, (_, entries) in enumerate(blocks):
        for name, (_, score_lines) in zip(shard_names, entries):
            if halvo_study.entry_wrote_output(score_lines):
                writers[halvo_study.stem(name) + "_new.png"] = (references[index], name,
                                                                score_lines)
    items, records = [], []
    for output in sorted(writers):
        reference, entry, score_lines = writers[output]
        step, x1, x0 = last_offset(score_lines)
        base = output[: -len("_new.png")]
        overlay = base + "_overlay.png"
        thumbnail = os.path.join("thumbnails", base + "_thumbnail.png")
        run = {"study": study, "source": source}
        items.append({"reference": halvo_study.run_source(run, "fix_data", reference),
                      "aligned": os.path.join(shard_folder, output),
                      "entry": halvo_study.run_source(run, "ihc_data", entry), "step": step,
                      "x1": x1,
                      "x0": x0, "overlay": os.path.join(out_dir, overlay),
                      "thumbnail": os.path.join(out_dir, thumbnail)})
        records.append({"output": output, "entry": entry, "reference": reference, "step": step,
                        "x1": x1, "x0": x0, "overlay": os.path.join("overlays", overlay),
                        "thumbnail": os.path.join("overlays", thumbnail)})
    os.makedirs(out_dir, exist_ok=True)
    for record, (correlation, overlap, row_shift, col_shift) in zip(
            records, draw(overlay_program, items, longest_side)):
        record.update(correlation=correlation, overlap=overlap, row_shift=row_shift,
                      col_shift=col_shift)
    with open(os.path.join(out_dir, "records.json"), "w") as out:
        json.dump(records, out, indent=1)
    return records
