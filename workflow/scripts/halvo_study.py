"""Planning shards of a study and rebuilding one run's console log from the shards' logs.

A run of halvo_alignment walks fix_data/* and, per reference, ihc_data/*, both in byte order of
the entry names (dot-files included, names that are not UTF-8 passed over). Its console output is:
the listing error lines of fix_data, then per reference a threshold line followed, per entry, by
the entry's path line and its score lines, then the closing line. Entries that share a stem write
the same output file, so they always go to the same shard.
"""

import hashlib
import os
import re

CLOSING_LINE = "Alignment completed!"
THRESHOLD_PREFIX = "adaptive threshold = "
SCORE_PREFIX = "final score = "
SCORE_PATTERN = re.compile(r"^final score = [^,]*, x1,x0 = (\d+),(\d+)\)$")
STOP_PATTERN = re.compile(r"^thread 'main' stopped at src/main:(\d+):(\d+):$")
CANNOT_START = "halvo workflow: cannot start "
LAST_STEP = 7
STEP_SPAN = 200

# Stops that concern the reference being analysed, and those that concern an entry.
REFERENCE_STOPS = {(14, 37), (19, 48)}
ENTRY_STOPS = {(106, 50), (110, 54), (115, 62), (400, 55)}


def list_entries(folder):
    """Entry names directly inside `folder` as one run lists them: byte order, UTF-8 only."""
    try:
        raw_names = os.listdir(os.fsencode(folder))
    except (FileNotFoundError, NotADirectoryError):
        return []
    names = []
    for raw in raw_names:
        try:
            names.append((raw, raw.decode("utf-8")))
        except UnicodeDecodeError:
            continue
    return [name for _, name in sorted(names)]


def stem(name):
    """The name up to its last dot; the whole name when its only dot is the first character."""
    dot = name.rfind(".")
    return name if dot <= 0 else name[:dot]


def shard_of(stem_text, shard_count):
    """The shard a stem belongs to: a hash of the stem alone, so that adding or removing other
    entries never moves it (and never reruns its shard)."""
    digest = hashlib.sha1(os.fsencode(stem_text)).digest()
    return int.from_bytes(digest[:8], "big") % shard_count


def plan_shards(names, shard_count):
    """Splits entry names into at most `shard_count` shards keeping each stem's entries together.

    Returns {shard index: names} for the shards that hold entries (at least shard 0, even when
    there are none); inside a shard the names keep one run's order. A stem's shard depends on
    the stem and the shard count only (see shard_of), so a new entry lands in one shard and
    leaves the others as they were.
    """
    shard_count = max(1, shard_count)
    shards = {}
    for name in names:
        shards.setdefault(shard_of(stem(name), shard_count), []).append(name)
    return dict(sorted(shards.items())) or {0: []}


def parse_log(text):
    """Splits one run's console output into (head lines, [reference blocks], closing lines).

    A reference block is (threshold line, [(path line, [score lines])]).
    """
    lines = text.splitlines()
    head, references, tail = [], [], []
    for line in lines:
        if line.startswith(THRESHOLD_PREFIX):
            references.append((line, []))
        elif line == CLOSING_LINE:
            tail.append(line)
        elif not references:
            head.append(line)
        elif line.startswith(SCORE_PREFIX) and references[-1][1]:
            references[-1][1][-1][1].append(line)
        else:
            references[-1][1].append((line, []))
    return head, references, tail


def rebuild_log(shard_logs, shard_names, names):
    """The console output of one run over all entries, from complete shard logs.

    Every shard lists exactly its own names, so block k of a reference in shard s belongs to
    shard_names[s][k]; the blocks are put back in one run's order of the names.
    """
    parsed = [parse_log(text) for text in shard_logs]
    head, first_references, tail = parsed[0]
    order = {name: index for index, name in enumerate(names)}
    out = list(head)
    for reference_index, (threshold, _) in enumerate(first_references):
        out.append(threshold)
        entries = []
        for (_, references, _), members in zip(parsed, shard_names):
            blocks = references[reference_index][1]
            entries.extend(zip(members, blocks))
        entries.sort(key=lambda pair: order[pair[0]])
        for _, (path_line, score_lines) in entries:
            out.append(path_line)
            out.extend(score_lines)
    out.extend(tail)
    return "".join(line + "\n" for line in out)


def entry_wrote_output(score_lines):
    """True when the entry's last padding step found an offset off the border of its range."""
    if not score_lines:
        return False
    match = SCORE_PATTERN.match(score_lines[-1])
    if match is None:
        return False
    span = STEP_SPAN * len(score_lines)
    x1, x0 = int(match.group(1)), int(match.group(2))
    return 0 < x0 < span - 1 and 0 < x1 < span - 1


