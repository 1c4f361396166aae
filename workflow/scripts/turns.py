"""Turned sections (`rotation=search`): before a shard's real run, each entry is tried turned, and
the turn whose alignment fits the reference best goes into the run in place of the entry.

Serial sections lie on the glass turned by 180 degrees or mirrored, and by a few degrees nearly
always, while halvo_alignment aligns by a pure translation. The search tries, per entry:

1. the four right angles (0, 90, 180, 270) and their mirror images: exact pixel transposes;
2. small angles, coarse to fine (SCHEDULE: 5 degrees to +-15, then 1, then the finest step,
   FINEST_STEP): the coarse round around every right angle that comes near the best one
   (BRANCH_MARGIN), each finer round around the best so far.

Every candidate is rendered from the entry itself (mirrored left-right first when it is a mirror
image, then turned about the image's centre: bicubic, white outside; the image keeps its size, or
swaps width and height for 90 and 270), and one run of the tool per round aligns every candidate
of every entry of the shard (several runs when the candidates exceed BATCH_PIXELS), in a scratch
study (candidates as PNM files, the entry itself linked). `halvo_overlay --record --measure`
gives the quality of each standing output (the correlation over its landed window); the best correlation
wins, a candidate without an output ranks last, and of equal ones the smaller turn (then the
unmirrored one) wins.

An entry whose best turn is none (0 degrees, not mirrored) goes into the real run unchanged. A
turned one goes in as a PNG named after its stem (`scan.tif` -> `scan.png`, `scan.png` keeps its
name), so that its output is still `scan_new.png`; see `run_name` for names that would clash.
The shard keeps the choices in `turns.json`, and the workflow reads the record of the real run
back under the study's own names (`study_lines`).

Angles are in degrees, counter-clockwise as seen on the image (rows grow downwards). Turning the
entry by `angle` with `mirror` maps its pixel (x, y) (column, row; pixel i covers [i, i + 1)) to
p' = R(angle) (M(p) - c) + c' in the turned image, where M(x, y) = (w - x, y) when mirrored,
c = (w / 2, h / 2) is the entry's centre, c' the turned image's centre and
R(a) (dx, dy) = (cos a dx + sin a dy, -sin a dx + cos a dy).
"""

import json
import math
import os
import subprocess

import files
import record

RIGHT_ANGLES = (0, 90, 180, 270)
# The small angles: (step, steps on each side of the best so far), coarse to fine, to +-LIMIT.
# The coarse round turns every right angle (mirrored or not) whose correlation is within
# BRANCH_MARGIN of the best one's: the correlation's peak is a few degrees wide, so a section
# turned by 12 degrees lies on its reference no better at the right right angle than at a wrong
# one when the tissue is roughly symmetric (generated tissue: 0.59 at 0, 0.61 mirrored, 0.58 at
# 180; 0.98 at the right angle, bench/rotation_study).
SCHEDULE = ((5.0, 3), (1.0, 2), (0.5, 1))
BRANCH_MARGIN = 0.1
FINEST_STEP = SCHEDULE[-1][0]
LIMIT = 15.0
TURNS_FILE = "turns.json"
# Pixels of the candidates one run of the tool aligns at most (a round with more runs the tool
# again over the rest): the candidates are written uncompressed, 3 bytes a pixel, so this bounds
# the scratch study on disk to about 0.75 GB, whatever the size and number of the shard's entries.
BATCH_PIXELS = 256 * 1024 * 1024
PNG_SPELLINGS = ("png", "PNG", "Png", "pNG", "PNg", "pNg", "pnG", "PnG")


class SearchError(Exception):
    """The search could not be run; the message says what failed."""


def total_angle(base, small):
    """The turn as one angle in (-180, 180]."""
    angle = (base + small) % 360.0
    return angle - 360.0 if angle > 180.0 else angle


def is_identity(choice):
    return not choice["mirror"] and choice["angle"] == 0


