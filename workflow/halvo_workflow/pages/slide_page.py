"""index.html in slide terms: in a slide study, the rows of entries rendered from slides name the
slides (`ihc_slides/cd3.svs`, not the rendering `cd3.svs.png`) and give the translation on the
slides (level-0 pixels of the entry's slide, microns where both slides' pixel sizes are read, the
error bound and the basis of the pixel sizes), and the page says near its top which pixel size
each slide was rendered from and what was assumed. Rows of the study's own image files stay in
image pixels.
"""

import os

from halvo_workflow import numbers, slides
from halvo_workflow.pages import templating
from halvo_workflow.study import turns

NOT_KNOWN = "not known"


def load(slide_params):
    """What the page needs of a slide study (None for a study without slides): the plan of every
    slide, the plan's notes, and the geometry of every rendering by its path in the run."""
    if not slide_params:
        return None
    slide_study = slide_params["slide_study"]
    plan = slides.read_json(os.path.join(slide_study, "plan.json"))
    return {"plans": plan["slides"], "notes": slides.plan_notes(plan["slides"]),
            "readings": slides.reading_notes(plan["slides"]),
            "sidecars": {path: slides.read_json(slides.sidecar(slide_study, path))
                         for path in slide_params["slide_paths"]}}


def shown_name(path, study_slides):
    """How a slide study's page names an entry or a reference by its path in the run: by the slide
    it was rendered from (`ihc_slides/cd3.svs`), or, one of the study's own image files beside
    the slides, with its folder (`ihc_data/x.png`)."""
    sidecar = study_slides["sidecars"].get(path)
    return sidecar["slide"] if sidecar else path


def glossary_folders(study_slides, rows):
    """Where the page's references and entries come from, for its glossary: {"references":
    [(kind, folder)], "entries": [...]}, kind "a file" or "a slide"; in a slide study the folders
    it has rows from (slides by their plans, image files by the rows)."""
    if not study_slides:
        return {"references": [("a file", "fix_data/")], "entries": [("a file", "ihc_data/")]}
    sidecars = study_slides["sidecars"]
    slide_names = [plan["slide"] for plan in study_slides["plans"]]
    found = {}
    for key, slide_folder, data_folder, column in (
            ("references", "fix_slides/", "fix_data/", "reference_path"),
            ("entries", "ihc_slides/", "ihc_data/", "path")):
        kinds = []
        if any(name.startswith(slide_folder) for name in slide_names):
            kinds.append(("a slide", slide_folder))
        if any(row.get(column) and row[column] not in sidecars for row in rows) or not kinds:
            kinds.append(("a file", data_folder))
        found[key] = kinds
    return found


def slide_terms(row, study_slides, choice=None):
    """What a row of the page (index.rows_for) says in slide terms, or None outside a slide study:
    the entry and the reference named by their slides where they are renderings, with their
    folders where they are the study's own image files (shown_name), and on a row aligned from a
    slide onto a slide its translation carried to the slides (slides.level0_translation). A row
    of one of the study's own image files keeps its translation in the pixels of its
    reference.

    With rotation=search (`choice`: the turn kept for the entry, turns.by_entry), a slide
    aligned turned shows the level-0 rigid transform instead: its turn names the point it is
    about, and its translation (and microns) are the rigid transform's, after the turn."""
    if not study_slides:
        return None
    sidecars = study_slides["sidecars"]
    moving = sidecars.get(row.get("path"))
    if not moving:
        # One of the study's own image files, in its pixels: named with its folder, and so is
        # the image it was aligned to (a rendering of a slide as the tool read it,
        # `fix_data/he.svs.png`).
        return {"entry": row.get("path") or row["entry"],
                "reference": row.get("reference_path") or row["reference"]}
    reference = sidecars.get(row.get("reference_path"))
    terms = {"entry": moving["slide"],
             "reference": shown_name(row["reference_path"], study_slides)
             if row.get("reference_path") else row["reference"]}
    if row.get("row_shift") is not None:
        if reference:
            terms["level0"] = slides.level0_translation(reference, moving, row["row_shift"],
                                                        row["col_shift"])
            if choice and not turns.is_identity(choice):
                terms["turn"] = _turned_terms(row, choice, moving, terms["level0"])
        else:
            terms["rendered_only"] = True
    return terms


