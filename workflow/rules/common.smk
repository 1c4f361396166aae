# What every rule file uses: the configuration checked against its schema, the study checked
# before any job, the programs, and the runs (the study, or each case) with their shards.

import os
import signal
import sys
import threading

from snakemake.utils import validate

sys.path.insert(0, workflow.basedir)
from halvo_workflow import job as job_description
from halvo_workflow.study import planning
from halvo_workflow.study import shard as shard_job
from halvo_workflow import slides
from halvo_workflow.study import check as study_check


def refuse(message):
    """Stops before any job with one message and status 1 (Snakemake would add a traceback)."""
    print(message, file=sys.stderr)
    sys.stderr.flush()
    os._exit(1)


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
    own folders); a bare name is looked up on PATH."""
    name = config[key]
    if os.sep not in name:
        return name
    path = os.path.abspath(name)
    if not (os.path.isfile(path) and os.access(path, os.X_OK)):
        refuse("halvo workflow: %s=%s is not an executable file" % (key, path))
    return path


# On a workstation, up to this many shards per core, and shards of at least this many entries.
# (101 entries of 800 x 600 on 2 cores, medians of 4 rounds: 4 shards 5.7 s, 2 shards 5.9 s, 8
# shards 5.9 s; docs/performance.md.)
SHARDS_PER_CORE = 2
SHARD_ENTRIES = 8


def default_shard_count(entries):
    """One shard per job slot on a cluster (--jobs N). On a workstation (--cores N) several per
    core, since the stems' hash does not split a study evenly and the last shard to finish sets
    the pace: the scheduler then keeps every core busy to the end with short shards. Each shard
    costs a start of the tool and of the overlays and reads the references again, so a shard
    keeps at least SHARD_ENTRIES of the largest run's `entries` (one per core for a small study).
    A cluster run may give no --cores at all, and then asking for workflow.cores raises."""
    if workflow.nodes:
        return int(workflow.nodes)
    try:
        cores = int(workflow.cores)
    except WorkflowError:
        return 1
    return cores * max(1, min(SHARDS_PER_CORE, entries // (cores * SHARD_ENTRIES)))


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
    print(CHECK.message().replace("; remove or rename them, or run anyway with --config "
                                  "check=warn:", " (check=warn: running anyway):"),
          file=sys.stderr)

# As the report's text links it: index.html in RESULTS.
config["results"] = RESULTS
TOOL = program("tool")
OVERLAY = program("overlay")

# The shard plan is kept with the results (.shards/plan.json, by the first run that starts a job):
# a rerun, a dry run or a report with other --cores or --jobs plans the shards the results hold.
PLAN_KEPT = os.path.join(RESULTS, ".shards", "plan.json")


def kept_shard_count():
    import json

    try:
        with open(PLAN_KEPT, encoding="utf-8") as text:
            return int(json.load(text)["shards"])
    except (OSError, ValueError, KeyError, TypeError):
        return None


# A slide study (no cases): its slides, as (slide, folder, rendered image name), rendered into
# SLIDE_STUDY and aligned beside the study's own files.
try:
    SLIDE_LONGEST_SIDE = slides.longest_side(config)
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
    config["shards"] = kept_shard_count() or default_shard_count(
        max((len(run["names"]) for run in RUNS.values()), default=0))
    # Every cluster job reads this file again with the main process's --config, but with its own
    # --cores and no --jobs: the count chosen here goes along, so that each job plans the same
    # shards.
    workflow.config_args = [*(workflow.config_args or []), "shards=%d" % config["shards"]]

for planned in RUNS.values():
    planned["shards"] = planning.plan_shards(planned["names"], int(config["shards"]))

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


def run_job(name, input, output, log, params, threads, wildcards):
    """Runs the job NAME (halvo_workflow/jobs.py) from a `run:` block: scripts/run_job.py under
    the Python Snakemake runs on, with the job on standard input (halvo_workflow/job.py). On a
    workstation the local profile runs `run:` blocks in Snakemake's own process
    (force-use-threads), so the job costs one plain Python start; its messages go to Snakemake's
    standard error, and a status other than 0 fails the job."""
    import subprocess

    script = os.path.join(workflow.basedir, "scripts", "run_job.py")
    text = job_description.describe(input, output, log, params, threads, wildcards)
    status = subprocess.run([sys.executable, script, name], input=text.encode(),
                            check=False).returncode
    if status != 0:
        raise WorkflowError("%s ended with exit status %d" % (name, status))


def slide_params():
    """What the shard and gather steps need to know of a slide study's renderings (None in a
    study without slides)."""
    if not SLIDE_OF:
        return None
    return {"slide_study": SLIDE_STUDY, "slide_paths": set(SLIDE_OF)}


# A Ctrl-C in the terminal reaches Snakemake and every job at once; the closing message must say
# that the study was interrupted rather than blame what the jobs were doing.
INTERRUPTED = []


def _note_interrupt(number, frame):
    INTERRUPTED.append(number)
    signal.default_int_handler(number, frame)


if threading.current_thread() is threading.main_thread():
    signal.signal(signal.SIGINT, _note_interrupt)
RUNNING_LOCK = []


def hold_study():
    """Before the first job: one run of a study at a time. The lock is the kernel's, so a run
    that was killed leaves none behind (Snakemake's own lock would outlive it, and the profiles
    turn it off)."""
    import fcntl

    os.makedirs(RESULTS, exist_ok=True)
    lock = open(os.path.join(RESULTS, ".running.lock"), "a+")
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        refuse("halvo workflow: another run of study %s is under way (results %s); wait for it "
               "to end" % (STUDY, RESULTS))
    RUNNING_LOCK.append(lock)
    if kept_shard_count() != int(config["shards"]):
        from halvo_workflow import files
        import json

        files.write_atomically(PLAN_KEPT, json.dumps({"shards": int(config["shards"])}) + "\n")


def unaligned_of(casedir):
    """The rows of a run's unaligned.tsv (entry, reference, site, message), or []."""
    from halvo_workflow.study import offsets_table

    path = os.path.join(RESULTS, casedir, "unaligned.tsv")
    if not os.path.exists(path):
        return []
    return offsets_table.read(path)[1]


