# What every rule file uses: the configuration checked against its schema, the study checked
# before any job, the programs, and the runs (the study, or each case) with their shards. The work
# itself is the halvo_workflow package's (beside this folder); what the workflow needs of
# Snakemake's internals is in halvo_workflow/snakemake_internals.py.

import os
import signal
import sys
import time

from snakemake.utils import validate

from halvo_workflow import files, job as job_description, programs, slides
from halvo_workflow.carrying import annotations as carrying_annotations
from halvo_workflow import snakemake_internals as internals
from halvo_workflow.study import check as study_check, closing, planning


def refuse(message):
    """Stops before any job with one message and status 1 (Snakemake would add a traceback)."""
    internals.end_now(1, message, workflow)



def validate_config():
    """The configuration against schemas/config.schema.yaml (which also fills in nothing: the
    defaults are config/config.yaml's); a value it refuses is named in one line."""
    schema = os.path.join(workflow.basedir, "schemas", "config.schema.yaml")
    try:
        validate(config, schema, set_default=False)
    except WorkflowError:
        # Snakemake's error holds the whole schema; name the key and what is wrong with it.
        import jsonschema
        import yaml

        with open(schema) as text:
            error = jsonschema.exceptions.best_match(
                jsonschema.Draft7Validator(yaml.safe_load(text)).iter_errors(config))
        if error is None:
            raise
        where = "".join("%s: " % part for part in error.absolute_path)
        refuse("halvo workflow: config: %s%s" % (where, error.message))


def program(key):
    """A program named by path is taken from where the workflow was started (shards run in their
    own folders); a bare name is looked up on PATH. Either is run once before anything
    (programs.check): a missing or broken program is one line and status 1."""
    name = str(config[key] or "")
    started, problem = programs.check(name, key)
    if problem is not None:
        refuse("halvo workflow: %s=%s %s" % (key, os.path.abspath(name) if os.sep in name
                                             else name, problem))
    return started


validate_config()
# `study=` with no value arrives as None.
STUDY_GIVEN = str(config["study"] if config["study"] is not None else "").strip()
STUDY = os.path.abspath(STUDY_GIVEN) if STUDY_GIVEN else ""
RESULTS = os.path.abspath(str(config["results"] or os.path.join(STUDY, "results")))
# The results folder may lie in the study (by default it does): it is no entry of the study.
CHECK = study_check.check_study(STUDY, RESULTS if STUDY else None)
if CHECK.fatal:
    refuse(CHECK.message())
if CHECK.findings:
    # A slide that cannot be used stops every slide's plan, so check=warn does not run it.
    if config["check"] != "warn" or CHECK.unusable_slides:
        refuse(CHECK.message())
    print(CHECK.message(running_anyway=True), file=sys.stderr)

# As the report's text links it: index.html in RESULTS.
config["results"] = RESULTS
TOOL = program("tool")
OVERLAY = program("overlay")

# The shard plan is kept with the results (.shards/plan.json, by the first run that starts a job):
# a rerun, a dry run or a report with other --cores or --jobs plans the shards the results hold.
PLAN_KEPT = os.path.join(RESULTS, ".shards", "plan.json")


# A slide study (no cases): its slides, as (slide, folder, rendered image name), rendered into
# SLIDE_STUDY and aligned beside the study's own files.
try:
    SLIDE_LONGEST_SIDE = slides.longest_side(config, (programs.tool_rules(TOOL) or {}).get(
        "size_limit"))
    SLIDES = slides.list_slides(STUDY)
    slides.check_names(SLIDES, {folder: planning.list_entries(os.path.join(STUDY, folder))
                                for folder in ("fix_data", "ihc_data")})
except slides.SlideError as error:
    refuse("halvo workflow: %s" % error)
SLIDE_STUDY = os.path.join(RESULTS, "slide_study")
SLIDE_PLAN = os.path.join(SLIDE_STUDY, "plan.json")
# The run's path of every rendering ("ihc_data/NAME.png") -> its slide, relative to the study.
SLIDE_OF = {folder + "/" + image: slide for slide, folder, image in SLIDES}


def run_entries(folder, sub):
    """The entries one run over `folder` lists in `sub`: the study's files and, in a slide study,
    the images rendered from its slides, in byte order of the names."""
    names = planning.list_entries(os.path.join(folder, sub))
    names += [path.split("/", 1)[1] for path in SLIDE_OF if path.startswith(sub + "/")]
    return sorted(names, key=os.fsencode)