def _turned_terms(row, choice, moving, level0):
    """A turned slide's turn in words (about its level-0 centre, row and column); `level0` takes
    the rigid transform's translation in level-0 pixels and microns."""
    centre_row, centre_col, shift_row, shift_col = turns.level0_rigid(
        choice, moving, row["row_shift"], row["col_shift"])
    level0.update(level0_row_shift=shift_row, level0_col_shift=shift_col)
    if level0["um_row_shift"] is not None:
        level0.update(um_row_shift=shift_row / moving["downsample_y"] * moving["pixel_size_um"],
                      um_col_shift=shift_col / moving["downsample_x"] * moving["pixel_size_um"])
    bound = turns.level0_turn_bound(choice, moving)
    if bound is not None:
        scale = max(moving["downsample_x"], moving["downsample_y"])
        level0.update(turn_bound=bound, turn_uncertainty=choice["angle_uncertainty"],
                      tissue_radius=choice["tissue_radius"] * scale)
    return "%s about level-0 (%s, %s), then the translation: %s" % (
        turns.describe(choice), numbers.figure(centre_row), numbers.figure(centre_col),
        turns.in_words(choice))


def translation(row, terms):
    """The translation cell's text for a row in slide terms (slide_terms), or None to keep the
    image pixels."""
    if not terms or ("level0" not in terms and "rendered_only" not in terms):
        return None
    if terms.get("rendered_only"):
        return "%s, %s (rendered pixels: the reference is no slide)" % (
            numbers.pixels(row["row_shift"]), numbers.pixels(row["col_shift"]))
    level0 = terms["level0"]
    return "%s, %s" % (numbers.signed(level0["level0_row_shift"]),
                       numbers.signed(level0["level0_col_shift"]))


def cells(terms):
    """The cells after the translation of a row in slide terms: µm, error bound and basis, or
    None where the row has no translation on the slides."""
    level0 = terms and terms.get("level0")
    if not level0:
        return None
    um = (NOT_KNOWN if level0["um_row_shift"] is None else "%s, %s" % (
        numbers.signed(level0["um_row_shift"]), numbers.signed(level0["um_col_shift"])))
    error = "± %s level-0 px" % numbers.figure(level0["level0_error"])
    if level0.get("turn_bound"):
        # A turned slide: what the angle's uncertainty moves its farthest tissue, added.
        error = "± %s + %s level-0 px (the turn's ±%s° at %s level-0 px from its centre)" % (
            numbers.figure(level0["level0_error"]), numbers.figure(level0["turn_bound"]),
            numbers.figure(level0["turn_uncertainty"]), numbers.grouped(level0["tissue_radius"]))
    return {"um": um, "error": error, "basis": level0["pixel_size_basis"]}


def summary_values(study_slides):
    """What the block near the page's top says: what was guessed, the common pixel size, then
    every slide's pixel size and its basis."""
    out = []
    for plan in study_slides["plans"]:
        if plan["pixel_size_um"] is None:
            size = NOT_KNOWN
        else:
            size = "%s × %s µm" % (numbers.tick(plan["pixel_size_um"] / plan["downsample_x"]),
                                   numbers.tick(plan["pixel_size_um"] / plan["downsample_y"]))
        out.append({"slide": plan["slide"], "size": size,
                    "basis": plan.get("pixel_size_basis", plan["basis"])})
    return {"notes": [note.replace(" um ", " µm ") for note in study_slides["notes"]],
            "readings": study_slides.get("readings") or [],
            "common": _common(study_slides["plans"]), "slides": out}


def summary(study_slides):
    """The block near the page's top, as lines of HTML (templates/slide_summary.html)."""
    return templating.render("slide_summary.html",
                             summary=summary_values(study_slides)).splitlines()


def _common(plans):
    sizes = {plan["pixel_size_um"] for plan in plans}
    if sizes == {None}:
        factor = plans[0]["downsample_x"]
        if len(plans) == 1:
            return "the level bound, %s" % ("not reduced" if factor <= 1 else
                                             "reduced by %s" % numbers.tick(factor))
        if factor <= 1:
            return "the level bound: every slide at its level-0 size, not reduced"
        return "the level bound: every slide reduced by %s" % numbers.tick(factor)
    return "%s µm a pixel" % numbers.tick(next(iter(sizes)))
