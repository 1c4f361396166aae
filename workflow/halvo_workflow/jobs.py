"""The jobs the rules run, by name (rules/common.smk, run_job): each is handed its job as the rule
describes it (halvo_workflow.job) and ends with status 0, or raises SystemExit with another."""

import os
import sys

from halvo_workflow import files


def _shard(job):
    from halvo_workflow.study import shard

    shard.main(job)


def _gather(job):
    from halvo_workflow.study import gather

    # One gather of a run at a time, even when a second run of the study was started by hand.
    with files.exclusive(os.path.join(os.path.dirname(job.log[0]), "gather.lock")):
        gather.main(job)


def _index(job):
    from halvo_workflow.pages import index

    with files.exclusive(os.path.join(os.path.dirname(job.log[0]), "index.lock")):
        index.main(job)


def _annotations(job):
    from halvo_workflow.carrying import annotations

    annotations.main(job)


def _slide(step):
    def run(job):
        from halvo_workflow import slides

        try:
            step(slides)(job)
        except slides.SlideError as error:
            print("halvo workflow: %s" % error, file=sys.stderr)
            sys.exit(1)

    return run


JOBS = {
    "shard": _shard,
    "gather": _gather,
    "index": _index,
    "annotations": _annotations,
    "slide_plan": _slide(lambda slides: slides.plan_job),
    "slide_image": _slide(lambda slides: slides.image_job),
    "aligned_slide": _slide(lambda slides: slides.aligned_job),
}


def run(name, job):
    JOBS[name](job)
