"""What the workflow needs of Snakemake beyond its documented interface, in one place. Only the
Snakefile and rules/common.smk import this module; nothing else in the package imports Snakemake.

Each function names the behaviour of Snakemake (7.x, as Debian 12 ships it) that it relies on;
workflow/tests/test_snakemake_internals.py runs a small Snakefile for each and fails if the
behaviour changes.
"""

import os
import signal
import sys
import threading


def quietly(action):
    """Runs `action()` with Snakemake's messages off, and turns them back on unless they were off.

    Relies on: `snakemake.logging.logger.quiet` is a set of the kinds of message to hold back,
    consulted as each message is logged, and "all" holds back every one. (Used so that the
    `configfile:` defaults are loaded without Snakemake's announcement that --config extends
    them: before any job, a refusal must be the only message.)"""
    from snakemake.logging import logger

    was_quiet = "all" in logger.quiet
    logger.quiet.add("all")
    try:
        return action()
    finally:
        if not was_quiet:
            logger.quiet.discard("all")


def pass_to_jobs(workflow, item):
    """Makes the --config item `item` ("KEY=VALUE") part of the command line of every job
    Snakemake starts as a process of its own (a cluster job reads the Snakefile again).

    Relies on: `workflow.config_args` holds the main process's --config items, and the job's
    command line passes them on as its own --config."""
    workflow.config_args = [*(workflow.config_args or []), item]


def job_slots(workflow):
    """(jobs, cores): the job slots of a run that submits its jobs to a cluster (--jobs N; None
    on a local run, a dry run included) and --cores N (None when not given).

    Relies on: `workflow.run_local` is False exactly when jobs are submitted (--cluster and the
    like), `workflow.nodes` is the value of --jobs (1 on a dry run without it), and
    `workflow.cores` raises WorkflowError when no --cores was given."""
    from snakemake.exceptions import WorkflowError

    try:
        cores = int(workflow.cores)
    except WorkflowError:
        cores = None
    return (None if workflow.run_local else workflow.nodes), cores


def stopped_by_signal(workflow):
    """Whether the scheduler was told to stop by SIGTERM (a `kill`, a cluster's scancel).

    Relies on: the scheduler's SIGTERM handler sets its `_user_kill` (to "graceful")."""
    scheduler = getattr(workflow, "scheduler", None)
    return bool(getattr(scheduler, "_user_kill", None))


class Interrupts:
    """The SIGINTs (Ctrl-C) the main process received (`count`), and whether its jobs had started
    (`jobs_started`, set by the workflow's `onstart`)."""

    def __init__(self):
        self.count = 0
        self.jobs_started = False
        # A Ctrl-C that came while Snakemake evaluated an input function, sent again to raise
        # once it is out of it (note_interrupts).
        self.deferred = False


# How long a Ctrl-C that came during an input function waits before it is sent again: input
# functions take milliseconds.
DEFERRED_INTERRUPT_SECONDS = 0.02


def inside_input_function(frame):
    """Whether `frame` runs inside Snakemake's evaluation of a rule's input, params or resources
    function (Rule.apply_input_function)."""
    while frame is not None:
        if frame.f_code.co_name == "apply_input_function":
            return True
        frame = frame.f_back
    return False


def note_interrupts(workflow, before_jobs_message):
    """Counts each SIGINT (Ctrl-C) the main process receives (Interrupts). Before any job has
    started, the run ends at once with `before_jobs_message` and status 130 (Snakemake would
    print the line of the Snakefile it was reading, or a traceback); once jobs run, and in a job
    that Snakemake started as a process of its own, the signal is handled as before
    (KeyboardInterrupt), except inside an input function: there the signal is sent again a moment
    later, once Snakemake is out of it.

    Relies on: the Snakefile is read in the main thread of the main process (a handler can only
    be set there), `workflow.mode` is Mode.default only in the main process, and Snakemake
    handles the KeyboardInterrupt that Python's default handler raises by stopping its jobs and
    calling `onerror`; but one raised while its scheduler evaluates a rule's input function (as
    it does for a job that becomes ready) becomes an InputFunctionException that ends the run
    with a traceback and no `onerror`."""
    from snakemake.common import Mode

    interrupts = Interrupts()
    interrupts.jobs_started = workflow.mode != Mode.default
    if threading.current_thread() is threading.main_thread():
        def note(number, frame):
            if interrupts.deferred:
                interrupts.deferred = False  # sent again below: counted when it came
            else:
                interrupts.count += 1
            if not interrupts.jobs_started:
                end_now(130, before_jobs_message, workflow)
            if inside_input_function(frame):
                interrupts.deferred = True
                threading.Timer(DEFERRED_INTERRUPT_SECONDS, os.kill,
                                (os.getpid(), signal.SIGINT)).start()
                return
            signal.default_int_handler(number, frame)

        signal.signal(signal.SIGINT, note)
    return interrupts


def interrupted_job():
    """Ends a `run:` block whose job stopped because the run itself was interrupted, so that
    Snakemake records the job as failed without an error message and a traceback of its own.

    Relies on: Snakemake takes a KeyboardInterrupt raised in a `run:` block for an interruption
    of the whole run (its scheduler is stopping too) and prints nothing for the job."""
    raise KeyboardInterrupt


def end_now(status, message=None, workflow=None):
    """Ends Snakemake at once with `status`, after `message` (if any) on standard error, and
    removes the locks Snakemake holds on its working folder (`workflow`'s).

    Relies on: Snakemake turns an exception raised while it reads the Snakefile, or in an
    `onsuccess` handler, into a traceback and its own status (an `onsuccess` handler cannot set
    the status at all), so the one way to end with one clear line and a status of our own is to
    leave the process. Snakemake removes its locks (`workflow.persistence.unlock()`, which
    removes only those it took) after `onsuccess` and `onerror` return: leaving first would leave
    them behind, and the next run in the folder would be refused (a run without --nolock, as with
    the Slurm profile). Leaving also spares the interpreter's teardown of Snakemake's modules
    (0.1 to 0.15 s)."""
    persistence = getattr(workflow, "persistence", None)
    if persistence is not None:
        persistence.unlock()
    if message is not None:
        print(message, file=sys.stderr)
    sys.stderr.flush()
    sys.stdout.flush()
    os._exit(status)
