"""One run's console output put back together from the shards' standard outputs.

The shards' records say how many lines each thing the run did printed (each line's
`console_lines`: one per listing error, one threshold line per reference, a path line and one
score line per enlarge step per entry, the closing line with `completed`). Each shard's output is
cut into those blocks by its record, never by reading the text, and the blocks are laid out in
one run's order: the listing errors of fix_data, then per reference its threshold line, its
listing errors of ihc_data and every entry's block in the order of the run's listing, then the
closing line.
"""

from halvo_workflow import record


class LogMismatch(Exception):
    """A shard's output does not hold the lines its record announces."""


def blocks(stdout_text, lines):
    """The shard's output cut by its record: [(record line, [console lines])]."""
    console = [line + "\n" for line in stdout_text.split("\n")]
    console[-1] = console[-1][:-1]
    if not console[-1]:
        console.pop()
    cut, position = [], 0
    for line in lines:
        kind = line.get("kind")
        if kind not in ("listing_error", "reference", "entry", "completed"):
            continue
        count = line["console_lines"]
        if position + count > len(console):
            raise LogMismatch("the output ends before the %s line of %s" % (kind, line.get("path")))
        cut.append((line, console[position:position + count]))
        position += count
    if position != len(console):
        left = len(console) - position
        raise LogMismatch("%d %s of output %s not in the record"
                          % (left, "line" if left == 1 else "lines", "is" if left == 1 else "are"))
    return cut


def rebuild(shards, names):
    """The console output of one run over every entry, from complete shards: `shards` is a list
    of (standard output, record lines), `names` the run's listing of ihc_data."""
    cut = [blocks(stdout_text, lines) for stdout_text, lines in shards]
    # Every shard reads every reference and prints the same lines for it; the first shard's
    # listing errors, threshold lines and closing line stand for all.
    out = []
    for line, text in cut[0]:
        if line["kind"] != "entry":
            out.append((line, text))
    entries = [(line, text) for shard in cut for line, text in shard if line["kind"] == "entry"]
    by_line = {id(line): text for line, text in entries}
    ordered = record.merge([[line for line, _ in shard] for shard in cut], names)
    result, reference = [], None
    for line, text in out:
        if line["kind"] == "completed":
            if reference is not None:
                result.extend(by_line[id(entry)] for entry in ordered
                              if entry["reference"] == reference)
            reference = None
        elif line["kind"] == "reference":
            if reference is not None:
                result.extend(by_line[id(entry)] for entry in ordered
                              if entry["reference"] == reference)
            reference = line["path"]
        result.append(text)
    return "".join(piece for text in result for piece in text)
