# Whole-slide studies: slides in STUDY/fix_slides/ and STUDY/ihc_slides/ are rendered once, at one
# common pixel size, into RESULTS/slide_study/fix_data/ and ihc_data/ (as NAME.png for slide NAME),
# and aligned there beside the study's own fix_data/ and ihc_data/ files. The geometry of every
# rendering is kept in RESULTS/slide_study/levels/ so that offsets carry back to the slides
# (common.smk lists the slides; the shard job draws the region overlays).


rule slide_plan:
    input:
        [os.path.join(STUDY, slide) for slide in SLIDE_OF.values()],
    params:
        study=STUDY,
        slides=[slide for slide, _, _ in SLIDES],
        longest_side=SLIDE_LONGEST_SIDE,
    output:
        SLIDE_PLAN,
    log:
        os.path.join(SLIDE_STUDY, "logs", "plan.log"),
    threads: 1
    run:
        run_job("slide_plan", input, output, log, params, threads, wildcards)


rule slide_image:
    input:
        plan=SLIDE_PLAN,
        slide=lambda wildcards: os.path.join(
            STUDY, SLIDE_OF["%s/%s.png" % (wildcards.folder, wildcards.image)]),
    params:
        study=STUDY,
        slide=lambda wildcards: SLIDE_OF["%s/%s.png" % (wildcards.folder, wildcards.image)],
    output:
        image=os.path.join(SLIDE_STUDY, "{folder}", "{image}.png"),
        sidecar=os.path.join(SLIDE_STUDY, "levels", "{folder}", "{image}.json"),
    log:
        os.path.join(SLIDE_STUDY, "logs", "{folder}", "{image}.log"),
    wildcard_constraints:
        folder="fix_data|ihc_data",
    # One thread: the renderings of a study run side by side, one per core. A single rendering
    # (a slide changed since the last run) renders its bands on two threads with
    # --set-threads slide_image=2.
    threads: 1
    run:
        run_job("slide_image", input, output, log, params, threads, wildcards)


# Each moving slide aligned at full resolution, in its reference slide's level-0 frame, as a tiled
# pyramidal TIFF in RESULTS/aligned_slides/ (slides/aligned.py), once the gather wrote the
# transforms. The job's output is its record; a slide without a transform (no output) gets a
# record that says why, and no TIFF.
rule aligned_slide:
    input:
        transforms=os.path.join(RESULTS, "transforms.json"),
        slide=lambda wildcards: os.path.join(STUDY, SLIDE_OF["ihc_data/%s.png" % wildcards.image]),
    params:
        study=STUDY,
        results=RESULTS,
        slide=lambda wildcards: SLIDE_OF["ihc_data/%s.png" % wildcards.image],
        writer=lambda wildcards: SLIDE_WRITER,
        repair=lambda wildcards: aligned_slide_repair(wildcards.image),
    output:
        os.path.join(SLIDE_STUDY, "aligned", "ihc_data", "{image}.json"),
    log:
        os.path.join(SLIDE_STUDY, "logs", "aligned", "{image}.log"),
    # libvips spreads a slide over the machine's cores (its own thread pool).
    threads: 2
    run:
        run_job("aligned_slide", input, output, log, params, threads, wildcards)
