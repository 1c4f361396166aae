"""Planning a study's shards: its entries listed as one run of halvo_alignment lists them, and
split by stem.

A run lists fix_data/ and ihc_data/ in byte order of the names (dot-files included, names that are
not UTF-8 passed over), and an entry's output is `<stem>_new.png`, so entries that share a stem
write the same file: they always go to the same shard, where the later one wins as in one run.
The workflow's tests tie both rules to the tool's own record of a run.
"""

import hashlib
import os


def list_entries(folder):
    """Entry names directly inside `folder` as one run lists them: byte order, UTF-8 only."""
    try:
        raw_names = os.listdir(os.fsencode(folder))
    except (FileNotFoundError, NotADirectoryError):
        return []
    names = []
    for raw in sorted(raw_names):
        try:
            names.append(raw.decode("utf-8"))
        except UnicodeDecodeError:
            continue
    return names


def stem(name):
    """The name up to its last dot; the whole name when its only dot is the first character."""
    dot = name.rfind(".")
    return name if dot <= 0 else name[:dot]


def shard_of(stem_text, shard_count, salt=0):
    """The shard a stem belongs to: a hash of the stem and the plan's salt alone, so that adding
    or removing other entries never moves it (and never reruns its shard). Salt 0 hashes the stem
    by itself, as plans without a salt did."""
    key = os.fsencode(stem_text)
    if salt:
        key = b"%d:" % salt + key
    digest = hashlib.sha1(key).digest()
    return int.from_bytes(digest[:8], "big") % shard_count


def plan_shards(names, shard_count, salt=0):
    """Splits entry names into at most `shard_count` shards keeping each stem's entries together.

    Returns {shard index: names} for the shards that hold entries (at least shard 0, even when
    there are none); inside a shard the names keep one run's order.
    """
    shard_count = max(1, shard_count)
    shards = {}
    for name in names:
        shards.setdefault(shard_of(stem(name), shard_count, salt), []).append(name)
    return dict(sorted(shards.items())) or {0: []}


# The salts tried for an even split, and the most stems hashed in trying them: beyond that a study
# is large enough for the plain hash to split it evenly.
SALTS_TRIED = 64
SALT_HASHES = 100_000


def balanced_salt(runs, shard_count):
    """The salt that splits the entries of `runs` (each one run's names) most evenly: the least
    sum over the runs of their largest shard, the smallest salt among equals.

    The hash alone splits a small study unevenly (60 and 42 of 102 entries in two shards, 29, 18,
    31 and 24 in four), and the last shard to finish sets a study's pace. The plan keeps the salt
    it was made with (`keep_plan`), so that entries added later still move no other entry."""
    shard_count = max(1, shard_count)
    runs_stems = [[stem(name) for name in names] for names in runs]
    stems = {text for run_stems in runs_stems for text in run_stems}
    if shard_count == 1 or not stems:
        return 0
    tried = max(1, min(SALTS_TRIED, SALT_HASHES // len(stems)))
    best_salt, best_load = 0, None
    for salt in range(tried):
        shard = {text: shard_of(text, shard_count, salt) for text in stems}
        load = 0
        for run_stems in runs_stems:
            counts = [0] * shard_count
            for text in run_stems:
                counts[shard[text]] += 1
            load += max(counts)
        if best_load is None or load < best_load:
            best_salt, best_load = salt, load
    return best_salt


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


# On a workstation, shards of at most this many bytes of entry files (about 215 entries of 800 x
# 600 as PNG, 6 of 4000 x 3000): some 25 s of work, the most an interruption loses per core.
SHARD_BYTES = 128 * 1024 * 1024


def default_shard_count(jobs, cores, largest_run_bytes=0):
    """One shard per job slot on a cluster (--jobs N). On a workstation (--cores N) one per core,
    or as many more per core as keep each shard under SHARD_BYTES of the largest run's entry
    files (`largest_run_bytes`), so that an interruption loses little work. The plan's salt
    splits a study evenly (balanced_salt), so the cores finish together; every further shard
    costs a start of the tool, of the turn search and of the overlays, which read the references
    again (101 entries of 800 x 600 on 2 cores, medians of 4 rounds: 2 shards 6.50 s, 4 shards
    7.46 s, 6 shards 7.08 s; docs/performance.md). A cluster run may give no --cores at all
    (`cores` None): one shard."""
    if jobs:
        return int(jobs)
    if cores is None:
        return 1
    per_core = max(1, -(-int(largest_run_bytes) // (cores * SHARD_BYTES)))
    return cores * per_core


def entry_bytes(study, names):
    """The size of the files of `names` in `study`/ihc_data/ (a file that is not there yet, as a
    slide's rendering, counts nothing)."""
    total = 0
    for name in names:
        try:
            total += os.stat(os.path.join(study, "ihc_data", name)).st_size
        except OSError:
            continue
    return total


def kept_plan(path):
    """The plan a study's results were made with (`.shards/plan.json`): (shard count, salt), or
    None. Results planned before plans had a salt were split by the hash alone: salt 0."""
    import json

    try:
        with open(path, encoding="utf-8") as text:
            kept = json.load(text)
        return int(kept["shards"]), int(kept.get("salt", 0))
    except (OSError, ValueError, KeyError, TypeError, AttributeError):
        return None


def kept_shard_count(path):
    """The shard count a study's results were planned with, or None."""
    kept = kept_plan(path)
    return kept[0] if kept else None


def plan_salt(path, shard_count, runs):
    """The salt of the plan: the one the results were planned with when they hold a plan of
    `shard_count` shards, else the most even split of `runs` (balanced_salt). A dry run, the run
    after it and every cluster job (which reads the plan the run kept) split alike."""
    kept = kept_plan(path)
    if kept and kept[0] == shard_count:
        return kept[1]
    return balanced_salt(runs, shard_count)


def keep_plan(path, count, salt):
    """Keeps the plan (`count` shards, split with `salt`) for every later run, dry run and
    report."""
    import json

    from halvo_workflow import files

    if kept_plan(path) != (count, salt):
        files.write_atomically(path, json.dumps({"shards": count, "salt": salt}) + "\n")
