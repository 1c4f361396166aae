# One job: RESULTS/index.html, the study's page over every run, from the shards' records and
# overlay lines (it runs beside the gather jobs, which put the overlays it links in place).


rule index:
    input:
        [folder for casedir in RUNS for folder in shard_folders(casedir, "overlays")],
    params:
        runs=[{"case": run["case"], "casedir": casedir, "names": run["names"],
               "records": shard_logs(casedir, "record"),
               "overlays": shard_folders(casedir, "overlays")} for casedir, run in RUNS.items()],
        title="Study %s" % os.path.basename(STUDY.rstrip(os.sep)),
    output:
        os.path.join(RESULTS, "index.html"),
    log:
        os.path.join(RESULTS, ".shards", "index.log"),
    threads: 1
    run:
        run_script("study_index.py", input, output, log, params, threads, wildcards)
