"""One shard of a study: halvo_alignment in a working folder of links, with its record, then the
overlays of the shard's outputs drawn from that record by halvo_overlay --record.

The shard's folder holds fix_data (a link to the study's folder, or a folder of links to every
reference when some are rendered slides) and ihc_data/ (links to the shard's entries only); the
tool runs there with no arguments, as always. Its standard output, standard error and record go
to the shard's logs, which stay when the shard fails, so that whoever reports the failure reads
the stop from the record.

Run by the rule `shard` (rules/shards.smk); `summary` and `stop_report` serve the workflow's
error handler.
"""

import json
import os
import subprocess
import sys

import files
import record

CANNOT_START = "halvo workflow: cannot start "


def log_paths(shards, index):
    """The shard's standard output, standard error (in logs/) and record (in records/), under a
    run's shards folder."""
    return (os.path.join(shards, "logs", "shard_%s.stdout" % index),
            os.path.join(shards, "logs", "shard_%s.stderr" % index),
            os.path.join(shards, "records", "shard_%s.record" % index))


def prepare(folder, references, entries):
    """A fresh working folder. `references` is the folder to link as fix_data, or {name: file};
    `entries` is {name: file} for ihc_data/."""
    import shutil

    if os.path.lexists(folder):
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
    import fcntl

    os.makedirs(lock_folder, exist_ok=True)
    held = {}
    for cpu in allowed:
        lock = open(os.path.join(lock_folder, "cpu_%d.lock" % cpu), "w")
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            lock.close()
            continue
        held[cpu] = lock
        if len(held) == threads:
            return set(held), list(held.values())
    for lock in held.values():
        lock.close()
    return None, []


def run_tool(tool, folder, stdout_path, stderr_path, record_path):
    """Runs the tool in `folder` with its record at `record_path`; returns its exit status."""
    environment = dict(os.environ, HALVO_RECORD=record_path)
    if os.path.lexists(record_path):
        os.unlink(record_path)
    with open(stdout_path, "wb") as stdout, open(stderr_path, "wb") as stderr:
        try:
            return subprocess.run([tool], cwd=folder, stdout=stdout, stderr=stderr,
                                  stdin=subprocess.DEVNULL, env=environment,
                                  check=False).returncode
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


def stop_report(shards, index):
    """(what the shard stopped at, the tool's message, its diagnostic) when the shard's record
    ends with a stop; (None, the reason, the diagnostic) when the tool could not start; None
    otherwise."""
    stdout_path, stderr_path, record_path = log_paths(shards, index)
    try:
        with open(stderr_path, encoding="utf-8", errors="replace") as err:
            diagnostic = err.read().rstrip("\n")
    except OSError:
        return None
    if diagnostic.startswith(CANNOT_START):
        return None, diagnostic.splitlines()[0][len("halvo workflow: "):], diagnostic
    try:
        stop = record.stop(record.read(record_path))
    except (OSError, record.RecordError):
        stop = None
    if stop is None:
        return None
    return what_stopped(stop), stop["message"], diagnostic


def summary(shards, casedir, index):
    """One line for the end of a failed workflow when the shard stopped, else None."""
    report = stop_report(shards, index)
    if report is None:
        return None
    what, message, _ = report
    if what is None:
        return "shard %s%s: %s" % (casedir, index, message)
    return "shard %s%s stopped at %s: %s" % (casedir, index, what, message)


def draw_overlays(overlay, record_path, folder, out_dir, longest_side):
    """halvo_overlay --record over the shard's record: the overlay and thumbnail of every output,
    and its line (output, entry, reference, step, shifts, correlation, overlap, overlay,
    thumbnail)."""
    os.makedirs(out_dir, exist_ok=True)
    run = subprocess.run([overlay, "--record", record_path, "--run-dir", folder, "--out", out_dir,
                          "--longest-side", str(longest_side)], capture_output=True, check=False)
    if run.returncode != 0:
        raise RuntimeError("%s --record %s failed (exit status %d):\n%s"
                           % (overlay, record_path, run.returncode,
                              run.stderr.decode(errors="replace")))
    return [json.loads(line) for line in run.stdout.decode().splitlines() if line.strip()]


def main(job):
    params, output = job.params, job.output
    folder, out_dir = output.shard, output.overlays
    stdout_path, stderr_path, record_path = (os.path.abspath(path) for path in (
        job.log.stdout, job.log.stderr, job.log.record))
    cpus, _held = own_cpus(job.threads, params.cpu_locks)
    if cpus:
        os.sched_setaffinity(0, cpus)
    prepare(folder, params.references, params.entries)
    status = run_tool(params.tool, folder, stdout_path, stderr_path, record_path)
    if status != 0:
        # Outputs the shard wrote before its stop stay, as they would in one run.
        files.link_outputs(folder, params.results)
        report = stop_report(os.path.dirname(os.path.dirname(stdout_path)),
                             job.wildcards.index)
        what = report[0] if report and report[0] else "its start"
        diagnostic = report[2] if report else ""
        print("halvo workflow: shard %s%s stopped at %s (exit status %d):\n%s"
              % (job.wildcards.casedir, job.wildcards.index, what, status, diagnostic),
              file=sys.stderr)
        sys.exit(1)
    lines = draw_overlays(params.overlay, record_path, folder, out_dir, params.longest_side)
    if params.slides:
        import slides

        try:
            slides.draw_regions(lines, out_dir, params.overlay, **params.slides)
        except slides.SlideError as error:
            print("halvo workflow: %s" % error, file=sys.stderr)
            sys.exit(1)
    files.write_atomically(os.path.join(out_dir, record.OVERLAYS_FILE),
                           "".join(json.dumps(line) + "\n" for line in lines))


if __name__ == "__main__":
    import job

    main(job.read())  # the job on standard input (rules/common.smk, run_script)
