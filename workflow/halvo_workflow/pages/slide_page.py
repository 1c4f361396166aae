"""index.html in slide terms: in a slide study, the rows of entries rendered from slides name the
slides (`ihc_slides/cd3.svs`, not the rendering `cd3.svs.png`) and give the translation on the
slides (level-0 pixels of the entry's slide, microns where both slides' pixel sizes are read, the
error bound and the basis of the pixel sizes), and the page says near its top which pixel size
each slide was rendered from and what was assumed. Rows of the study's own image files stay in
image pixels.
"""

import html
import os

from halvo_workflow import numbers, slides
from halvo_workflow.study import turns

NOT_KNOWN = "not known"


def _text(value):
    return html.escape(str(value), quote=True)


def load(slide_params):
    """What the page needs of a slide study (None for a study without slides): the plan of every
    slide, the plan's notes, and the geometry of every rendering by its path in the run."""
    if not slide_params:
        return None
    slide_study = slide_params["slide_study"]
    plan = slides.read_json(os.path.join(slide_study, "plan.json"))
    return {"plans": plan["slides"], "notes": slides.plan_notes(plan["slides"]),
            "sidecars": {path: slides.read_json(slides.sidecar(slide_study, path))
                         for path in slide_params["slide_paths"]}}


def name_rows(rows, study_slides, kept_turns=None):
    """Rows of the page (study_index.rows_for) in slide terms: the entry and the reference named
    by their slides where they are renderings, and on a row aligned from a slide onto a slide its
    translation carried to the slides (`slide_terms`, slides.level0_translation). A row of one
    of the study's own image files stays as it is: its translation is in the pixels of the
    reference's rendering, which it names.

    With rotation=search (`kept_turns`: {path in the run: the turn kept}, turns.by_entry), a
    slide aligned turned shows the level-0 rigid transform instead: its turn names the point it
    is about, and its translation (and microns) are the rigid transform's, after the turn."""
    if not study_slides:
        return rows
    sidecars = study_slides["sidecars"]
    for row in rows:
        moving = sidecars.get(row.get("path"))
        if not moving:
            continue
        reference = sidecars.get(row.get("reference_path"))
        row["entry"] = moving["slide"]
        if reference:
            row["reference"] = reference["slide"]
        if row.get("row_shift") is not None:
            if reference:
                row["slide_terms"] = slides.level0_translation(
                    reference, moving, row["row_shift"], row["col_shift"])
                choice = (kept_turns or {}).get(row.get("path"))
                if choice and not turns.is_identity(choice):
                    _turned_terms(row, choice, moving)
            else:
                row["slide_terms"] = {"rendered_only": True}
    return rows


def _turned_terms(row, choice, moving):
    """A turned slide's row: the rigid transform's translation in level-0 pixels and microns,
    and the turn about its level-0 centre (row, column)."""
    centre_row, centre_col, shift_row, shift_col = turns.level0_rigid(
        choice, moving, row["row_shift"], row["col_shift"])
    terms = row["slide_terms"]
    terms.update(level0_row_shift=shift_row, level0_col_shift=shift_col)
    if terms["um_row_shift"] is not None:
        terms.update(um_row_shift=shift_row / moving["downsample_y"] * moving["pixel_size_um"],
                     um_col_shift=shift_col / moving["downsample_x"] * moving["pixel_size_um"])
    row["turn"] = "%s about level-0 (%s, %s), then the translation: %s" % (
        turns.describe(choice), numbers.figure(centre_row), numbers.figure(centre_col), turns.in_words(choice))
    bound = turns.level0_turn_bound(choice, moving)
    if bound is not None:
        scale = max(moving["downsample_x"], moving["downsample_y"])
        terms.update(turn_bound=bound, turn_uncertainty=choice["angle_uncertainty"],
                     tissue_radius=choice["tissue_radius"] * scale)


HEAD = ("<th>translation (rows, columns)<br><small>slides: level-0 pixels of the entry's slide"
        " (a turned slide: after its turn)</small></th><th>in µm (rows, columns)</th><th>error bound</th><th>pixel size basis</th>")


def translation(row):
    """The translation cell's text for a row of a slide study, or None to keep the image pixels."""
    terms = row.get("slide_terms")
    if not terms:
        return None
    if terms.get("rendered_only"):
        return "%+d, %+d (rendered pixels: the reference is no slide)" % (row["row_shift"],
                                                                         row["col_shift"])
    return "%s, %s" % (numbers.signed(terms["level0_row_shift"]), numbers.signed(terms["level0_col_shift"]))


def cells(row):
    """The cells after the translation of a row of a slide study: µm, error bound, basis."""
    terms = row.get("slide_terms")
    if not terms or terms.get("rendered_only"):
        return "<td></td><td></td><td></td>"
    um = (NOT_KNOWN if terms["um_row_shift"] is None else "%s, %s" % (
        numbers.signed(terms["um_row_shift"]), numbers.signed(terms["um_col_shift"])))
    error = "± %s level-0 px" % numbers.figure(terms["level0_error"])
    if terms.get("turn_bound"):
        # A turned slide: what the angle's uncertainty moves its farthest tissue, added.
        error = "± %s + %d level-0 px (the turn's ±%s° at %s level-0 px from its centre)" % (
            numbers.figure(terms["level0_error"]), terms["turn_bound"],
            numbers.figure(terms["turn_uncertainty"]), "{:,}".format(round(terms["tissue_radius"])))
    return "<td class=num>%s</td><td class=num>%s</td><td>%s</td>" % (
        _text(um), _text(error), _text(terms["pixel_size_basis"]))


def summary(study_slides):
    """The block near the page's top: what was guessed, then every slide's pixel size and its
    basis."""
    out = []
    if study_slides["notes"]:
        out.append('<div class="warn pixel-sizes" style="border: 1px solid #e0c080; '
                   'border-radius: 6px; padding: .4em .8em; margin: .6em 0">'
                   "<b>Pixel sizes guessed</b><ul>")
        out += ["<li>%s</li>" % _text(note.replace(" um ", " µm ")) for note in
                study_slides["notes"]]
        out.append("</ul></div>")
    out.append('<p class="slides">Slides rendered at one common pixel size (%s); each slide\'s '
               "level-0 pixel size and its basis:</p><ul class=\"slides\">"
               % _text(_common(study_slides["plans"])))
    for plan in study_slides["plans"]:
        if plan["pixel_size_um"] is None:
            size = NOT_KNOWN
        else:
            size = "%g × %g µm" % (plan["pixel_size_um"] / plan["downsample_x"],
                                   plan["pixel_size_um"] / plan["downsample_y"])
        out.append("<li><code>%s</code>: %s (%s)</li>"
                   % (_text(plan["slide"]), _text(size),
                      _text(plan.get("pixel_size_basis", plan["basis"]))))
    out.append("</ul>")
    return out


def _common(plans):
    sizes = {plan["pixel_size_um"] for plan in plans}
    if sizes == {None}:
        return "the level bound: every slide reduced by %g" % plans[0]["downsample_x"]
    return "%g µm a pixel" % next(iter(sizes))
