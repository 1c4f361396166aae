"""Turned sections: the shard's side of the turn search (`halvo_overlay --turn-search`).

Serial sections lie on the glass turned by 180 degrees or mirrored, and by a few degrees nearly
always, while halvo_alignment aligns by a pure translation. With rotation=search, before a shard's
real run, one run of `halvo_overlay --turn-search` over the shard's entries chooses each one's
turn and mirror against the references, and writes every entry whose turn it takes, rendered
turned at full resolution (mirrored left-right first, then turned about its centre; bicubic,
white outside). The real run aligns those renderings in place of the entries. The program takes
a turn only on evidence: its score must beat the unturned entry's by the entry's margin; else
the entry goes in unturned and the shard says why (`evidence`, `best`, `margin`).

With rotation=none the same program runs in assessment only (it writes nothing): the real run is
untouched, and the page flags each entry whose turn would have been taken.

An entry whose turn is none (0 degrees, not mirrored) goes into the real run unchanged. A turned
one goes in as a PNG named after its stem (`scan.tif` -> `scan.png`, `scan.png` keeps its name),
so that its output is still `scan_new.png`; see `run_name` for names that would clash. The shard
keeps the choices in `turns.json` (`assessed.json` for the assessment), and the workflow reads
the record of the real run back under the study's own names (`study_lines`).

Angles are in degrees in (-180, 180], counter-clockwise as seen on the image (rows grow
downwards): the turn applied to the entry to lay it on its reference. Turning the entry by
`angle` with `mirror` maps its pixel (x, y) (column, row; pixel i covers [i, i + 1)) to
p' = R(angle) (M(p) - c) + c' in the turned image, where M(x, y) = (w - x, y) when mirrored,
c = (w / 2, h / 2) is the entry's centre, c' the turned image's centre and
R(a) (dx, dy) = (cos a dx + sin a dy, -sin a dx + cos a dy).
"""

import json
import math
import os
import subprocess

from halvo_workflow import files, numbers, programs

TURNS_FILE = "turns.json"
ASSESSED_FILE = "assessed.json"
# The version of the program's lines this module reads.
VERSION = 1
# Every turn the search takes is refined to this many degrees or better (each line gives its
# own `angle_uncertainty`).
ANGLE_PRECISION = 0.1
# The start of the program's progress lines on its standard error ("turn search: K of N entries").
PROGRESS = "turn search: "
# What the program says of each entry's best turn: taken; found but its gain over the unturned
# entry below the margin; found but too weak a match at any turn to tell; the unturned entry fits
# best; no tissue to compare.
TAKEN, BELOW_MARGIN, WEAK_MATCH, UNTURNED_BEST, NO_TISSUE = (
    "taken", "below_margin", "weak_match", "unturned_best", "no_tissue")
# The least score the program takes a turn at (its weak_match below).
LEAST_SCORE = 0.3
# What a shard keeps of each line of the program, beside the entry's names in the study and in
# the run.
KEPT_FIELDS = ("angle", "mirror", "width", "height", "best", "unturned_score", "margin",
               "evidence", "tissue_radius", "angle_uncertainty", "candidates")
PNG_SPELLINGS = ("png", "PNG", "Png", "pNG", "PNg", "pNg", "pnG", "PnG")


class SearchError(Exception):
    """The search could not be run, or said something this module cannot read; the message says
    what failed."""


def total_angle(base, small):
    """The turn as one angle in (-180, 180]."""
    angle = (base + small) % 360.0
    return angle - 360.0 if angle > 180.0 else angle


def is_identity(choice):
    return not choice["mirror"] and choice["angle"] == 0


def job_text(entries, references, turned):
    """The program's job: `entries` {name: file} in the run's order, `references` the files of
    the references in the order the tool aligns them, `turned` the folder for the turned entries
    (None: assessment only)."""
    return json.dumps({"references": [os.path.abspath(path) for path in references],
                       "entries": [{"name": name, "path": os.path.abspath(path)}
                                   for name, path in entries.items()],
                       "turned": os.path.abspath(turned) if turned else None}, indent=1) + "\n"


