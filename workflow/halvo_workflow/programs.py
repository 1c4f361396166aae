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



def tool_rules(tool):
    """What halvo_alignment says of its own rules in the first line of its record (docs/record.md:
    `size_limit`, `output_suffix`, ...), from a run in an empty folder (a few milliseconds: it lists
    nothing and completes); None when the tool cannot run there.

    The one run not started with the guard: it runs in Snakemake's own process as the workflow is
    read, where a fork with a function to call before the program starts cost 0.2 s more at
    Snakemake's exit (measured on the bundled example), and it is over in milliseconds or ended
    by its timeout."""
    import os
    import tempfile

    from halvo_workflow import record

    with tempfile.TemporaryDirectory(prefix="halvo-rules-") as folder:
        path = os.path.join(folder, "record.jsonl")
        try:
            subprocess.run([tool], cwd=folder, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           env=dict(os.environ, HALVO_RECORD=path), timeout=60, check=False)
            lines = record.read(path)
        except (OSError, subprocess.SubprocessError, record.RecordError):
            return None
    return lines[0] if lines else None


# Where each program is built, for the hint of a name not found on PATH.
BUILT = {"tool": "build/src/halvo_alignment", "overlay": "build/src/halvo_overlay",
         "slide_writer": "build/src/halvo_slide_writer"}


def check(name, key="tool"):
    """(how the jobs start program `name`, None), or (None, what is wrong with it) in words that
    follow "tool=NAME ". A name with a folder in it is taken from the current folder and must be
    an executable file (it is then given as an absolute path); a bare name must be found on PATH
    (it is then left bare, for each job to look up). Either is run once with --version, so that a
    missing or broken program stops the workflow before any job, whether or not a job would run.
    Started plainly, as tool_rules is."""
    import os
    import shutil

    if not name:
        return None, "names no program"
    if os.sep in name:
        started = os.path.abspath(name)
        if not (os.path.isfile(started) and os.access(started, os.X_OK)):
            return None, "is not an executable file"
        found = started
    else:
        started = name
        found = shutil.which(name)
        if found is None:
            return None, ("was not found on PATH: give its path, for example %s=%s"
                          % (key, BUILT.get(key, "PATH")))
    try:
        ran = subprocess.run([found, "--version"], stdin=subprocess.DEVNULL,
                             capture_output=True, timeout=60, check=False)
    except (OSError, subprocess.SubprocessError) as error:
        return None, "cannot be run (%s)" % (getattr(error, "strerror", None) or error)
    if ran.returncode != 0:
        said = ran.stderr.decode(errors="replace").strip().splitlines()
        return None, "does not run: `%s --version` ended with status %d%s" % (
            found, ran.returncode, ": " + said[0] if said else "")
    return started, None
