"""What an offset found on two renderings means on the slides: the translation in the moving
slide's level-0 pixels (and microns), the level-0 rigid transform of a turned entry, and the slide
columns of offsets.tsv.

A rendered pixel (r, c) is the area average of the slide's level-0 rectangle
[r * downsample_y, (r + 1) * downsample_y) x [c * downsample_x, (c + 1) * downsample_x) (render.py),
so a plan's downsamples carry rendered pixels to level-0 pixels exactly.
"""

from halvo_workflow import numbers
from halvo_workflow.slides import outputs

SLIDE_COLUMNS = ("reference_slide", "slide", "level0_row_shift", "level0_col_shift",
                 "level0_error", "um_row_shift", "um_col_shift", "pixel_size_basis")


def level0_translation(reference, moving, row_shift, col_shift):
    """The translation of the rendered images carried to the moving slide's level-0 pixels.

    Rendered moving pixel (r, c) lies over rendered reference pixel (r + row_shift,
    c + col_shift); in continuous level-0 coordinates (from each slide's top-left corner) the
    moving slide's point (y, x) therefore lies over the reference slide's point
    ((y + level0_row_shift) * k_y, (x + level0_col_shift) * k_x) with k = reference
    downsample / moving downsample, which is 1 when both slides have the same level-0 pixel
    size (then moving level-0 pixel (r, c) lies over reference level-0 pixel
    (r + level0_row_shift, c + level0_col_shift)). One rendered pixel, the resolution of the
    search, is the error bound. The shift is given in microns only when both slides' pixel sizes
    are read (not assumed); `pixel_size_basis` names the moving slide's basis, and the
    reference's after it when that differs.
    """
    values = {
        "reference_slide": reference["slide"],
        "slide": moving["slide"],
        "level0_row_shift": row_shift * moving["downsample_y"],
        "level0_col_shift": col_shift * moving["downsample_x"],
        "level0_error": max(moving["downsample_x"], moving["downsample_y"]),
        "um_row_shift": None,
        "um_col_shift": None,
        "pixel_size_basis": pixel_size_basis(reference, moving),
    }
    if moving["pixel_size_um"] is not None and reference["pixel_size_um"] is not None and \
            _own_size(moving) and _own_size(reference):
        values["um_row_shift"] = row_shift * moving["pixel_size_um"]
        values["um_col_shift"] = col_shift * moving["pixel_size_um"]
    return values


def _own_size(plan):
    """Whether a plan's level-0 pixel size is the slide's own, read, not assumed."""
    return bool(plan.get("mpp_x") and plan.get("mpp_y"))


def pixel_size_basis(reference, moving):
    """The basis of a translation's pixel sizes: the moving slide's, then the reference's when it
    differs (a plan from before the bases were recorded gives its study's `basis`)."""
    bases = [plan.get("pixel_size_basis") or plan["basis"] for plan in (moving, reference)]
    if bases[0] == bases[1]:
        return bases[0]
    return "%s (reference: %s)" % tuple(bases)


def rigid_affine(choice, reference, moving, row_shift, col_shift):
    """The map from the moving slide's level-0 point (row, col) to the reference slide's, as
    (matrix, offset): point' = matrix . point + offset. It is the level-0 rigid transform of the
    kept turn (turns.level0_rigid, turns.map_level0), scaled per axis by k = reference downsample
    / moving downsample as the translation is (level0_translation): 1 when both slides have the
    same level-0 pixel size. The transform is affine, so three points give it exactly."""
    from halvo_workflow.study import turns

    rigid = turns.level0_rigid(choice, moving, row_shift, col_shift)
    origin = turns.map_level0((0.0, 0.0), choice, rigid)
    down = turns.map_level0((1.0, 0.0), choice, rigid)
    right = turns.map_level0((0.0, 1.0), choice, rigid)
    k = (reference["downsample_y"] / moving["downsample_y"],
         reference["downsample_x"] / moving["downsample_x"])
    matrix = [[k[axis] * (down[axis] - origin[axis]), k[axis] * (right[axis] - origin[axis])]
              for axis in (0, 1)]
    return matrix, [k[0] * origin[0], k[1] * origin[1]]


def slide_cells(values):
    """The offsets table's slide columns, as text (empty where a value is absent)."""
    cells = []
    for column in SLIDE_COLUMNS:
        value = values.get(column) if values else None
        if value is None:
            cells.append("")
        elif isinstance(value, str):
            cells.append(value)
        else:
            cells.append(numbers.figure(value))
    return cells


def row_cells(row, slide_study, slide_paths):
    """The slide columns of one row of offsets.tsv (a dict by column), filled where the row has a
    translation and both its reference and its entry are renderings of slides."""
    values = None
    if row["row_shift"] != "" and row["reference"] in slide_paths and row["entry"] in slide_paths:
        values = level0_translation(
            outputs.read_json(outputs.sidecar(slide_study, row["reference"])),
            outputs.read_json(outputs.sidecar(slide_study, row["entry"])),
            row["row_shift"], row["col_shift"])
    return slide_cells(values)