def search(overlay, entries, references, folder, turned=None, on_line=None):
    """One run of `overlay --turn-search` over `entries` {name: file} (see job_text), in `folder`
    (the job file, the program's standard output). Returns {name: the program's line for it}.

    Every line of the program's standard error goes to `on_line` as it comes (its progress lines
    start with PROGRESS). A program ended by a signal raises KeyboardInterrupt, as the job's own
    interruption does; one that cannot start, fails or answers what cannot be read raises
    SearchError."""
    os.makedirs(folder, exist_ok=True)
    if turned:
        os.makedirs(turned, exist_ok=True)
    job_path = os.path.join(folder, "search.json")
    files.write_atomically(job_path, job_text(entries, references, turned))
    stdout_path = os.path.join(folder, "search.stdout")
    command = [overlay, "--turn-search", job_path]
    with open(stdout_path, "wb") as stdout:
        try:
            process = programs.start(command, cwd=folder, stdin=subprocess.DEVNULL,
                                     stdout=stdout, stderr=subprocess.PIPE)
        except OSError as error:
            raise SearchError("cannot start %s: %s" % (overlay, error.strerror)) from None
        messages = []
        try:
            for raw in process.stderr:
                text = raw.decode("utf-8", errors="replace").rstrip("\r\n")
                if on_line:
                    on_line(text)
                if not text.startswith(PROGRESS):
                    messages.append(text)
            status = process.wait()
        finally:
            if process.poll() is None:  # the job was interrupted: the program goes with it
                process.kill()
                process.wait()
            process.stderr.close()
    if status < 0:
        raise KeyboardInterrupt
    if status != 0:
        raise SearchError("%s --turn-search ended with exit status %d: %s"
                          % (overlay, status, " / ".join(messages) or "no message"))
    return read_lines(stdout_path, list(entries))


def read_lines(path, names):
    """{name: line} of the program's standard output in `path`, checked against the job's entry
    names (one line each, in the job's order)."""
    found = {}
    with open(path, "rb") as text:
        for number, raw in enumerate(text.read().splitlines(), 1):
            try:
                line = json.loads(raw)
            except ValueError as error:
                raise SearchError("%s, line %d: not JSON (%s)" % (path, number, error)) from None
            if not isinstance(line, dict) or line.get("version") != VERSION:
                raise SearchError("%s, line %d: a line of version %s; this workflow reads "
                                  "version %d" % (path, number, line.get("version") if
                                                  isinstance(line, dict) else None, VERSION))
            name = line.get("name")
            if name not in names or name in found:
                raise SearchError("%s, line %d: entry %s is not one of the job's, or comes "
                                  "twice" % (path, number, json.dumps(name)))
            if "error" not in line and any(key not in line for key in KEPT_FIELDS):
                raise SearchError("%s, line %d (%s): lacks %s" % (
                    path, number, name, ", ".join(key for key in KEPT_FIELDS if key not in line)))
            found[name] = line
    missing = [name for name in names if name not in found]
    if missing:
        raise SearchError("%s: no line for %s" % (path, ", ".join(missing)))
    return found


def kept(name, line):
    """What a shard keeps of the program's line for entry `name` (see KEPT_FIELDS); an entry the
    program could not read keeps its message and goes in unturned."""
    choice = {"entry": "ihc_data/" + name, "run_path": "ihc_data/" + name}
    if "error" in line:
        choice.update(angle=0, mirror=False, error=line["error"],
                      note="not searched: %s" % line["error"])
        return choice
    choice.update({key: line[key] for key in KEPT_FIELDS})
    choice["centre"] = [line["width"] / 2.0, line["height"] / 2.0]
    return choice


def turn_entries(entries, found, folder, turned_folder):
    """The real run's entries {run name: file or link target} and the turns to keep: each entry
    whose turn is none goes in unchanged; each turned one as the PNG the program wrote in
    `folder` (the program's working folder, where its `turned` paths are taken from), moved to
    `turned_folder` under its run name (linked from ihc_data/ as ../turned/NAME). When no name
    of its stem fits (run_name), the rendering is removed and the entry goes in unturned."""
    names = list(entries)
    # The program says each entry's stem as the tool takes it; a PNG name made from a stem has
    # that stem too.
    stems = {name: found[name].get("stem") for name in entries}
    run_entries, choices = {}, []
    for name in entries:
        line = found[name]
        choice = kept(name, line)
        if not is_identity(choice):
            if not line.get("turned"):
                raise SearchError("entry %s: the turn search took a turn but wrote no file"
                                  % json.dumps(name))
            written = os.path.join(folder, line["turned"])
            new = run_name(name, stems, names)
            if new is None:
                os.unlink(written)
                choice.update(angle=0, mirror=False,
                              note="aligned unturned: no PNG name of its stem keeps the order "
                                   "of the entries of that stem")
            else:
                os.makedirs(turned_folder, exist_ok=True)
                os.replace(written, os.path.join(turned_folder, new))
                names[names.index(name)] = new
                stems[new] = stems[name]
                choice["run_path"] = "ihc_data/" + new
                run_entries[new] = os.path.join("..", os.path.basename(turned_folder), new)
                choices.append(choice)
                continue
        run_entries[name] = entries[name]
        choices.append(choice)
    return run_entries, choices


