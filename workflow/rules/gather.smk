# One job per run (the study, or a case), once all its shards completed: the outputs and overlays
# put in place, one run's console.log, offsets.tsv and its page and plot.


rule gather:
    input:
        shards=lambda wildcards: shard_folders(wildcards.casedir, "shard"),
        overlays=lambda wildcards: shard_folders(wildcards.casedir, "overlays"),
    params:
        names=lambda wildcards: RUNS[wildcards.casedir]["names"],
        stdout=lambda wildcards: shard_logs(wildcards.casedir, "stdout"),
        records=lambda wildcards: shard_logs(wildcards.casedir, "record"),
        slides=lambda wildcards: slide_params(),
    output:
        log=os.path.join(RESULTS, "{casedir}console.log"),
        offsets=report(os.path.join(RESULTS, "{casedir}offsets.tsv"), category="Offsets",
                       caption="../report/offsets_table.rst"),
        page=report(os.path.join(RESULTS, "{casedir}offsets", "offsets.html"),
                    category="Offsets", caption="../report/offsets_page.rst"),
        plot=report(os.path.join(RESULTS, "{casedir}offsets", "offsets.svg"),
                    category="Offsets", caption="../report/offsets_plot.rst"),
    log:
        os.path.join(RESULTS, "{casedir}.shards", "gather.log"),
    threads: 1
    run:
        run_script("gather.py", input, output, log, params, threads, wildcards)
