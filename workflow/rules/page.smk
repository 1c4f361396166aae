# One job: RESULTS/index.html, the study's page over every run, from the shards' records and
# overlay lines, once the gather jobs put the outputs and overlays it links in place (it shows
# none that is missing); and RESULTS/summary.txt, its counts in a few lines, with the files and
# cases the study check found the workflow leaves out.


rule index:
    input:
        [folder for casedir in RUNS for folder in shard_folders(casedir, "overlays")],
        [os.path.join(RESULTS, casedir, "offsets.tsv") for casedir in RUNS],
        # A slide study's page says which pixel size each slide was rendered from.
        [SLIDE_PLAN] if SLIDE_OF else [],
        # The annotations carried, which the page links from each image's row.
        [os.path.join(RESULTS, casedir, "annotations") for casedir in annotated_runs()],
        # The aligned slides, which the page links from each slide's row.
        aligned_records(),
    params:
        runs=[{"case": run["case"], "casedir": casedir, "names": run["names"],
               "shards": shard_folders(casedir, "shard"),
               "overlays": shard_folders(casedir, "overlays")} for casedir, run in RUNS.items()],
        title="Study %s" % os.path.basename(STUDY.rstrip(os.sep)),
        slides=slide_params(),
        rotation=config["rotation"],
        findings=[{"kind": f.kind, "path": f.path, "reason": f.reason} for f in CHECK.findings],
        annotation_problems=ANNOTATION_PROBLEMS,
    output:
        os.path.join(RESULTS, "index.html"),
        os.path.join(RESULTS, "summary.txt"),
    log:
        os.path.join(RESULTS, ".shards", "index.log"),
    threads: 1
    run:
        run_job("index", input, output, log, params, threads, wildcards)