def assessment(found):
    """What the shard keeps of an assessment (rotation=none): the program's lines, by the
    entries' names in the study; `angle` and `mirror` are the turn the search would take."""
    out = []
    for name, line in found.items():
        choice = kept(name, line)
        del choice["run_path"]
        out.append(choice)
    return out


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


def run_name(name, stems, names):
    """The name a turned entry takes in the real run: its own when its extension already names a
    PNG, else `<stem>.png` (or another spelling of .png) that is no other entry's name of the
    shard and keeps the order of the entries of its stem (the last of them writes the output that
    stays); None when no spelling does both (or the entry has no stem), and the entry is then
    aligned unturned. `names` are the shard's names in the real run so far, `stems` {name: its
    stem as the turn search says the tool takes it}."""
    if name.rsplit(".", 1)[-1].lower() == "png":
        return name
    stem = stems.get(name)
    if stem is None:
        return None
    group = [other for other in names if stems.get(other) == stem]
    position = group.index(name)
    for spelling in PNG_SPELLINGS:
        candidate = stem + "." + spelling
        if candidate in names:
            continue
        renamed = group[:position] + [candidate] + group[position + 1:]
        if sorted(renamed, key=os.fsencode) == renamed:
            return candidate
    return None


def write(folder, choices, name=TURNS_FILE):
    files.write_atomically(os.path.join(folder, name), json.dumps(choices, indent=1) + "\n")


def read(shard_folder, name=TURNS_FILE):
    """The turns a shard kept ([] when it ran without a search), or its assessment
    (name=ASSESSED_FILE; [] when it has none)."""
    path = os.path.join(shard_folder, name)
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as text:
        return json.load(text)


