"""Every program the workflow starts (halvo_alignment, halvo_overlay, vips) is started here, with
the guard that ends it with its job: a job killed outright (SIGKILL, a cluster's time limit)
takes the program along, so that nothing keeps writing where the next job works."""

import subprocess


def _die_with_parent():
    """In the program's process before it starts: the kernel sends it SIGKILL when the job's
    process ends (Linux's PR_SET_PDEATHSIG; elsewhere the program is left as it is)."""
    try:
        import ctypes
        import signal

        ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def start(command, **options):
    """subprocess.Popen(command, **options), guarded."""
    return subprocess.Popen(command, preexec_fn=_die_with_parent, **options)


def run(command, check=False, **options):
    """subprocess.run(command, check=check, **options), guarded."""
    return subprocess.run(command, preexec_fn=_die_with_parent, check=check, **options)


def resolve(name):
    """The program `name` as the jobs start it: a name with a folder in it is taken from the
    current folder (shards run in folders of their own), as an absolute path, or None when no
    executable file is there; a bare name is left to be looked up on PATH."""
    import os

    if os.sep not in name:
        return name
    path = os.path.abspath(name)
    if not (os.path.isfile(path) and os.access(path, os.X_OK)):
        return None
    return path


def tool_rules(tool):
    """What halvo_alignment says of its own rules in the first line of its record (docs/record.md:
    `size_limit`, `output_suffix`, ...), from a run in an empty folder (a few milliseconds: it lists
    nothing and completes); None when the tool cannot run there."""
    import os
    import tempfile

    from halvo_workflow import record

    with tempfile.TemporaryDirectory(prefix="halvo-rules-") as folder:
        path = os.path.join(folder, "record.jsonl")
        try:
            run([tool], cwd=folder, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL, env=dict(os.environ, HALVO_RECORD=path), timeout=60)
            lines = record.read(path)
        except (OSError, subprocess.SubprocessError, record.RecordError):
            return None
    return lines[0] if lines else None
