"""The behaviours of Snakemake that halvo_workflow/snakemake_internals.py relies on, each shown by
a small Snakefile run with the installed snakemake: a new Snakemake that changes one fails here,
not in a user's study."""

import os
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

WORKFLOW = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_programs import main  # noqa: E402

HEADER = textwrap.dedent("""\
    import os, sys
    sys.path.insert(0, %r)
    from halvo_workflow import snakemake_internals as internals
    """ % WORKFLOW)


class SnakemakeInternals(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="halvo-internals-")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.folder])

    def snakefile(self, body):
        path = os.path.join(self.folder, "Snakefile")
        with open(path, "w") as text:
            text.write(HEADER + textwrap.dedent(body))
        return path

    def snakemake(self, *arguments, **options):
        return subprocess.run(["snakemake", "-s", os.path.join(self.folder, "Snakefile"),
                               "--directory", self.folder, *arguments],
                              capture_output=True, text=True, timeout=120, **options)

    def submit_script(self):
        """A cluster's submission that runs the job script at once, in the background, as a
        scheduler would."""
        submit = os.path.join(self.folder, "submit.sh")
        with open(submit, "w") as text:
            text.write("#!/bin/sh\nsh \"$1\" >/dev/null 2>&1 &\necho 1\n")
        os.chmod(submit, 0o755)
        return submit

    def read(self, name):
        with open(os.path.join(self.folder, name)) as text:
            return text.read()

    def test_quietly_holds_back_the_config_file_announcement(self):
        with open(os.path.join(self.folder, "config.yaml"), "w") as text:
            text.write("a: 1\n")
        loud = "Config file config.yaml is extended by additional config specified via the command line."
        for quiet, expected in ((False, True), (True, False)):
            with self.subTest(quiet=quiet):
                load = "workflow.configfile('config.yaml')"
                self.snakefile("""\
                    %s
                    rule all:
                        run:
                            pass
                    """ % ("internals.quietly(lambda: %s)" % load if quiet else load))
                run = self.snakemake("--cores", "1", "--config", "a=2", "--dry-run")
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(loud in run.stdout + run.stderr, expected, run.stderr)
                if quiet:
                    # Snakemake speaks again once the file is loaded.
                    self.assertIn("Building DAG of jobs", run.stdout + run.stderr)

    def test_an_item_passed_to_jobs_reaches_a_cluster_job(self):
        """A job started as a process of its own (a cluster job) reads the Snakefile again with
        the main process's --config items, and the one passed on."""
        self.snakefile("""\
            if "shards" not in config:
                internals.pass_to_jobs(workflow, "shards=3")
            rule all:
                output: "seen.txt"
                run:
                    with open(output[0], "w") as text:
                        text.write("%s %s" % (config.get("shards"), config.get("other")))
            """)
        run = self.snakemake("--jobs", "1", "--cluster", self.submit_script(), "--config", "other=x",
                             "--latency-wait", "5")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(self.read("seen.txt"), "3 x")

    def test_job_slots_are_jobs_and_cores_as_given(self):
        """As the shard count reads them: a local run has cores and no jobs, its dry run too (so
        that a first dry run plans the run's shards), a cluster run jobs and no cores."""
        self.snakefile("""\
            try:
                with open("slots.txt", "x") as text:  # the main process's, not a job's
                    text.write(repr(internals.job_slots(workflow)))
            except FileExistsError:
                pass
            rule all:
                output: "done.txt"
                shell: "touch {output}"
            """)
        submit = self.submit_script()
        for arguments, expected in ((("--cores", "2"), "(None, 2)"),
                                    (("--cores", "2", "--dry-run"), "(None, 2)"),
                                    (("--jobs", "3", "--cluster", submit), "(3, None)")):
            with self.subTest(arguments=arguments):
                for name in ("slots.txt", "done.txt"):
                    if os.path.exists(os.path.join(self.folder, name)):
                        os.unlink(os.path.join(self.folder, name))
                run = self.snakemake(*arguments, "--latency-wait", "5")
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(self.read("slots.txt"), expected)

    def test_sigterm_and_sigint_are_noted(self):
        """SIGTERM sets what stopped_by_signal reads; SIGINT is noted by note_interrupts and then
        handled by Snakemake as before (its jobs stopped, `onerror` called)."""
        self.snakefile("""\
            NOTED = internals.note_interrupts(workflow, "before any job")
            rule all:
                output: "never.txt"
                shell: "echo $$ > job.pid; touch started.txt; exec sleep 60"
            onstart:
                NOTED.jobs_started = True
            onerror:
                with open("seen.txt", "w") as text:
                    text.write("%s %s" % (internals.stopped_by_signal(workflow), NOTED.count))
            """)
        for number, expected in ((signal.SIGTERM, "True 0"), (signal.SIGINT, "False 1")):
            with self.subTest(signal=number):
                for name in ("started.txt", "seen.txt"):
                    if os.path.exists(os.path.join(self.folder, name)):
                        os.unlink(os.path.join(self.folder, name))
                process = subprocess.Popen(
                    ["snakemake", "-s", os.path.join(self.folder, "Snakefile"), "--directory",
                     self.folder, "--cores", "1", "--nolock"],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
                deadline = time.time() + 60
                while not os.path.exists(os.path.join(self.folder, "started.txt")):
                    self.assertLess(time.time(), deadline, "the job never started")
                    time.sleep(0.1)
                process.send_signal(number)
                # Snakemake waits for the running job (a terminal's Ctrl-C would reach the job
                # too): end it.
                time.sleep(1)
                self.end_job()
                self.assertNotEqual(process.wait(timeout=60), 0)
                self.end_job()
                self.assertEqual(self.read("seen.txt"), expected)

    def start_and_signal(self, marker, *arguments):
        """Snakemake in a session of its own, sent SIGINT (as a terminal's Ctrl-C would) once
        `marker` exists; its status and standard error."""
        process = subprocess.Popen(
            ["snakemake", "-s", os.path.join(self.folder, "Snakefile"), "--directory",
             self.folder, "--cores", "1", "--nolock", *arguments],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, start_new_session=True)
        deadline = time.time() + 60
        while not os.path.exists(os.path.join(self.folder, marker)):
            self.assertLess(time.time(), deadline, "%s never appeared" % marker)
            time.sleep(0.05)
        os.killpg(process.pid, signal.SIGINT)
        _, stderr = process.communicate(timeout=60)
        return process.returncode, stderr

    def test_an_interrupt_before_any_job_ends_with_one_message(self):
        self.snakefile("""\
            import time
            NOTED = internals.note_interrupts(workflow, "halvo: stopped before any job")
            open("reading.txt", "w").close()
            time.sleep(30)
            rule all:
                run:
                    pass
            """)
        status, stderr = self.start_and_signal("reading.txt")
        self.assertEqual(status, 130, stderr)
        self.assertEqual(stderr.strip().splitlines()[-1], "halvo: stopped before any job")
        self.assertNotIn("KeyboardInterrupt", stderr)
        self.assertNotIn("Traceback", stderr)

    def test_an_interrupted_job_is_recorded_without_its_own_error(self):
        """A run: block that ends with interrupted_job() once the run was interrupted: Snakemake
        says nothing of the job, stops, and calls onerror."""
        self.snakefile("""\
            import subprocess
            import time
            NOTED = internals.note_interrupts(workflow, "before any job")
            rule all:
                output: "never.txt"
                run:
                    status = subprocess.run(["sh", "-c", "touch started.txt; exec sleep 60"]).returncode
                    # The Ctrl-C reaches the job and Snakemake at once: give Snakemake's handler
                    # (in its main thread) a moment to note it, as rules/common.smk's run_job does.
                    deadline = time.monotonic() + 3.0
                    while status != 0 and not NOTED.count and time.monotonic() < deadline:
                        time.sleep(0.02)
                    if status != 0 and NOTED.count:
                        internals.interrupted_job()
                    raise RuntimeError("not interrupted: %d" % status)
            onstart:
                NOTED.jobs_started = True
            onerror:
                print("onerror called", file=sys.stderr)
            """)
        status, stderr = self.start_and_signal("started.txt")
        self.assertNotEqual(status, 0, stderr)
        self.assertIn("onerror called", stderr)
        for absent in ("RuleException", "Traceback", "Error in rule", "not interrupted"):
            self.assertNotIn(absent, stderr)

    def end_job(self):
        try:
            os.kill(int(self.read("job.pid")), signal.SIGKILL)
        except (OSError, ValueError):
            pass

    def test_an_interrupt_inside_an_input_function_skips_onerror(self):
        # Why note_interrupts sends a Ctrl-C that comes during an input function again later.
        self.snakefile("""\
            def interrupted(wildcards):
                raise KeyboardInterrupt
            rule all:
                input:
                    interrupted
            onerror:
                print("onerror called", file=sys.stderr)
            """)
        run = self.snakemake("--cores", "1")
        self.assertNotEqual(run.returncode, 0)
        self.assertIn("InputFunctionException", run.stderr)
        self.assertNotIn("onerror called", run.stderr)

    def test_a_ctrl_c_during_an_input_function_is_raised_after_it(self):
        script = textwrap.dedent("""\
            import os, signal, sys, time
            sys.path.insert(0, %r)
            from snakemake.common import Mode
            from halvo_workflow import snakemake_internals as internals

            class Workflow:
                mode = Mode.default

            interrupts = internals.note_interrupts(Workflow(), "before any job")
            interrupts.jobs_started = True

            def apply_input_function():
                os.kill(os.getpid(), signal.SIGINT)
                time.sleep(0.3)  # Snakemake would turn a KeyboardInterrupt here into its error
                return "evaluated"

            result = apply_input_function()
            try:
                time.sleep(3)
                print("not interrupted")
            except KeyboardInterrupt:
                print("interrupted after the function:", result, interrupts.count)
            """ % WORKFLOW)
        run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                             timeout=60)
        self.assertEqual(run.stdout, "interrupted after the function: evaluated 1\n", run.stderr)

    def test_end_now_gives_one_line_and_the_status_from_onsuccess(self):
        self.snakefile("""\
            rule all:
                output:
                    "done.txt"
                run:
                    open(output[0], "w").close()
            onsuccess:
                internals.end_now(3, "the one line", workflow)
            """)
        # Without --nolock Snakemake holds its locks of the folder while `onsuccess` runs: they
        # go with the process, and the next run is not refused.
        for attempt in ("first", "second"):
            with self.subTest(attempt=attempt):
                run = self.snakemake("--cores", "1", "--forcerun", "all")
                self.assertEqual(run.returncode, 3, run.stderr)
                self.assertTrue(run.stderr.endswith("the one line\n"), run.stderr)
                self.assertNotIn("Traceback", run.stderr)
                locks = os.path.join(self.folder, ".snakemake", "locks")
                self.assertEqual(os.listdir(locks) if os.path.isdir(locks) else [], [])


if __name__ == "__main__":
    main()  # the programs it is given are not needed here