def output_references(log_text, reference_names, names):
    """Maps each output file name to (reference name, path line, score lines) of the last
    reference whose alignment of that stem wrote the file."""
    _, references, _ = parse_log(log_text)
    producers = {}
    for index, (_, entries) in enumerate(references):
        for name, (path_line, score_lines) in zip(names, entries):
            if entry_wrote_output(score_lines):
                producers[stem(name) + "_new.png"] = (reference_names[index], path_line,
                                                      score_lines)
    return producers


def describe_failure(stdout_text, stderr_text, reference_names):
    """Names what a stopped shard was working on, from its output and its diagnostic."""
    lines = stderr_text.splitlines()
    location = None
    if lines:
        match = STOP_PATTERN.match(lines[0])
        if match:
            location = (int(match.group(1)), int(match.group(2)))
    _, references, _ = parse_log(stdout_text)
    if location in REFERENCE_STOPS:
        # The stop came before the reference's threshold line.
        index = len(references)
        name = reference_names[index] if index < len(reference_names) else "?"
        return "reference fix_data/%s" % name
    if references and references[-1][1]:
        return "entry %s" % references[-1][1][-1][0]
    return "the run (no entry had started)"


def prepare_shard(study, shard_dir, names):
    """A fresh working folder whose fix_data is the study's and whose ihc_data links the names."""
    if os.path.lexists(shard_dir):
        import shutil

        shutil.rmtree(shard_dir)
    os.makedirs(os.path.join(shard_dir, "ihc_data"))
    os.symlink(os.path.join(study, "fix_data"), os.path.join(shard_dir, "fix_data"))
    for name in names:
        os.symlink(os.path.join(study, "ihc_data", name),
                   os.path.join(shard_dir, "ihc_data", name))


def run_shard(tool, shard_dir, stdout_path, stderr_path):
    """Runs the tool in `shard_dir`; returns its exit status. Output goes to the two log files."""
    import subprocess

    with open(stdout_path, "wb") as stdout, open(stderr_path, "wb") as stderr:
        try:
            return subprocess.run([tool], cwd=shard_dir, stdout=stdout, stderr=stderr,
                                  stdin=subprocess.DEVNULL, check=False).returncode
        except OSError as error:
            # The tool never started: say so where its diagnostic would be.
            stderr.write(("%s%s: %s\n" % (CANNOT_START, tool, error.strerror)).encode())
            return 127


def output_files(folder):
    """The aligned images a run left in its working folder."""
    return sorted(name for name in os.listdir(folder) if name.endswith("_new.png")
                  and os.path.isfile(os.path.join(folder, name)))


def copy_outputs(shard_dir, results):
    import shutil

    os.makedirs(results, exist_ok=True)
    for name in output_files(shard_dir):
        shutil.copyfile(os.path.join(shard_dir, name), os.path.join(results, name))


def entry_signature(study, names):
    """Names, sizes and modification times of the references and of `names` in ihc_data: a value
    that changes whenever a file the shard reads changes."""
    def describe(folder, name):
        try:
            status = os.lstat(os.path.join(study, folder, name))
            return "%s/%s:%d:%d" % (folder, name, status.st_size, status.st_mtime_ns)
        except OSError:
            return "%s/%s:missing" % (folder, name)

    references = list_entries(os.path.join(study, "fix_data"))
    return ";".join([describe("fix_data", name) for name in references]
                    + [describe("ihc_data", name) for name in names])


def stop_summary(work, casedir, index, reference_names):
    """One line per stop the shard's logs show (none when it did not stop): the shard, what it
    stopped at and the tool's message."""
    try:
        with open(os.path.join(work, "logs", "shard_%d.stdout" % index)) as out, \
                open(os.path.join(work, "logs", "shard_%d.stderr" % index)) as err:
            stdout_text, stderr_text = out.read(), err.read()
    except OSError:
        return []
    lines = stderr_text.splitlines()
    if lines and lines[0].startswith(CANNOT_START):
        return ["shard %s%d: %s" % (casedir, index, lines[0][len("halvo workflow: "):])]
    if not lines or not STOP_PATTERN.match(lines[0]):
        return []
    what = describe_failure(stdout_text, stderr_text, reference_names)
    message = lines[1] if len(lines) > 1 else ""
    return ["shard %s%d stopped at %s: %s" % (casedir, index, what, message)]
