"""One shard of a study: halvo_alignment in a working folder of links, with its record, then the
overlays of the shard's outputs drawn from that record by halvo_overlay --record.

The shard's folder holds fix_data (a link to the study's folder, or a folder of links to every
reference when some are rendered slides) and ihc_data/ (links to the shard's entries only); the
tool runs there with no arguments, as always, with its standard output, standard error and record
beside it.

Nothing half-done is ever seen: the job works in a hidden folder of its own
(`.shard_N.partial.PID`) and renames it to `shard_N` (after `overlays_N`) only once the tool has
completed and the overlays are drawn, so a shard folder that exists is whole; a job finds and
removes what an interrupted one left. A lock per shard keeps a job that outlived a killed
Snakemake from writing beside its successor.

An entry the tool stops at (its record's `stop` line names it) does not hide the others: the job
keeps that entry and the tool's diagnostic in `unaligned.json` and runs the shard afresh without
it, until a run completes; the shard's log is then that of one run without those entries.

With rotation=search, the job first runs the turn search over the shard (`halvo_overlay
--turn-search`, turns.py, in the working folder's search/), and the runs align the turned entries
from its turned/ (kept across the runs); the choices go to `turns.json`, and the overlay lines and
`unaligned.json` name the study's entries. With rotation=none, once the real run completed, the
same program assesses the entries without writing anything (`assessed.json`): the real run is
not touched, and an assessment that cannot run leaves the shard as it would be without it. Either
way the program's progress goes to the console and to the shard's log `logs/shard_N.search`.

Run by the rule `shard` (rules/shards.smk); `failure` serves the workflow's error handler.
"""

import json
import os
import subprocess
import sys

from halvo_workflow import files, programs, record
from halvo_workflow.study import turns
from halvo_workflow.study.shards import (RECORD, STDERR, STDOUT, TURNED, UNALIGNED, failure_path,
                                         search_log_path)

CANNOT_START = "halvo workflow: cannot start "


def prepare(folder, references, entries, keep=()):
    """A fresh working folder, but for the names in `keep` (the turned entries). `references` is
    the folder to link as fix_data, or {name: file}; `entries` is {name: file} for ihc_data/."""
    import shutil

    if os.path.lexists(folder) and keep:
        for name in os.listdir(folder):
            if name not in keep:
                remove(os.path.join(folder, name))
    elif os.path.lexists(folder):
        shutil.rmtree(folder)
    os.makedirs(os.path.join(folder, "ihc_data"))
    if isinstance(references, str):
        os.symlink(references, os.path.join(folder, "fix_data"))
    else:
        os.makedirs(os.path.join(folder, "fix_data"))
        for name, path in references.items():
            os.symlink(path, os.path.join(folder, "fix_data", name))
    for name, path in entries.items():
        os.symlink(path, os.path.join(folder, "ihc_data", name))


def own_cpus(threads, lock_folder):
    """The CPUs a shard job keeps for itself on a workstation: `threads` of those it may run on
    that no other shard job holds (the tool starts as many threads as its CPUs; sharing them
    costs more than it gains). Each CPU has a lock file in `lock_folder`, locked without waiting
    (flock) and held until the job's process ends, however it ends. Returns (CPUs, the open lock
    files); (None, []) when the job may use all it has, as on a cluster node that gives the job
    its own CPUs, or when fewer than `threads` are free (a job of another workflow run in the
    same results)."""
    allowed = sorted(os.sched_getaffinity(0))
    if threads >= len(allowed) or os.environ.get("SLURM_JOB_ID"):
        return None, []
    held = {}
    for cpu in allowed:
        lock = files.hold_lock(os.path.join(lock_folder, "cpu_%d.lock" % cpu), wait=False)
        if lock is None:
            continue
        held[cpu] = lock
        if len(held) == threads:
            return set(held), list(held.values())
    for lock in held.values():
        lock.close()
    return None, []


def run_tool(tool, folder, stdout_path, stderr_path, record_path):
    """Runs the tool in `folder` with its record at `record_path`; returns its exit status
    (negative: the signal that ended it)."""
    environment = dict(os.environ, HALVO_RECORD=record_path)
    if os.path.lexists(record_path):
        os.unlink(record_path)
    with open(stdout_path, "wb") as stdout, open(stderr_path, "wb") as stderr:
        try:
            return programs.run([tool], cwd=folder, stdout=stdout, stderr=stderr,
                                stdin=subprocess.DEVNULL, env=environment).returncode
        except OSError as error:
            # The tool never started: say so where its diagnostic would be.
            stderr.write(("%s%s: %s\n" % (CANNOT_START, tool, error.strerror)).encode())
            return 127


def what_stopped(stop):
    """What a stop line says the run was working on."""
    if stop.get("entry"):
        return "entry %s" % json.dumps(stop["entry"], ensure_ascii=False)
    if stop.get("reference"):
        return "reference %s" % stop["reference"]
    return "the run (no entry had started)"




class Interrupted(Exception):
    """The tool or the job was ended by a signal."""