def render(image, mirror, base, small):
    """The candidate of a PIL image: mirrored left-right, then turned by the right angle `base`
    (an exact transpose), then by `small` degrees about the centre (bicubic, white outside)."""
    from PIL import Image

    if image.mode not in ("L", "RGB"):
        image = image.convert("RGB")
    if mirror:
        image = image.transpose(Image.Transpose.FLIP_LEFT_RIGHT)
    if base:
        image = image.transpose({90: Image.Transpose.ROTATE_90, 180: Image.Transpose.ROTATE_180,
                                 270: Image.Transpose.ROTATE_270}[base])
    if small == 0:
        return image
    a = math.radians(small)
    cos, sin = math.cos(a), math.sin(a)
    cx, cy = image.width / 2.0, image.height / 2.0
    # PIL maps each output point to its source point: the inverse turn, pixel centres at i + 0.5.
    inverse = (cos, -sin, cx - cos * cx + sin * cy, sin, cos, cy - sin * cx - cos * cy)
    white = 255 if image.mode == "L" else (255, 255, 255)
    return image.transform(image.size, Image.Transform.AFFINE, inverse,
                           resample=Image.Resampling.BICUBIC, fillcolor=white)


def turned_point(x, y, width, height, mirror, angle):
    """Where the entry's point (x, y) lies in its turned image (continuous pixel coordinates)."""
    if mirror:
        x = width - x
    turned_width, turned_height = (height, width) if _swaps(angle) else (width, height)
    a = math.radians(angle)
    dx, dy = x - width / 2.0, y - height / 2.0
    return (math.cos(a) * dx + math.sin(a) * dy + turned_width / 2.0,
            -math.sin(a) * dx + math.cos(a) * dy + turned_height / 2.0)


def _swaps(angle):
    """Whether the turned image swaps width and height: its right angle is 90 or 270."""
    return round(angle / 90.0) % 2 == 1


def run_name(name, stem, names):
    """The name a turned entry takes in the real run: its own when its extension already names a
    PNG, else `<stem>.png` (or another spelling of .png) that is no other entry's name of the
    shard and keeps the order of the entries of its stem (the last of them writes the output that
    stays); None when no spelling does both, and the entry is then aligned unturned.
    `names` are the shard's names in the real run so far."""
    if name.rsplit(".", 1)[-1].lower() == "png":
        return name
    group = [other for other in names if _stem(other) == stem]
    position = group.index(name)
    for spelling in PNG_SPELLINGS:
        candidate = stem + "." + spelling
        if candidate in names:
            continue
        renamed = group[:position] + [candidate] + group[position + 1:]
        if sorted(renamed, key=os.fsencode) == renamed:
            return candidate
    return None


def _stem(name):
    return name.rsplit(".", 1)[0] if "." in name[1:] else name


def _candidate(mirror, base, small):
    return {"mirror": mirror, "base": base, "small": small, "angle": total_angle(base, small)}


def _rank(candidate):
    """Best first: an output with the highest correlation, then the smaller turn, unmirrored."""
    correlation = candidate.get("correlation")
    return (correlation is None, -(correlation or 0.0), abs(candidate["angle"]),
            candidate["mirror"])


def _link_references(references, folder):
    os.makedirs(folder)
    if isinstance(references, str):
        os.rmdir(folder)
        os.symlink(references, folder)
        return
    for name, path in references.items():
        os.symlink(path, os.path.join(folder, name))


def load(path):
    """The entry's image, decoded (PIL)."""
    from PIL import Image

    with Image.open(path) as opened:
        opened.load()
        return opened.copy()


def batches(jobs, sizes):
    """`jobs` cut into runs of the tool of at most BATCH_PIXELS candidate pixels each (at least one
    candidate a run), in their order; `sizes` is {entry name: (width, height)}."""
    batch, pixels = [], 0
    for job in jobs:
        width, height = sizes[job[0]]
        if batch and pixels + width * height > BATCH_PIXELS:
            yield batch
            batch, pixels = [], 0
        batch.append(job)
        pixels += width * height
    if batch:
        yield batch


