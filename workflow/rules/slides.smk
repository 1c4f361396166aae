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


def region_overlays(producers):
    """The region overlays of the outputs aligned from a slide onto a slide."""
    return [os.path.join(RESULTS, "overlays", output[: -len("_new.png")] + "_region.png")
            for output, (reference, path_line, _) in producers.items()
            if slide_pair(reference, path_line)]


def entry_shift(name):
    """(row_shift, col_shift) that output `name`_new.png applies to its entry."""
    reference, path_line, score_lines = producer(name)
    reference_plan, moving_plan = (slides.read_json(path) for path in slide_pair(reference,
                                                                                   path_line))
    _, x1, x0 = halvo_study.parse_score_line(score_lines[-1])
    return halvo_study.output_translation(len(score_lines), x0, x1,
                                          (moving_plan["width"], moving_plan["height"]),
                                          (reference_plan["width"], reference_plan["height"]))


rule slide_region:
    input:
        log=os.path.join(RESULTS, "console.log"),
        sidecars=lambda wildcards: slide_pair(*producer(wildcards.name)[:2]),
        reference_image=lambda wildcards: slide_image("fix_data", producer(wildcards.name)[0]),
    output:
        report(os.path.join(RESULTS, "overlays", "{name}_region.png"),
               caption="../report/region.rst", category="Overlays",
               labels={"image": "{name}_new.png", "view": "level-0 region"}),
    params:
        reference=lambda wildcards: SLIDE_OF[("fix_data", producer(wildcards.name)[0])],
        entry=lambda wildcards: producer(wildcards.name)[1],
        side=SLIDE_REGION_SIDE,
    run:
        import subprocess
        import tempfile

        reference_plan, moving_plan = (slides.read_json(path) for path in input.sidecars)
        row_shift, col_shift = entry_shift(wildcards.name)
        with tempfile.TemporaryDirectory(dir=os.path.dirname(output[0])) as scratch:
            pictures = (os.path.join(scratch, "reference.png"), os.path.join(scratch, "moving.png"))
            try:
                slides.render_region(STUDY, reference_plan, moving_plan, row_shift, col_shift,
                                     input.reference_image, params.side, *pictures)
            except slides.SlideError as error:
                raise WorkflowError(str(error))
            subprocess.run([OVERLAY, *pictures, output[0], "--longest-side", str(params.side)],
                           check=True)


def slide_offsets_table(console_text, entry_sizes):
    """offsets.tsv of a study with slides: the table's columns, then the slide columns, filled
    where both the reference and the entry are renderings of slides."""
    _, blocks, _ = halvo_study.parse_log(console_text)
    used = [reference for reference, (_, entries) in zip(REFERENCES, blocks)
            if any(halvo_study.entry_wrote_output(score_lines) for _, score_lines in entries)]
    reference_sizes = dict(zip(used, halvo_study.image_dimensions(
        OVERLAY, [entry_source("fix_data", name) for name in used])))
    lines = [(*halvo_study.OFFSET_COLUMNS, *slides.SLIDE_COLUMNS)]
    for row in halvo_study.offset_rows(console_text, REFERENCES, NAMES, reference_sizes,
                                       entry_sizes):
        reference = row[0][len("fix_data/"):]
        entry = row[1][len("ihc_data/"):]
        values = None
        if (row[6] != "" and ("fix_data", reference) in SLIDE_OF
                and ("ihc_data", entry) in SLIDE_OF):
            values = slides.level0_translation(
                slides.read_json(slide_sidecar("fix_data", reference)),
                slides.read_json(slide_sidecar("ihc_data", entry)), row[6], row[7])
        lines.append((*row, *slides.slide_cells(values)))
    return "".join("\t".join(halvo_study.tsv_field(value) for value in line) + "\n"
                   for line in lines)