class ShardFailed(Exception):
    """The shard cannot complete: (kind, the line for the end of the workflow, the diagnostic)."""


def align(params, work, stdout_path, stderr_path, record_path, casedir, index, turned=None):
    """Runs the tool over the shard until a run completes, each time afresh without the entries
    earlier runs stopped at; returns those entries' stops. `turned`: (the real run's entries,
    {their path in the run: the study's path}) when some go in turned (turns.py)."""
    run_entries, renamed = turned or (params.entries, {})
    stops, left_out = [], set()
    while True:
        entries = {name: path for name, path in run_entries.items()
                   if "ihc_data/" + name not in left_out}
        prepare(work, params.references, entries, keep=(TURNED,) if turned else ())
        status = run_tool(params.tool, work, stdout_path, stderr_path, record_path)
        try:
            lines = record.read(record_path)
        except record.RecordError:
            lines = None
        if status == 0 and record.completed(lines):
            return stops
        if status < 0:
            raise Interrupted("the tool ended by signal %d" % -status)
        with open(stderr_path, encoding="utf-8", errors="replace") as err:
            diagnostic = err.read().rstrip("\n")
        if diagnostic.startswith(CANNOT_START):
            raise ShardFailed("start", "shard %s%s: %s" % (
                casedir, index, diagnostic.splitlines()[0][len("halvo workflow: "):]),
                diagnostic)
        stop = record.stop(lines)
        if stop is None:
            raise ShardFailed("error", "shard %s%s: halvo_alignment ended with status %d and "
                              "no stop in its record" % (casedir, index, status), diagnostic)
        if stop.get("entry") and stop["entry"] not in left_out:
            left_out.add(stop["entry"])
            stops.append({"entry": renamed.get(stop["entry"], stop["entry"]),
                          "reference": stop.get("reference"), "site": stop.get("site"),
                          "message": stop.get("message"), "diagnostic": diagnostic})
            continue
        if stop.get("entry") in renamed:
            stop = dict(stop, entry=renamed[stop["entry"]])
        raise ShardFailed("stop", "shard %s%s stopped at %s: %s" % (
            casedir, index, what_stopped(stop), stop.get("message")), diagnostic)


def draw_overlays(overlay, record_path, folder, out_dir, longest_side):
    """halvo_overlay --record over the shard's record: the overlay and thumbnail of every output,
    and its line (output, entry, reference, step, shifts, correlation, overlap, overlay,
    thumbnail); then per entry without an output, the entry beside its reference and its line
    (output null, entry, reference, thumbnail)."""
    os.makedirs(out_dir, exist_ok=True)
    run = programs.run([overlay, "--record", record_path, "--run-dir", folder, "--out", out_dir,
                        "--longest-side", str(longest_side)], capture_output=True)
    if run.returncode != 0:
        raise RuntimeError("%s --record %s failed (exit status %d):\n%s"
                           % (overlay, record_path, run.returncode,
                              run.stderr.decode(errors="replace")))
    return [json.loads(line) for line in run.stdout.decode().splitlines() if line.strip()]


def remove(path):
    import shutil

    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    elif os.path.lexists(path):
        os.unlink(path)


def copy_logs(work, log_paths_):
    """The last run's standard output, standard error and record, also where the rule's logs
    are (for whoever reads them)."""
    import shutil

    for name, path in zip((STDOUT, STDERR, RECORD), log_paths_):
        source = os.path.join(work, name)
        if os.path.exists(source):
            os.makedirs(os.path.dirname(path), exist_ok=True)
            shutil.copyfile(source, path)


class SearchLog:
    """The turn search's standard error as it comes: every line into the shard's search log, and
    the progress lines also on the job's standard error (the console), named by the shard."""

    def __init__(self, path, shard, what):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        self.file = open(path, "w", encoding="utf-8")
        self.shard, self.what = shard, what

    def line(self, text):
        self.file.write(text + "\n")
        self.file.flush()
        if text.startswith(turns.PROGRESS):
            print("halvo workflow: shard %s: %s%s" % (self.shard, self.what,
                                                     text[len(turns.PROGRESS):]),
                  file=sys.stderr, flush=True)

    def close(self):
        self.file.close()


def reference_files(references):
    """The files of the references in the order the tool aligns them (byte order of the names,
    as it lists fix_data/): `references` is the folder to link as fix_data, or {name: file}."""
    from halvo_workflow.study import planning

    if isinstance(references, str):
        return [os.path.join(references, name) for name in planning.list_entries(references)]
    return [references[name] for name in sorted(references, key=os.fsencode)]


def search_turns(params, work, casedir, index, log):
    """rotation=search: the turn of each of the shard's entries (halvo_overlay --turn-search),
    and the real run's entries with the turned ones as PNGs in the working folder's turned/."""
    folder = os.path.join(work, "search")
    try:
        found = turns.search(params.overlay, params.entries, reference_files(params.references),
                             folder, turned=os.path.join(folder, "turned"), on_line=log.line)
        run_entries, kept = turns.turn_entries(params.entries, found, folder,
                                               os.path.join(work, TURNED))
    except turns.SearchError as error:
        log.line("halvo workflow: %s" % error)
        raise ShardFailed("error", "shard %s%s: turn search: %s" % (casedir, index, error),
                          "") from None
    return (run_entries, turns.study_paths(kept)), kept


