"""The plan of a slide study (the rule slide_plan): every slide's header read, one common pixel size
chosen, and for each slide the level to read and the exact factors of its rendering."""

import math
import os
import sys

from halvo_workflow.slides import opening, outputs, pixel_size, render
from halvo_workflow.slides.errors import SlideError
from halvo_workflow.slides.pixel_size import ASSUMED, LEVEL_BOUND, STATED
from halvo_workflow.slides.render import EPSILON

DEFAULT_LONGEST_SIDE = 4000


def longest_side(config, size_limit):
    """The `slide_longest_side` setting: a whole number of pixels below the tool's size limit, so
    that a slide study the tool would refuse is refused before any rendering. `size_limit`: the
    side from which the tool refuses an image, as its record states it (None when the tool could
    not tell: the tool then refuses a rendering itself)."""
    value = config.get("slide_longest_side", DEFAULT_LONGEST_SIDE)
    try:
        side = int(str(value))
    except ValueError:
        raise SlideError("slide_longest_side=%s is not a whole number of pixels" % value) from None
    if size_limit is not None and side >= size_limit:
        raise SlideError("slide_longest_side=%d is refused: halvo_alignment supports images "
                         "smaller than %d pixels on each side; give at most %d"
                         % (side, size_limit, size_limit - 1))
    if side < 1:
        raise SlideError("slide_longest_side=%d is refused: give at least 1 pixel" % side)
    return side


def describe_slide(study, slide):
    """What planning needs from a slide's header: level-0 size, its microns per pixel and where
    they come from (`pixel_size_basis`: STATED, TIFF_TAGS, or None when neither gives one),
    levels, and what its reader reads otherwise than its headers say (`reading_notes`)."""
    path = os.path.join(study, slide)
    with opening.open_slide(path, slide) as handle:
        width, height = handle.dimensions
        downsamples = list(handle.level_downsamples)
        mpp_x, mpp_y, basis = pixel_size.level0_pixel_size(handle.properties, path, width, height)
        notes = handle.reading_notes()
    return {
        "slide": slide,
        "level0_width": width,
        "level0_height": height,
        "mpp_x": mpp_x,
        "mpp_y": mpp_y,
        "pixel_size_basis": basis,
        "level_downsamples": downsamples,
        "reading_notes": notes,
    }


def _size_read(description):
    return bool(description["mpp_x"] and description["mpp_y"])


def anchor_slide(descriptions):
    """The slide whose level-0 pixel size a slide without a read one is assumed to have: the first
    reference slide (fix_slides/, in byte order) whose size is read, else the first slide whose
    size is read; None when no slide has one."""
    read = [d for d in descriptions if _size_read(d)]
    return next((d for d in read if d["slide"].startswith("fix_slides/")),
                read[0] if read else None)


def plan_study(descriptions, side):
    """Brings every slide to one common pixel size whose largest rendering is `side` pixels long.

    When any slide's microns per pixel (x and y) are read (stated by the scanner, or in its TIFF
    resolution tags), the common pixel size is physical: the largest physical extent over
    `side`, so slides scanned at different resolutions render at the same microns per pixel. A
    slide whose size is not read is then assumed to have the level-0 pixel size of the anchor
    slide (see anchor_slide), and its plan says so (`pixel_size_basis`, `assumed_from`). When no
    slide's size is read, every slide is taken to have the same level-0 pixel size and the common
    factor is the longest level-0 side over `side` (the level bound). No slide is enlarged: the
    factor is at least 1 on each axis of each slide.

    Returns one plan per description (same order) with the level to read and the exact factors;
    a plan's `mpp_x` and `mpp_y` are the slide's own read sizes (None when assumed).
    """
    anchor = anchor_slide(descriptions)
    stated = anchor is not None
    sizes = []  # (microns per pixel x, y, basis, assumed from) per slide
    for d in descriptions:
        if _size_read(d):
            sizes.append((d["mpp_x"], d["mpp_y"], d.get("pixel_size_basis") or STATED, None))
        elif stated:
            sizes.append((anchor["mpp_x"], anchor["mpp_y"], ASSUMED % anchor["slide"],
                          anchor["slide"]))
        else:
            sizes.append((None, None, LEVEL_BOUND, None))
    pixel_size_um = None
    if stated:
        extent = max(max(d["level0_width"] * mpp_x, d["level0_height"] * mpp_y)
                     for d, (mpp_x, mpp_y, _, _) in zip(descriptions, sizes))
        coarsest = max(max(mpp_x, mpp_y) for mpp_x, mpp_y, _, _ in sizes)
        pixel_size_um = max(extent / side, coarsest)
    else:
        longest = max((max(d["level0_width"], d["level0_height"]) for d in descriptions),
                      default=1)
        common = max(1.0, longest / side)
    plans = []
    for d, (mpp_x, mpp_y, basis, assumed_from) in zip(descriptions, sizes):
        if stated:
            factor_x = pixel_size_um / mpp_x
            factor_y = pixel_size_um / mpp_y
        else:
            factor_x = factor_y = common
        width = min(side, max(1, int(math.floor(d["level0_width"] / factor_x + EPSILON))))
        height = min(side, max(1, int(math.floor(d["level0_height"] / factor_y + EPSILON))))
        level = render.finest_level(d["level_downsamples"], min(factor_x, factor_y))
        plans.append({
            "slide": d["slide"],
            "level0_width": d["level0_width"],
            "level0_height": d["level0_height"],
            "mpp_x": d["mpp_x"] if assumed_from is None else None,
            "mpp_y": d["mpp_y"] if assumed_from is None else None,
            "basis": "stated resolution" if stated else "level bound",
            "pixel_size_basis": basis,
            "assumed_from": assumed_from,
            "pixel_size_um": pixel_size_um,
            "level": level,
            "level_downsample": d["level_downsamples"][level],
            "downsample_x": factor_x,
            "downsample_y": factor_y,
            "width": width,
            "height": height,
            "reading_notes": list(d.get("reading_notes") or []),
        })
    return plans


