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


def shard_of(stem_text, shard_count):
    """The shard a stem belongs to: a hash of the stem alone, so that adding or removing other
    entries never moves it (and never reruns its shard)."""
    digest = hashlib.sha1(os.fsencode(stem_text)).digest()
    return int.from_bytes(digest[:8], "big") % shard_count


def plan_shards(names, shard_count):
    """Splits entry names into at most `shard_count` shards keeping each stem's entries together.

    Returns {shard index: names} for the shards that hold entries (at least shard 0, even when
    there are none); inside a shard the names keep one run's order.
    """
    shard_count = max(1, shard_count)
    shards = {}
    for name in names:
        shards.setdefault(shard_of(stem(name), shard_count), []).append(name)
    return dict(sorted(shards.items())) or {0: []}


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


# On a workstation, up to this many shards per core, and shards of at least this many entries.
# (101 entries of 800 x 600 on 2 cores, medians of 4 rounds: 4 shards 5.7 s, 2 shards 5.9 s, 8
# shards 5.9 s; docs/performance.md.)
SHARDS_PER_CORE = 2
SHARD_ENTRIES = 8


def default_shard_count(jobs, cores, entries):
    """One shard per job slot on a cluster (--jobs N). On a workstation (--cores N) several per
    core, since the stems' hash does not split a study evenly and the last shard to finish sets
    the pace: the scheduler then keeps every core busy to the end with short shards. Each shard
    costs a start of the tool and of the overlays and reads the references again, so a shard
    keeps at least SHARD_ENTRIES of the largest run's `entries` (one per core for a small study).
    A cluster run may give no --cores at all (`cores` None): one shard."""
    if jobs:
        return int(jobs)
    if cores is None:
        return 1
    return cores * max(1, min(SHARDS_PER_CORE, entries // (cores * SHARD_ENTRIES)))


def kept_shard_count(path):
    """The shard count a study's results were planned with (`.shards/plan.json`), or None."""
    import json

    try:
        with open(path, encoding="utf-8") as text:
            return int(json.load(text)["shards"])
    except (OSError, ValueError, KeyError, TypeError):
        return None


def keep_shard_count(path, count):
    """Keeps `count` as the results' shard count, for every later run, dry run and report."""
    import json

    from halvo_workflow import files

    if kept_shard_count(path) != count:
        files.write_atomically(path, json.dumps({"shards": count}) + "\n")
