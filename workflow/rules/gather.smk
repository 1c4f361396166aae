# One job per run (the study, or a case), once all its shards completed: the outputs and overlays
# put in place, one run's console.log, offsets.tsv and its page and plot, transforms.json,
# unaligned.tsv.
#
# A file it put in place that is missing since (an output, an overlay: files no rule declares, as
# their names are known only once the shards ran) changes the job's `repair` value, so that the
# plan shows the job and the rerun puts the file back. The value stays what the last gather job
# recorded (.shards/gathered.json) while nothing is missing, and a new deletion gives a new value
# (the job's own token is part of it).


REPAIR_VALUES = {}


def repair_value(casedir):
    """Worked out once, as the plan is made: Snakemake empties the job's overlays folder before
    the job runs, and the value the job records must be the one the plan compared."""
    if casedir not in REPAIR_VALUES:
        REPAIR_VALUES[casedir] = _repair_value(casedir)
    return REPAIR_VALUES[casedir]


def _repair_value(casedir):
    import hashlib
    import json

    results = os.path.join(RESULTS, casedir)
    try:
        with open(os.path.join(shards_of(casedir), "gathered.json"), encoding="utf-8") as text:
            gathered = json.load(text)
        placed, token, value = gathered["files"], gathered["token"], gathered["repair"]
    except (OSError, ValueError, KeyError):
        return ""
    missing = [path for path in placed if not os.path.lexists(os.path.join(results, path))]
    if not missing:
        return value
    return hashlib.sha1("\n".join([token, *missing]).encode()).hexdigest()


rule gather:
    input:
        shards=lambda wildcards: shard_folders(wildcards.casedir, "shard"),
        overlays=lambda wildcards: shard_folders(wildcards.casedir, "overlays"),
    params:
        names=lambda wildcards: RUNS[wildcards.casedir]["names"],
        repair=lambda wildcards: repair_value(wildcards.casedir),
        slides=lambda wildcards: slide_params(),
        rotation=config["rotation"],
    output:
        log=os.path.join(RESULTS, "{casedir}console.log"),
        unaligned=os.path.join(RESULTS, "{casedir}unaligned.tsv"),
        # The report holds the thumbnails (a report of every full overlay grows by megabytes per
        # entry); each one's caption links its overlay.
        overlays=report(directory(os.path.join(RESULTS, "{casedir}overlays")),
                        patterns=["thumbnails/{name}_thumbnail.png"],
                        caption="../report/overlay.rst", category="Overlays"),
        offsets=report(os.path.join(RESULTS, "{casedir}offsets.tsv"), category="Offsets",
                       caption="../report/offsets_table.rst"),
        page=report(os.path.join(RESULTS, "{casedir}offsets", "offsets.html"),
                    category="Offsets", caption="../report/offsets_page.rst"),
        plot=report(os.path.join(RESULTS, "{casedir}offsets", "offsets.svg"),
                    category="Offsets", caption="../report/offsets_plot.rst"),
        transforms=os.path.join(RESULTS, "{casedir}transforms.json"),
    log:
        os.path.join(RESULTS, "{casedir}.shards", "gather.log"),
    threads: 1
    run:
        run_job("gather", input, output, log, params, threads, wildcards)
