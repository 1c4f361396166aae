# One job: RESULTS/index.html, the study's page over every run.


rule index:
    input:
        logs=[os.path.join(RESULTS, casedir, "console.log") for casedir in RUNS],
        offsets=[os.path.join(RESULTS, casedir, "offsets.tsv") for casedir in RUNS],
    params:
        runs=[{"case": run["case"], "casedir": casedir, "names": run["names"],
               "records": shard_logs(casedir, "record"),
               "overlays": shard_folders(casedir, "overlays")} for casedir, run in RUNS.items()],
        title="Study %s" % os.path.basename(STUDY.rstrip(os.sep)),
    output:
        os.path.join(RESULTS, "index.html"),
    log:
        os.path.join(RESULTS, ".shards", "logs", "index.log"),
    threads: 1
    script:
        "../scripts/study_index.py"