def _measure_round(tool, overlay, folder, references, jobs, sizes):
    """Runs of the tool over `jobs` [(entry name, candidate, file of the entry, whether the
    candidate is the entry itself)], each over at most BATCH_PIXELS of candidates in a scratch
    study at `folder`; fills each candidate's correlation (None: no output) and returns the
    entries the tool could not read (their candidates are left unmeasured). Only one entry is
    held decoded at a time."""
    left_out = set()
    for batch in batches(jobs, sizes):
        left_out |= _measure_batch(tool, overlay, folder, references,
                                   [job for job in batch if job[0] not in left_out])
    return left_out


def _measure_batch(tool, overlay, folder, references, jobs):
    import shutil

    left_out = set()
    while True:
        if os.path.lexists(folder):
            shutil.rmtree(folder)
        os.makedirs(os.path.join(folder, "ihc_data"))
        _link_references(references, os.path.join(folder, "fix_data"))
        names, loaded = {}, (None, None)
        for number, (entry, candidate, source, itself) in enumerate(jobs):
            if entry in left_out:
                continue
            if itself:  # the entry itself, as the real run reads it
                name = "c%06d.%s" % (number, source.rsplit(".", 1)[-1])
                os.symlink(source, os.path.join(folder, "ihc_data", name))
            else:
                # An entry's candidates come one after the other: it is decoded once for them.
                if loaded[0] != entry:
                    loaded = (None, None)  # the previous entry is let go before the next decodes
                    loaded = (entry, load(source))
                # PNM: the same pixels as the PNG the real run reads, written and read at
                # about half the cost.
                name = "c%06d.ppm" % number
                render(loaded[1], candidate["mirror"], candidate["base"],
                       candidate["small"]).save(os.path.join(folder, "ihc_data", name))
            names["ihc_data/" + name] = (entry, candidate)
        loaded = (None, None)
        record_path = os.path.join(folder, "search.record")
        with open(os.path.join(folder, "search.stderr"), "wb") as err:
            status = subprocess.run([tool], cwd=folder, stdout=subprocess.DEVNULL, stderr=err,
                                    stdin=subprocess.DEVNULL,
                                    env=dict(os.environ, HALVO_RECORD=record_path),
                                    check=False).returncode
        if status < 0:
            raise KeyboardInterrupt
        lines = record.read(record_path)
        if status != 0 or not record.completed(lines):
            stop = record.stop(lines)
            if stop and stop.get("entry") in names:
                # An entry the tool cannot read: the real run meets it as it would without a
                # search; the others are measured without it.
                left_out.add(names[stop["entry"]][0])
                continue
            raise SearchError("halvo_alignment stopped in the turn search (%s): %s"
                              % (folder, stop.get("message") if stop else "status %d" % status))
        measured = subprocess.run([overlay, "--record", record_path, "--run-dir", folder,
                                   "--measure"], capture_output=True, check=False)
        if measured.returncode != 0:
            raise SearchError("%s --record %s --measure failed (exit status %d): %s"
                              % (overlay, record_path, measured.returncode,
                                 measured.stderr.decode(errors="replace").strip()))
        for text in measured.stdout.decode().splitlines():
            line = json.loads(text)
            if line.get("output") is not None and line["entry"] in names:
                names[line["entry"]][1]["correlation"] = line["correlation"]
        return left_out