def plan_notes(plans):
    """What the plan guessed, one line each: every slide assumed to have another slide's level-0
    pixel size, or the level bound when no slide's size is read (nothing when nothing is
    guessed)."""
    if len(plans) == 1 and plans[0].get("pixel_size_basis", plans[0]["basis"]) == LEVEL_BOUND:
        return ["slide %s, the study's only slide, states no pixel size (neither OpenSlide nor "
                "TIFF resolution tags give one): it is rendered by its longer side (the level "
                "bound), and no shift is given in microns" % plans[0]["slide"]]
    if plans and all(plan.get("pixel_size_basis", plan["basis"]) == LEVEL_BOUND
                     for plan in plans):
        return ["no slide states its pixel size (neither OpenSlide nor TIFF resolution tags give "
                "one): every slide is taken to have the same level-0 pixel size (the level "
                "bound), and no shift is given in microns"]
    by_slide = {plan["slide"]: plan for plan in plans}
    notes = []
    for plan in plans:
        if plan.get("assumed_from") is None:
            continue
        anchor = by_slide[plan["assumed_from"]]
        notes.append("slide %s states no usable pixel size (neither OpenSlide nor TIFF resolution "
                     "tags give one): assumed to have the level-0 pixel size of %s, %g x %g um "
                     "(%s); its shifts are not given in microns"
                     % (plan["slide"], anchor["slide"], anchor["mpp_x"], anchor["mpp_y"],
                        anchor["pixel_size_basis"]))
    return notes


def reading_notes(plans):
    """Every slide read otherwise than its headers say (a DICOM slide's JPEG frames in another
    colour space than its header states), one line each, naming the slide."""
    return ["slide %s: %s" % (plan["slide"], note) for plan in plans
            for note in plan.get("reading_notes") or ()]


def _size_text(plan):
    """A plan's level-0 pixel size and its basis, for the plan log."""
    if plan["pixel_size_um"] is None:
        return "pixel size unknown (%s)" % plan["pixel_size_basis"]
    return "level-0 pixel %g x %g um (%s)" % (plan["pixel_size_um"] / plan["downsample_x"],
                                              plan["pixel_size_um"] / plan["downsample_y"],
                                              plan["pixel_size_basis"])


def plan_job(job):
    """The rule slide_plan: every slide's header read, one common pixel size chosen."""
    descriptions = [describe_slide(job.params.study, slide) for slide in job.params.slides]
    plans = plan_study(descriptions, job.params.longest_side)
    notes = plan_notes(plans) + reading_notes(plans)
    # Said as the plan is made, not only in the plan: a guessed pixel size changes what the
    # shifts mean, and colours read otherwise than a header says change what the slide shows.
    for note in notes:
        print("halvo workflow: warning: %s" % note, file=sys.stderr)
    outputs.write_json(job.output[0], {"slide_longest_side": job.params.longest_side,
                                       "slides": plans})
    with open(job.log[0], "w") as log:
        log.write("".join("%s: %d x %d, %s\n" % (plan["slide"], plan["width"], plan["height"],
                                                  _size_text(plan)) for plan in plans))
        log.write("".join("warning: %s\n" % note for note in notes))
