# One job per shard: halvo_alignment over the shard's entries with its record, then the overlays
# of the shard's outputs drawn from that record (halvo_overlay --record), in the same job.


def shard_references(wildcards):
    """The shard's fix_data: the study's own folder, or links to every reference when some are
    rendered slides."""
    run = RUNS[wildcards.casedir]
    if not SLIDE_OF:
        return os.path.join(run["study"], "fix_data")
    return {name: source(run, "fix_data", name) for name in run["references"]}


def shard_entries(wildcards):
    run = RUNS[wildcards.casedir]
    return {name: source(run, "ihc_data", name) for name in shard_names(wildcards)}


def shard_renderings(wildcards):
    """The rendered slides a shard reads: every rendered reference and its rendered entries."""
    paths = [path for path in SLIDE_OF if path.startswith("fix_data/")]
    paths += ["ihc_data/" + name for name in shard_names(wildcards)
              if "ihc_data/" + name in SLIDE_OF]
    return [slides.rendering(SLIDE_STUDY, path) for path in paths]


rule shard:
    input:
        shard_renderings,
    params:
        # What the shard reads: its own entries and the references. A change elsewhere in the
        # study leaves this value, and so the shard's output, as it was.
        signature=lambda wildcards: planning.entry_signature(RUNS[wildcards.casedir]["study"],
                                                             shard_names(wildcards)),
        references=shard_references,
        entries=shard_entries,
        results=lambda wildcards: os.path.join(RESULTS, wildcards.casedir),
        # One lock file per CPU, shared by the shard jobs of every run
        # (halvo_workflow/study/shard.py, own_cpus).
        cpu_locks=os.path.join(RESULTS, ".shards", "cpus"),
        tool=TOOL,
        overlay=OVERLAY,
        longest_side=config["overlay_longest_side"],
        # "search": the turn search chooses each entry's turn first, and the entry goes in turned
        # when the turn is taken; "none": the entries go in as they are, and the search only
        # assesses them (the page flags those that look turned).
        rotation=config["rotation"],
        slides=lambda wildcards: slide_params() and {
            **slide_params(), "study": STUDY, "region_side": config["slide_region_side"]},
    output:
        shard=directory(os.path.join(RESULTS, "{casedir}.shards", "shard_{index}")),
        overlays=directory(os.path.join(RESULTS, "{casedir}.shards", "overlays_{index}")),
    log:
        stdout=os.path.join(RESULTS, "{casedir}.shards", "logs", "shard_{index}.stdout"),
        stderr=os.path.join(RESULTS, "{casedir}.shards", "logs", "shard_{index}.stderr"),
        record=os.path.join(RESULTS, "{casedir}.shards", "records", "shard_{index}.record"),
        # The turn search's progress and messages (rotation=none: the assessment's).
        search=os.path.join(RESULTS, "{casedir}.shards", "logs", "shard_{index}.search"),
    # The job keeps one CPU for the tool and the overlays, one that no other shard job holds
    # (halvo_workflow/study/shard.py, own_cpus): on a workstation one shard per core, run side
    # by side, each on a CPU of its own. On a cluster, cpus_per_task gives the job its CPUs.
    threads: 1
    run:
        run_job("shard", input, output, log, params, threads, wildcards)