def search(entries, references, tool, overlay, folder):
    """The best turn of every entry: {name: {"angle", "mirror", "width", "height",
    "candidates": [...], "note"}}; `entries` is {name: file}, `references` the folder to link as
    fix_data or {name: file}. Works in `folder`, which it removes. Entries are decoded when their
    candidates are drawn, one at a time, so that a shard of large images never lies in memory
    whole."""
    import shutil

    from PIL import Image

    images, found = {}, {}
    for name, path in entries.items():
        try:
            images[name] = load(path).size
        except (OSError, ValueError, Image.DecompressionBombError) as error:
            found[name] = {"angle": 0, "mirror": False, "candidates": [],
                           "note": "not searched: the image cannot be read for turning (%s)"
                           % error}
    tried = {name: [] for name in images}
    jobs = []
    for name in images:
        for mirror in (False, True):
            for base in RIGHT_ANGLES:
                candidate = _candidate(mirror, base, 0.0)
                tried[name].append(candidate)
                identity = not mirror and base == 0
                jobs.append((name, candidate, entries[name], identity))
    rounds = [None, *SCHEDULE]
    try:
        for step in rounds:
            if step is not None:
                jobs = []
                size, count = step
                for name in images:
                    ranked = sorted(tried[name], key=_rank)
                    around = ranked[:1]
                    if step is SCHEDULE[0] and ranked[0].get("correlation") is not None:
                        around = [c for c in ranked if c.get("correlation") is not None and
                                  c["correlation"] >= ranked[0]["correlation"] - BRANCH_MARGIN]
                    for best in around:
                        seen = {(c["mirror"], c["base"], c["small"]) for c in tried[name]}
                        for k in range(-count, count + 1):
                            small = best["small"] + k * size
                            key = (best["mirror"], best["base"], small)
                            if k == 0 or abs(small) > LIMIT + 1e-9 or key in seen:
                                continue
                            candidate = _candidate(best["mirror"], best["base"], small)
                            tried[name].append(candidate)
                            jobs.append((name, candidate, entries[name], False))
            if jobs:
                unreadable = _measure_round(tool, overlay, os.path.join(folder, "round"),
                                            references, jobs, images)
                for name in unreadable:
                    found[name] = {"angle": 0, "mirror": False, "candidates": [],
                                   "note": "not searched: halvo_alignment cannot read it"}
                    del images[name]
    finally:
        if os.path.lexists(folder):
            shutil.rmtree(folder)
    for name, (width, height) in images.items():
        best = min(tried[name], key=_rank)
        found[name] = {"angle": best["angle"], "mirror": best["mirror"], "base": best["base"],
                       "small": best["small"], "width": width, "height": height,
                       "candidates": [{"angle": c["angle"], "mirror": c["mirror"],
                                       "correlation": c.get("correlation")}
                                      for c in tried[name]]}
    return found


def turn_entries(entries, found, folder):
    """The real run's entries {run name: file or link target} and the turns to keep: each entry
    with the identity turn goes in unchanged; each turned one as a PNG in `folder` (linked from
    ihc_data/ as ../turned/NAME)."""
    names = list(entries)
    run_entries, kept = {}, []
    for name in list(entries):
        choice = dict(found[name], entry="ihc_data/" + name, run_path="ihc_data/" + name)
        if not is_identity(choice):
            new = run_name(name, _stem(name), names)
            if new is None:
                choice["note"] = ("aligned unturned: no PNG name of its stem keeps the order of "
                                  "the entries of that stem")
                choice.update(angle=0, mirror=False, turned_angle=found[name]["angle"],
                              turned_mirror=found[name]["mirror"])
            else:
                os.makedirs(folder, exist_ok=True)
                render(load(entries[name]), choice["mirror"], choice["base"],
                       choice["small"]).save(os.path.join(folder, new))
                names[names.index(name)] = new
                choice["run_path"] = "ihc_data/" + new
                run_entries[new] = os.path.join("..", os.path.basename(folder), new)
                kept.append(choice)
                continue
        run_entries[name] = entries[name]
        kept.append(choice)
    for choice in kept:
        if "width" in choice:
            choice["centre"] = [choice["width"] / 2.0, choice["height"] / 2.0]
    return run_entries, kept


def write(folder, kept):
    files.write_atomically(os.path.join(folder, TURNS_FILE), json.dumps(kept, indent=1) + "\n")


def read(shard_folder):
    """The turns a shard kept ([] when it ran without a search)."""
    path = os.path.join(shard_folder, TURNS_FILE)
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as text:
        return json.load(text)