def assess_turns(params, work, log):
    """rotation=none: the turn search in assessment only, kept in `assessed.json`; an assessment
    that cannot run is said in the shard's search log, and the shard goes on without it."""
    folder = os.path.join(work, "assessment")
    try:
        found = turns.search(params.overlay, params.entries, reference_files(params.references),
                             folder, on_line=log.line)
    except turns.SearchError as error:
        log.line("halvo workflow: no turn assessment (the study runs on without it): %s" % error)
        return
    finally:
        remove(folder)
    turns.write(work, turns.assessment(found), turns.ASSESSED_FILE)


def run_shard(job, shards, work, overlays):
    params, output = job.params, job.output
    casedir, index = job.wildcards.casedir, job.wildcards.index
    stdout_path, stderr_path, record_path = (os.path.join(work, name)
                                             for name in (STDOUT, STDERR, RECORD))
    turned, kept = None, None
    searched = getattr(params, "rotation", "none") == "search"
    log = SearchLog(getattr(job.log, "search", None) or search_log_path(shards, index),
                    "%s%s" % (casedir, index),
                    "turn search: " if searched else "turn assessment (rotation=none): ")
    try:
        if searched:
            turned, kept = search_turns(params, work, casedir, index, log)
        try:
            stops = align(params, work, stdout_path, stderr_path, record_path, casedir, index,
                          turned)
        finally:
            copy_logs(work, (job.log.stdout, job.log.stderr, job.log.record))
        if not searched:
            assess_turns(params, work, log)
    finally:
        log.close()
    lines = draw_overlays(params.overlay, record_path, work, overlays, params.longest_side)
    if turned:
        for line in lines:
            line["entry"] = turned[1].get(line["entry"], line["entry"])
    if params.slides:
        from halvo_workflow import slides

        # A turned entry's region is read from its slide under the level-0 rigid transform.
        try:
            slides.draw_regions(lines, overlays, params.overlay,
                                turned={choice["entry"]: choice for choice in kept or ()},
                                **params.slides)
        except slides.SlideError as error:
            raise ShardFailed("error", "shard %s%s: %s" % (casedir, index, error), "") from None
    files.write_atomically(os.path.join(overlays, record.OVERLAYS_FILE),
                           "".join(json.dumps(line) + "\n" for line in lines))
    files.write_atomically(os.path.join(work, UNALIGNED), json.dumps(stops, indent=1) + "\n")
    if kept is not None:
        turns.write(work, kept)
    # Whole, or not at all: the overlays first, the shard folder (which the next steps and the
    # error handler take as the mark of a completed shard) last.
    for partial, final in ((overlays, output.overlays), (work, output.shard)):
        remove(final)
        os.replace(partial, final)


def main(job):
    import signal

    def terminated(number, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, terminated)
    shards = os.path.dirname(os.path.abspath(job.output.shard))
    # A job of a Snakemake that was killed may still run: wait for it, then start afresh.
    with files.hold_lock(os.path.join(shards, "logs", "shard_%s.lock" % job.wildcards.index)):
        run_job(job, shards)


def run_job(job, shards):
    """The shard's job, once no other job of the shard runs."""
    import glob

    index = job.wildcards.index
    failed = failure_path(shards, index)
    if os.path.lexists(failed):
        os.unlink(failed)
    for left in glob.glob(os.path.join(shards, ".shard_%s.partial.*" % index)) + glob.glob(
            os.path.join(shards, ".overlays_%s.partial.*" % index)):
        remove(left)
    work = os.path.join(shards, ".shard_%s.partial.%d" % (index, os.getpid()))
    overlays = os.path.join(shards, ".overlays_%s.partial.%d" % (index, os.getpid()))
    cpus, _held = own_cpus(job.threads, job.params.cpu_locks)
    if cpus:
        os.sched_setaffinity(0, cpus)
    try:
        run_shard(job, shards, work, overlays)
    except (KeyboardInterrupt, Interrupted):
        files.write_atomically(failed, json.dumps({"kind": "interrupted", "line": ""}))
        print("halvo workflow: shard %s%s was interrupted" % (job.wildcards.casedir, index),
              file=sys.stderr)
        sys.exit(130)
    except ShardFailed as error:
        kind, line, diagnostic = error.args
        files.write_atomically(failed, json.dumps({"kind": kind, "line": line}))
        print("halvo workflow: %s\n%s" % (line, diagnostic), file=sys.stderr)
        sys.exit(1)
    except Exception as error:
        files.write_atomically(failed, json.dumps({
            "kind": "error", "line": "shard %s%s: %s" % (job.wildcards.casedir, index, error)}))
        raise
