"""What the workflow says last, once its jobs are done or stopped: the entries the tool could not
align after a run that succeeded, and what completed and what stopped after one that failed or
was interrupted."""

import os

from halvo_workflow import numbers
from halvo_workflow.study import offsets_table, shards


SUMMARY = "summary.txt"


def summary(results):
    """The closing summary the page's job wrote beside index.html, or None."""
    try:
        with open(os.path.join(results, SUMMARY), encoding="utf-8") as text:
            return text.read()
    except OSError:
        return None


# The lines that open a Python traceback, Python's own report of a start it could not finish, or
# of an exception it could only ignore (in a process just forked).
_TRACEBACK_OPENINGS = ("Traceback (most recent call last):", "Fatal Python error:",
                       "Exception ignored in:")
_TRACEBACK_HEADERS = _TRACEBACK_OPENINGS + ("Python runtime state:", "Current thread",
                                            "Thread 0x", "init_import_site:")
# The workflow's own lines, which a job and the programs it starts write to one stream: they
# pass at once, even in the middle of another process's traceback.
_OWN = "halvo workflow"


# What stands between the tracebacks of chained exceptions: the last one decides.
_CHAINS = ("During handling of the above exception, another exception occurred:",
           "The above exception was the direct cause of the following exception:")


def _pieces(lines):
    """The lines, each one cut before a traceback's opening that a line of text runs into (a
    message whose print the Ctrl-C cut short before its line feed)."""
    openings = [opening.encode() for opening in _TRACEBACK_OPENINGS]
    for line in lines:
        cuts = [at for at in (line.find(opening) for opening in openings) if at > 0]
        if cuts:
            yield line[:min(cuts)] + b"\n"
            yield line[min(cuts):]
        else:
            yield line


def without_interrupt_tracebacks(lines, held_back=None):
    """A job's standard error (lines of bytes) as it comes, without the tracebacks of a Ctrl-C
    that reached the job's Python or a program it was starting (one whose last exception is a
    `KeyboardInterrupt`, even one that came while Python was starting or while another
    exception was handled): the closing lines say that the run was interrupted, once. Every
    other line, and every other traceback, passes as it comes. Each traceback held back is
    appended to the list `held_back`, if given."""
    held = []
    # The held traceback reached an exception that is no interruption; a chained one may follow
    # (after a blank line and one of _CHAINS), whose last exception decides.
    ended = chained = False
    for line in _pieces(lines):
        text = line.decode("utf-8", errors="replace")
        if held and text.startswith(_OWN):
            yield line
            continue
        if held and ended:
            if not text.strip() or text.startswith(_CHAINS) or (
                    chained and text.startswith(_TRACEBACK_OPENINGS)):
                chained = chained or text.startswith(_CHAINS)
                if text.startswith(_TRACEBACK_OPENINGS):
                    ended = chained = False
                held.append(line)
                continue
            if text[:1] in (" ", "\t"):
                held.append(line)
                continue
            yield from held
            held, ended, chained = [], False, False
        if not held:
            if text.startswith(_TRACEBACK_OPENINGS):
                held.append(line)
            else:
                yield line
            continue
        if text[:1] in (" ", "\t") or text.startswith(_TRACEBACK_HEADERS) or not text.strip():
            held.append(line)
            continue
        if text.split(":", 1)[0].rstrip() != "KeyboardInterrupt":
            held.append(line)
            ended = True
            continue
        if held_back is not None:
            held_back.append(held + [line])
        held = []
    yield from held


def unaligned_rows(results, casedir):
    """The rows of a run's unaligned.tsv (entry, reference, site, message), or []."""
    path = os.path.join(results, casedir, "unaligned.tsv")
    if not os.path.exists(path):
        return []
    return offsets_table.read(path)[1]


def unaligned_message(results, casedirs):
    """After every job succeeded: every entry the tool could not align, named with the tool's
    message; None when there is none."""
    lines = ["  %s%s: %s" % (casedir, row["entry"], row["message"])
             for casedir in casedirs for row in unaligned_rows(results, casedir)]
    if not lines:
        return None
    return ("halvo workflow: every other entry went through the tool, and every case's "
            "console.log, offsets.tsv, unaligned.tsv and %s are written\n"
            "\nhalvo workflow: %d %s could not be aligned (halvo_alignment stopped at %s):\n%s"
            % (os.path.join(results, "index.html"), len(lines),
               "entry" if len(lines) == 1 else "entries", "it" if len(lines) == 1 else "them",
               "\n".join(lines)))


def _gathered(results, casedir, shard_folders):
    """Whether the run's gather put its files in place after its shards completed."""
    try:
        written = os.path.getmtime(os.path.join(results, casedir, "console.log"))
    except OSError:
        return False
    return all(os.path.getmtime(folder) <= written for folder in shard_folders)


def failure_message(results, runs, interrupted):
    """After a failed or interrupted job: what completed (the outputs of every completed shard
    are put in place), then, last and short, what stopped (never an entry that an interruption
    happened to meet). `runs` is {casedir: [shard index]}; `interrupted` whether the run was
    told to stop."""
    completed, count, stopped, ungathered = 0, 0, [], []
    for casedir, indices in runs.items():
        shards_folder = os.path.join(results, casedir, ".shards")
        done = []
        for index in indices:
            count += 1
            folder = os.path.join(shards_folder, "shard_%d" % index)
            # A shard folder is whole or absent: the job renames it into place last.
            if os.path.isdir(folder):
                done.append(folder)
                shards.link_outputs(folder, os.path.join(results, casedir))
                continue
            found = shards.failure(shards_folder, index)
            if found is None:
                continue
            if found["kind"] == "interrupted":
                interrupted = True
            else:
                stopped.append(found["line"])
        completed += len(done)
        if done and not (len(done) == len(indices) and _gathered(results, casedir, done)):
            ungathered.append(casedir)
    if completed:
        where = os.path.join(results, "<case>" if any(runs) else "")
        lines = ["halvo workflow: %d of %s completed; %s aligned images are in %s; the "
                 "shard logs are in %s" % (completed, numbers.counted(count, "shard"),
                                           "its" if completed == 1 else "their", where,
                                           os.path.join(where, ".shards", "logs"))]
        if ungathered:
            lines.append("  console.log, offsets.tsv and the pages of %s are written once all "
                         "its shards completed" % (
                             "the study" if ungathered == [""] else
                             "case " + ", ".join(case.rstrip("/") for case in ungathered)))
    else:
        lines = ["halvo workflow: no shard completed, so no output was gathered"]
    if interrupted or not stopped:
        lines.append("\nhalvo workflow INTERRUPTED: a job was stopped before it finished (Ctrl-C, "
                     "a signal, or a job that was killed); what it was writing was not kept, and "
                     "every file in the results is whole.\n  Run the same command again to "
                     "finish the study.")
    else:
        lines.append("\nhalvo workflow FAILED:")
        lines.extend("  " + line for line in stopped)
    return "\n".join(lines)