def study_paths(kept):
    """{path in the real run: the study's path} of the entries that went in under another name."""
    return {choice["run_path"]: choice["entry"] for choice in kept
            if choice["run_path"] != choice["entry"]}


def study_lines(lines, shard_folder):
    """A shard's record lines with every entry named as in the study (the real run saw a turned
    entry under its PNG's name)."""
    renamed = study_paths(read(shard_folder))
    if not renamed or lines is None:
        return lines
    out = []
    for line in lines:
        if line.get("kind") == "entry" and line.get("path") in renamed:
            line = dict(line, path=renamed[line["path"]])
        elif line.get("kind") == "stop" and line.get("entry") in renamed:
            line = dict(line, entry=renamed[line["entry"]])
        out.append(line)
    return out


def by_entry(shard_folders):
    """{study path of an entry: its kept turn} over a run's shards."""
    return {choice["entry"]: choice for folder in shard_folders for choice in read(folder)}


TURN_COLUMNS = ("angle", "mirror")


def turn_cells(choice):
    """The offsets table's turn columns of an entry (empty when it was not searched)."""
    if choice is None:
        return ("", "")
    return (_figure(choice["angle"]), "yes" if choice["mirror"] else "no")


def _figure(value):
    text = "%.3f" % value
    return text.rstrip("0").rstrip(".") if "." in text else text


def describe(choice):
    """The turn as the page shows it."""
    if choice is None:
        return ""
    if is_identity(choice):
        return "none"
    parts = (["mirrored"] if choice["mirror"] else []) + (
        ["%s\u00b0" % _figure(choice["angle"])] if choice["angle"] else [])
    return ", then ".join(parts)


# The level-0 rigid transform of a turned slide.
RIGID_COLUMNS = ("level0_centre_row", "level0_centre_col", "level0_rigid_row_shift",
                 "level0_rigid_col_shift")


def level0_rigid(choice, moving, row_shift, col_shift):
    """The rigid transform from the moving slide's level-0 pixels to the reference slide's (same
    pixel size), as (centre_row, centre_col, rigid_row_shift, rigid_col_shift): mirror the point
    about the centre's column (x -> 2 centre_col - x) when the entry was mirrored, turn it by
    `angle` counter-clockwise as seen about the centre, then add the shift. The centre is the
    level-0 point at the centre of the moving slide's rendering; `moving` is its sidecar
    (width, height, downsample_x, downsample_y), the shifts are the record's."""
    dx, dy = moving["downsample_x"], moving["downsample_y"]
    width, height = moving["width"], moving["height"]
    # The rendered centre c goes to the turned image's centre c'; the output adds the shift.
    turned_width, turned_height = (height, width) if _swaps(choice["angle"]) else (width, height)
    centre_col, centre_row = width / 2.0 * dx, height / 2.0 * dy
    shift_col = (turned_width / 2.0 - width / 2.0 + col_shift) * dx
    shift_row = (turned_height / 2.0 - height / 2.0 + row_shift) * dy
    return centre_row, centre_col, shift_row, shift_col


def map_level0(point, choice, rigid):
    """Carries the moving slide's level-0 point (row, col) by the rigid transform."""
    centre_row, centre_col, shift_row, shift_col = rigid
    row, col = point
    if choice["mirror"]:
        col = 2.0 * centre_col - col
    a = math.radians(choice["angle"])
    dx, dy = col - centre_col, row - centre_row
    return (-math.sin(a) * dx + math.cos(a) * dy + centre_row + shift_row,
            math.cos(a) * dx + math.sin(a) * dy + centre_col + shift_col)


def rigid_cells(choice, moving, row_shift, col_shift):
    if choice is None or moving is None or row_shift in ("", None):
        return ("",) * len(RIGID_COLUMNS)
    return tuple(_figure(value) for value in level0_rigid(choice, moving, int(row_shift),
                                                          int(col_shift)))