def source(run, sub, name):
    """The file behind entry `name` of `sub`: a rendered slide or the run's own file."""
    path = sub + "/" + name
    if path in SLIDE_OF:
        return slides.rendering(SLIDE_STUDY, path)
    return os.path.join(run["study"], sub, name)


# One run per case ("case/"), or one for a study without cases (""): its study folder, the
# references and entries as one run lists them, and its shards {index: names}.
RUNS = {}
for case, folder, layout in CHECK.runs:
    RUNS[case + "/" if case else ""] = {
        "case": case,
        "study": folder,
        "references": run_entries(folder, layout.references),
        "names": run_entries(folder, layout.entries),
    }

if config["shards"] is None:
    config["shards"] = planning.kept_shard_count(PLAN_KEPT) or planning.default_shard_count(
        *internals.job_slots(workflow),
        max((planning.entry_bytes(run["study"], run["names"]) for run in RUNS.values()),
            default=0))
    # Every cluster job reads this file again with the main process's --config, but with its own
    # --cores and no --jobs: the count chosen here goes along, so that each job plans the same
    # shards.
    internals.pass_to_jobs(workflow, "shards=%d" % config["shards"])

# The salt of the stems' hash that splits the runs most evenly, or the one the results were
# planned with (halvo_workflow/study/planning.py, plan_salt).
SHARD_SALT = planning.plan_salt(PLAN_KEPT, int(config["shards"]),
                                [run["names"] for run in RUNS.values()])
for planned in RUNS.values():
    planned["shards"] = planning.plan_shards(planned["names"], int(config["shards"]), SHARD_SALT)


# Slide studies: each moving slide written aligned at full resolution (rule aligned_slide).
ALIGNED_SLIDES = [path for path in sorted(SLIDE_OF) if path.startswith("ihc_data/")] \
    if config["aligned_slides"] == "yes" else []


def slide_writer():
    """halvo_slide_writer: `slide_writer=` when given, else the one beside the overlay program
    (installed and built together), else the name on PATH; checked as the other programs are."""
    import shutil

    name = str(config.get("slide_writer") or "")
    key = "slide_writer"
    if not name:
        overlay = OVERLAY if os.sep in OVERLAY else (shutil.which(OVERLAY) or OVERLAY)
        beside = os.path.join(os.path.dirname(overlay), "halvo_slide_writer")
        name = beside if os.path.isfile(beside) else "halvo_slide_writer"
        key = "slide_writer (aligned_slides=yes)"
    started, problem = programs.check(name, "slide_writer")
    if problem is not None:
        refuse("halvo workflow: %s=%s %s; or give --config aligned_slides=no" % (
            key, name, problem))
    return started


SLIDE_WRITER = slide_writer() if ALIGNED_SLIDES else None


def aligned_records():
    """The records of the aligned slides' jobs (rule aligned_slide)."""
    return [os.path.join(SLIDE_STUDY, "aligned", path[: -len(".png")] + ".json")
            for path in ALIGNED_SLIDES]


def aligned_slide_repair(image):
    """A TIFF that the slide's record names but that is missing since (deleted by hand) changes
    the job's parameters, so that the plan shows the job and the rerun writes it again."""
    import json

    try:
        with open(os.path.join(SLIDE_STUDY, "aligned", "ihc_data", image + ".json")) as text:
            written = json.load(text).get("aligned")
    except (OSError, ValueError):
        return ""
    if written and not os.path.isfile(os.path.join(RESULTS, written)):
        return "missing"
    return ""


def run_images(run):
    """The images of a run by their paths in the study: its own files and its slides."""
    own = [sub + "/" + name for sub in ("fix_data", "ihc_data")
           for name in planning.list_entries(os.path.join(run["study"], sub))]
    return own + sorted(SLIDE_OF.values())


# The annotation files of each run, checked before any job: one that cannot be carried is named
# in one warning line and left out (rules/annotations.smk).
ANNOTATIONS, ANNOTATION_PROBLEMS = {}, []
for casedir, planned in RUNS.items():
    ANNOTATIONS[casedir], problems = carrying_annotations.sources(planned["study"],
                                                                  run_images(planned))
    for name, problem in problems:
        print(carrying_annotations.warning(planned["case"], name, problem), file=sys.stderr)
        ANNOTATION_PROBLEMS.append((carrying_annotations.shown(planned["case"], name), problem))

wildcard_constraints:
    casedir=r"(|[^/]+/)",
    index=r"\d+",


