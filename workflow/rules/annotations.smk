# One job per run (the study, or a case) whose folder holds annotations/: every annotation file
# carried to every other image of the run by the run's transforms.json (carrying/annotations.py),
# into RESULTS/annotations/. The files were checked before any job (ANNOTATIONS, common.smk).


def annotated_runs():
    return [casedir for casedir in RUNS if ANNOTATIONS[casedir]]


rule annotations:
    input:
        transforms=os.path.join(RESULTS, "{casedir}transforms.json"),
        files=lambda wildcards: [source["file"] for source in ANNOTATIONS[wildcards.casedir]],
    params:
        sources=lambda wildcards: ANNOTATIONS[wildcards.casedir],
    output:
        directory(os.path.join(RESULTS, "{casedir}annotations")),
    log:
        os.path.join(RESULTS, "{casedir}.shards", "annotations.log"),
    threads: 1
    run:
        run_job("annotations", input, output, log, params, threads, wildcards)