def report_unaligned():
    """After every job succeeded: every entry the tool could not align, named with the tool's
    message, and a status that scripts notice."""
    lines = []
    for casedir in RUNS:
        for row in unaligned_of(casedir):
            lines.append("  %s%s: %s" % (casedir, row["entry"], row["message"]))
    if not lines:
        return
    print("halvo workflow: every other entry is aligned, and every case's console.log, "
          "offsets.tsv, unaligned.tsv and %s are written" % os.path.join(RESULTS, "index.html"),
          file=sys.stderr)
    print("\nhalvo workflow: %d %s could not be aligned (halvo_alignment stopped at %s):"
          % (len(lines), "entry" if len(lines) == 1 else "entries",
             "it" if len(lines) == 1 else "them"), file=sys.stderr)
    print("\n".join(lines), file=sys.stderr)
    sys.stderr.flush()
    sys.stdout.flush()
    os._exit(1)


def report_failure():
    """After a failed or interrupted job: keep what the shards that completed produced; then,
    last and short, what stopped (never an entry that an interruption happened to meet)."""
    from halvo_workflow import files

    completed, count, stopped, interrupted = 0, 0, [], bool(INTERRUPTED)
    scheduler = getattr(workflow, "scheduler", None)
    if getattr(scheduler, "_user_kill", None):
        interrupted = True
    for casedir, run in RUNS.items():
        for index in run["shards"]:
            count += 1
            folder = os.path.join(shards_of(casedir), "shard_%d" % index)
            # A shard folder is whole or absent: the job renames it into place last.
            if os.path.isdir(folder):
                completed += 1
                files.link_outputs(folder, os.path.join(RESULTS, casedir))
                continue
            found = shard_job.failure(shards_of(casedir), index)
            if found is None:
                continue
            if found["kind"] == "interrupted":
                interrupted = True
            else:
                stopped.append(found["line"])
    if completed:
        print("halvo workflow: %d of %d shards completed; their outputs are in %s; the shard "
              "logs are in %s" % (completed, count, RESULTS,
                                  os.path.join(RESULTS, "<case>" if any(RUNS) else "",
                                               ".shards", "logs")), file=sys.stderr)
    else:
        print("halvo workflow: no shard completed, so no output was gathered", file=sys.stderr)
    if interrupted or not stopped:
        print("\nhalvo workflow INTERRUPTED: a job was stopped before it finished (Ctrl-C, a "
              "signal, or a job that was killed); nothing half-done was kept or gathered.\n"
              "  Run the same command again to finish the study.", file=sys.stderr)
        return
    print("\nhalvo workflow FAILED:", file=sys.stderr)
    for line in stopped:
        print("  " + line, file=sys.stderr)