def shards_of(casedir):
    return os.path.join(RESULTS, casedir, ".shards")


def shard_names(wildcards):
    return RUNS[wildcards.casedir]["shards"][int(wildcards.index)]


def shard_folders(casedir, kind):
    """The folders of every shard of a run: "shard" (the tool's working folder) or "overlays"."""
    return [os.path.join(shards_of(casedir), "%s_%d" % (kind, index))
            for index in RUNS[casedir]["shards"]]


# Jobs that only read and write files run inside the process that runs their `run:` block: the
# pages' template engine is then loaded once, not once per job, and no Python starts (0.15 s of a
# study on the bundled example, docs/performance.md).
IN_PROCESS_JOBS = ("gather", "index", "annotations")


def run_job(name, input, output, log, params, threads, wildcards):
    """Runs the job NAME (halvo_workflow/jobs.py) from a `run:` block: scripts/run_job.py under
    the Python Snakemake runs on, with the job on standard input (halvo_workflow/job.py), or for
    IN_PROCESS_JOBS the job itself. On a workstation the local profile runs `run:` blocks in
    Snakemake's own process (force-use-threads), so a job costs one plain Python start or none;
    its messages go to Snakemake's standard error, and a status other than 0 (an exception)
    fails the job."""
    import json
    import subprocess

    text = job_description.describe(input, output, log, params, threads, wildcards)
    if name in IN_PROCESS_JOBS:
        from halvo_workflow import jobs

        jobs.run(name, job_description.Job(json.loads(text)))
        return
    script = os.path.join(workflow.basedir, "scripts", "run_job.py")
    process = subprocess.Popen([sys.executable, script, name], stdin=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    process.stdin.write(text.encode())
    process.stdin.close()
    # Its messages pass to Snakemake's standard error line by line as they come, but for the
    # traceback of a Ctrl-C that reached it.
    interrupted = []
    for line in closing.without_interrupt_tracebacks(process.stderr, interrupted):
        sys.stderr.buffer.write(line)
        sys.stderr.buffer.flush()
    status = process.wait()
    if status != 0 and (interrupted or status in (130, -signal.SIGINT)):
        # A Ctrl-C reaches the job and Snakemake at once: give Snakemake's own handler (in its
        # main thread) a moment to note it (milliseconds, but seconds on a loaded machine).
        deadline = time.monotonic() + 3.0
        while not INTERRUPTS.count and time.monotonic() < deadline:
            time.sleep(0.02)
    if status != 0 and INTERRUPTS.count:
        # The job stopped with the run: the closing message says so, once.
        internals.interrupted_job()
    if status != 0:
        raise WorkflowError("%s ended with exit status %d" % (name, status))


def slide_params():
    """What the shard and gather steps need to know of a slide study's renderings (None in a
    study without slides)."""
    if not SLIDE_OF:
        return None
    return {"slide_study": SLIDE_STUDY, "slide_paths": set(SLIDE_OF)}


RUNNING_LOCK = []


def hold_study():
    """Before the first job: one run of a study at a time. The lock is the kernel's, so a run
    that was killed leaves none behind (Snakemake's own lock would outlive it, and the profiles
    turn it off)."""
    lock = files.hold_lock(os.path.join(RESULTS, ".running.lock"), wait=False)
    if lock is None:
        refuse("halvo workflow: another run of study %s is under way (results %s); wait for it "
               "to end" % (STUDY, RESULTS))
    RUNNING_LOCK.append(lock)
    INTERRUPTS.jobs_started = True
    planning.keep_plan(PLAN_KEPT, int(config["shards"]), SHARD_SALT)


def report_success():
    """After every job succeeded (or none had to run): the closing summary that the page's job
    wrote (results/summary.txt); then every entry the tool could not read, named with the tool's
    message, and a status that scripts notice (workflow/README.md, "Exit status")."""
    summary = closing.summary(RESULTS)
    if summary:
        print("\n" + summary, file=sys.stderr, end="" if summary.endswith("\n") else "\n")
    message = closing.unaligned_message(RESULTS, RUNS)
    internals.end_now(0 if message is None else 1, message, workflow)


def report_failure():
    """After a failed or interrupted job: keep what the shards that completed produced; then,
    last and short, what stopped."""
    print(closing.failure_message(
        RESULTS, {casedir: run["shards"] for casedir, run in RUNS.items()},
        bool(INTERRUPTS.count) or internals.stopped_by_signal(workflow)),
        file=sys.stderr)
