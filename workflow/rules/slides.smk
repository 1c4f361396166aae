# Whole-slide studies: slides in STUDY/fix_slides/ and STUDY/ihc_slides/ are rendered once, at one
# common pixel size, into RESULTS/slide_study/fix_data/ and ihc_data/ (as NAME.png for slide NAME),
# and aligned there beside the study's own fix_data/ and ihc_data/ files. The geometry of every
# rendering is kept in RESULTS/slide_study/levels/ so that offsets carry back to the slides.
#
# Configuration: slide_longest_side (default 4000, below 5000), slide_region_side (default 2048).

import slides

try:
    SLIDE_LONGEST_SIDE = slides.longest_side(config)
    SLIDE_REGION_SIDE = int(config.get("slide_region_side", 2048))
    SLIDES = slides.list_slides(STUDY)
    slides.check_names(SLIDES, {folder: halvo_study.list_entries(os.path.join(STUDY, folder))
                                for folder in ("fix_data", "ihc_data")})
except slides.SlideError as error:
    raise WorkflowError(str(error))

SLIDE_STUDY = os.path.join(RESULTS, "slide_study")
SLIDE_PLAN = os.path.join(SLIDE_STUDY, "plan.json")
# (data folder, image name) -> slide path relative to the study
SLIDE_OF = {(folder, image): slide for slide, folder, image in SLIDES}


def slide_image(folder, image):
    return os.path.join(SLIDE_STUDY, folder, image)


def slide_sidecar(folder, image):
    return os.path.join(SLIDE_STUDY, "levels", folder, image[: -len(".png")] + ".json")


def study_entries(folder):
    """The entries a run over the study lists in `folder`: the study's files and the images
    rendered from its slides, in byte order of the names."""
    names = halvo_study.list_entries(os.path.join(STUDY, folder))
    names += [image for (data, image) in SLIDE_OF if data == folder]
    return sorted(names, key=os.fsencode)


def entry_source(folder, name):
    """The file behind entry `name` of `folder`: a rendered slide or the study's own file."""
    if (folder, name) in SLIDE_OF:
        return slide_image(folder, name)
    return os.path.join(STUDY, folder, name)


def slide_inputs(names):
    """The rendered images a shard reads: every rendered reference and its rendered entries."""
    return ([slide_image(folder, image) for (folder, image) in SLIDE_OF if folder == "fix_data"]
            + [slide_image("ihc_data", name) for name in names if ("ihc_data", name) in SLIDE_OF])


def prepare_slide_shard(folder, references, names):
    """A fresh working folder whose fix_data/ and ihc_data/ hold links to every reference and to
    the shard's entries, wherever each one lives."""
    import shutil

    if os.path.lexists(folder):
        shutil.rmtree(folder)
    for sub, members in (("fix_data", references), ("ihc_data", names)):
        os.makedirs(os.path.join(folder, sub))
        for name in members:
            os.symlink(entry_source(sub, name), os.path.join(folder, sub, name))


def slide_pair(reference, path_line):
    """The sidecars of a rendered reference and of the rendered entry that a path line names,
    or None when either is not a slide."""
    if ("fix_data", reference) not in SLIDE_OF:
        return None
    for (folder, image) in SLIDE_OF:
        if folder == "ihc_data" and path_line == '"ihc_data/%s"' % image:
            return slide_sidecar("fix_data", reference), slide_sidecar("ihc_data", image)
    return None


def slide_sidecars():
    return [slide_sidecar(folder, image) for (folder, image) in SLIDE_OF]


rule slide_plan:
    input:
        [os.path.join(STUDY, slide) for slide, _, _ in SLIDES],
    output:
        SLIDE_PLAN,
    params:
        longest_side=SLIDE_LONGEST_SIDE,
    run:
        try:
            descriptions = [slides.describe_slide(STUDY, slide) for slide, _, _ in SLIDES]
        except slides.SlideError as error:
            raise WorkflowError(str(error))
        slides.write_json(output[0], {"slide_longest_side": params.longest_side,
                                      "slides": slides.plan_study(descriptions,
                                                                  params.longest_side)})


rule slide_image:
    input:
        plan=SLIDE_PLAN,
        slide=lambda wildcards: os.path.join(STUDY, SLIDE_OF[(wildcards.folder,
                                                              wildcards.image + ".png")]),
    output:
        image=os.path.join(SLIDE_STUDY, "{folder}", "{image}.png"),
        sidecar=os.path.join(SLIDE_STUDY, "levels", "{folder}", "{image}.json"),
    wildcard_constraints:
        folder="fix_data|ihc_data",
    run:
        slide = SLIDE_OF[(wildcards.folder, wildcards.image + ".png")]
        plan = next(entry for entry in slides.read_json(input.plan)["slides"]
                    if entry["slide"] == slide)
        try:
            slides.render_slide(STUDY, plan, output.image, output.sidecar)
        except slides.SlideError as error:
            raise WorkflowError(str(error))


def draw_regions(records, out_dir):
    """Per overlay record of a shard whose output was aligned from a slide onto a slide: the
    overlay `<stem>_region.png` of a region of both slides at full resolution, read under the
    output's level-0 translation; the record gains its path ("region") and records.json is
    written again."""
    import json
    import subprocess
    import tempfile

    for record in records:
        pair = slide_pair(record["reference"], '"ihc_data/%s"' % record["entry"])
        if pair is None:
            continue
        reference_plan, moving_plan = (slides.read_json(path) for path in pair)
        row_shift, col_shift = halvo_study.output_translation(
            record["step"], record["x0"], record["x1"],
            (moving_plan["width"], moving_plan["height"]),
            (reference_plan["width"], reference_plan["height"]))
        region = record["output"][: -len("_new.png")] + "_region.png"
        with tempfile.TemporaryDirectory(dir=out_dir) as scratch:
            pictures = (os.path.join(scratch, "reference.png"), os.path.join(scratch, "moving.png"))
            try:
                slides.render_region(STUDY, reference_plan, moving_plan, row_shift, col_shift,
                                     slide_image("fix_data", record["reference"]),
                                     SLIDE_REGION_SIDE, *pictures)
            except slides.SlideError as error:
                raise WorkflowError(str(error))
            subprocess.run([OVERLAY, *pictures, os.path.join(out_dir, region), "--longest-side",
                            str(SLIDE_REGION_SIDE)], check=True)
        record["region"] = os.path.join("overlays", region)
    with open(os.path.join(out_dir, "records.json"), "w") as out:
        json.dump(records, out, indent=1)


def slide_row_cells(row):
    """The slide columns of one row of offsets.tsv, filled where the row has a translation and
    both its reference and its entry are renderings of slides."""
    reference = row[0][len("fix_data/"):]
    entry = row[1][len("ihc_data/"):]
    values = None
    if row[6] != "" and ("fix_data", reference) in SLIDE_OF and ("ihc_data", entry) in SLIDE_OF:
        values = slides.level0_translation(
            slides.read_json(slide_sidecar("fix_data", reference)),
            slides.read_json(slide_sidecar("ihc_data", entry)), row[6], row[7])
    return slides.slide_cells(values)


# The `extra` columns of a slide study's offsets.tsv (see study_results.write_offsets).
SLIDE_OFFSET_COLUMNS = (slides.SLIDE_COLUMNS, slide_row_cells)