def study_paths(choices):
    """{path in the real run: the study's path} of the entries that went in under another name."""
    return {choice["run_path"]: choice["entry"] for choice in choices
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


def by_entry(shard_folders, name=TURNS_FILE):
    """{study path of an entry: its kept turn (or assessment)} over a run's shards."""
    return {choice["entry"]: choice for folder in shard_folders
            for choice in read(folder, name)}


# The offsets table's columns with rotation=search: the turn, and the most the angle's
# uncertainty moves the entry's farthest tissue.
TURN_COLUMNS = ("angle", "mirror", "turn_bound")


def turn_bound(choice, scale=1.0):
    """The most the turn's uncertainty moves any of the entry's tissue, rounded up: the distance
    from the turn's centre to the farthest tissue (times `scale`, for level-0 pixels of a slide)
    times the uncertainty in radians (the arc, never shorter than the move). None for an entry
    left unturned."""
    if choice is None or is_identity(choice) or choice.get("tissue_radius") is None:
        return None
    return math.ceil(choice["tissue_radius"] * scale * math.radians(choice["angle_uncertainty"])
                     - 1e-9)


def turn_cells(choice):
    """The offsets table's turn columns of an entry (empty when it was not searched)."""
    if choice is None:
        return ("", "", "")
    bound = turn_bound(choice)
    return (numbers.figure(choice["angle"]), "yes" if choice["mirror"] else "no",
            "" if bound is None else str(bound))


def describe(choice):
    """The turn in short, as the page's turn column starts: `none`, `mirrored`, `180°`,
    `mirrored, then -7.5°`."""
    if choice is None:
        return ""
    if is_identity(choice):
        return "none"
    parts = (["mirrored"] if choice["mirror"] else []) + (
        ["%s\u00b0" % numbers.figure(choice["angle"])] if choice["angle"] else [])
    return ", then ".join(parts)


def _degrees(angle):
    return "%s\u00b0" % numbers.figure(abs(angle))


def _sense(angle):
    return "counter-clockwise" if angle > 0 else "clockwise"


def in_words(choice):
    """What the turn did to the entry and so how the section lay against its reference, in words.
    The angle is the turn applied to the entry, counter-clockwise as seen when positive: an
    unmirrored section lay turned the other way; a mirrored one lay as its reference's mirror
    image turned the same way (mirroring reverses the sense of a turn)."""
    angle, mirror = choice["angle"], choice["mirror"]
    if not mirror:
        if angle == 0:
            return "not turned"
        if angle == 180:
            return "turned 180\u00b0 (the section lay upside down on the glass)"
        return ("turned back %s %s (the section lay %s %s of its reference)"
                % (_degrees(angle), _sense(angle), _degrees(angle), _sense(-angle)))
    if angle == 0:
        return "mirrored left-right (the section lay as its reference's mirror image)"
    if angle == 180:
        return ("mirrored left-right, then turned 180\u00b0 (the section lay flipped top to "
                "bottom: its reference's mirror image turned 180\u00b0)")
    return ("mirrored left-right, then turned %s %s (the section lay as its reference's mirror "
            "image turned %s %s)" % (_degrees(angle), _sense(angle), _degrees(angle),
                                     _sense(angle)))


def _best(choice):
    best = choice["best"]
    return describe({"angle": best["angle"], "mirror": best["mirror"]})


def why_unturned(choice):
    """Why a searched entry went in unturned, as the page says it (None when it went in turned,
    or was not searched)."""
    if choice is None or not is_identity(choice):
        return None
    if choice.get("note"):
        return choice["note"]
    evidence = choice.get("evidence")
    if evidence == BELOW_MARGIN:
        return "best turn %s: gain %s below the %s needed" % (
            _best(choice), numbers.fixed(choice["best"]["score"] - choice["unturned_score"], 3),
            numbers.fixed(choice["margin"], 3))
    if evidence == WEAK_MATCH:
        return "best turn %s scores only %s, below the %s a match needs: nothing to tell a " \
            "turn by" % (_best(choice), numbers.fixed(choice["best"]["score"], 3),
                         numbers.fixed(LEAST_SCORE, 2))
    if evidence == NO_TISSUE:
        return "no tissue found to compare"
    if evidence == UNTURNED_BEST:
        return "unturned fits best"
    return None


def page_text(choice):
    """The page's turn cell of an entry searched (rotation=search): the turn in short and in
    words with the angle's uncertainty and what it moves, or `none` and why."""
    if choice is None:
        return ""
    if is_identity(choice):
        why = why_unturned(choice)
        return "none (%s)" % why if why else "none"
    text = "%s: %s" % (describe(choice), in_words(choice))
    bound = turn_bound(choice)
    if bound is not None:
        text += "; angle \u00b1%s\u00b0, which moves its farthest tissue (%s px from its " \
                "centre) by at most %s px" % (numbers.figure(choice["angle_uncertainty"]),
                                               numbers.grouped(round(choice["tissue_radius"])),
                                               bound)
    return text


def looks_turned(choice):
    """rotation=none: what the page says of an entry whose assessment would take a turn, or
    None."""
    if choice is None or choice.get("evidence") != TAKEN or is_identity(choice):
        return None
    best, unturned = choice["best"]["score"], choice["unturned_score"]
    return ("looks turned (%s): %s, it scores %s against %s unturned, a gain of %s where %s is "
            "needed" % (describe(choice), in_words(choice), numbers.fixed(best, 3),
                        numbers.fixed(unturned, 3), numbers.fixed(best - unturned, 3),
                        numbers.fixed(choice["margin"], 3)))


# The level-0 rigid transform of a turned slide.
RIGID_COLUMNS = ("level0_centre_row", "level0_centre_col", "level0_rigid_row_shift",
                 "level0_rigid_col_shift")
# ... and the turn's bound in the slide's level-0 pixels.
SLIDE_BOUND_COLUMNS = ("level0_turn_bound",)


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


def level0_turn_bound(choice, moving):
    """turn_bound in the moving slide's level-0 pixels (the larger downsample of its
    rendering)."""
    return turn_bound(choice, max(moving["downsample_x"], moving["downsample_y"]))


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
    """The rigid transform's columns and the level-0 bound of one row of offsets.tsv."""
    if choice is None or moving is None or row_shift in ("", None):
        return ("",) * (len(RIGID_COLUMNS) + len(SLIDE_BOUND_COLUMNS))
    bound = level0_turn_bound(choice, moving)
    return (*(numbers.figure(value) for value in level0_rigid(choice, moving, int(row_shift),
                                                       int(col_shift))),
            "" if bound is None else str(bound))
