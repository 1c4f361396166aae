"""Whole-slide images in a study: the level the tool aligns, and what its offsets mean on the slide.

A study may hold scanner slides in fix_slides/ and ihc_slides/ (anything OpenSlide opens: Aperio
SVS, Hamamatsu NDPI, MRXS, Philips and generic pyramidal TIFF, ...). Every slide is rendered once
into a generated study folder as an 8-bit RGB PNG that the tool can align, all slides at one common
pixel size, and the exact geometry of that rendering is kept in a JSON sidecar so that an offset
found on the rendered images can be carried back to the slides' level-0 pixels.

Geometry. A rendered pixel (r, c) is the area average of the slide's level-0 rectangle
[r * downsample_y, (r + 1) * downsample_y) x [c * downsample_x, (c + 1) * downsample_x), composited
on white where the slide is transparent (regions the scanner did not capture). The downsample
factors are exact (not rounded to the rendered size); the rendered size is the number of whole
rendered pixels that fit on the slide, so less than one rendered pixel is left off at the right and
bottom edges.
"""

import json
import math
import os
import sys

from halvo_workflow import numbers

# Where the slides of a study live, and the folder of the study their rendered images go to.
SLIDE_FOLDERS = (("fix_slides", "fix_data"), ("ihc_slides", "ihc_data"))
# The renderings must stay below halvo_alignment's bound on image sides (it refuses images of
# 5000 pixels or more on a side), so that a slide study is refused before any rendering.
TOOL_SIZE_LIMIT = 5000
DEFAULT_LONGEST_SIDE = 4000
# Tolerance for comparing downsample factors computed in floating point.
EPSILON = 1e-9


class SlideError(Exception):
    """A slide that cannot be used; the message names the slide."""


def longest_side(config):
    """The `slide_longest_side` setting: a whole number of pixels below the tool's size limit."""
    value = config.get("slide_longest_side", DEFAULT_LONGEST_SIDE)
    try:
        side = int(str(value))
    except ValueError:
        raise SlideError("slide_longest_side=%s is not a whole number of pixels" % value) from None
    if side >= TOOL_SIZE_LIMIT:
        raise SlideError("slide_longest_side=%d is refused: halvo_alignment supports images "
                         "smaller than %d pixels on each side; give at most %d"
                         % (side, TOOL_SIZE_LIMIT, TOOL_SIZE_LIMIT - 1))
    if side < 1:
        raise SlideError("slide_longest_side=%d is refused: give at least 1 pixel" % side)
    return side


def list_slides(study):
    """The slides of a study as (slide path relative to the study, study folder, image name).

    Every entry of fix_slides/ and ihc_slides/ whose name does not start with a dot is a slide,
    except folders that hold no .dcm files (an MRXS slide's folder of data files sits beside it, a
    file manager's dot-files too): a folder of .dcm files is a DICOM slide. Names are in byte
    order. The image rendered from slide NAME (a file or a folder) is NAME.png.
    """
    from halvo_workflow.slides import dicom as dicom_slide

    slides = []
    for slide_folder, data_folder in SLIDE_FOLDERS:
        folder = os.path.join(study, slide_folder)
        try:
            raw_names = sorted(os.listdir(os.fsencode(folder)))
        except (FileNotFoundError, NotADirectoryError):
            continue
        for raw in raw_names:
            try:
                name = raw.decode("utf-8")
            except UnicodeDecodeError:
                raise SlideError("slide %s/%r: its name is not UTF-8, so halvo_alignment would "
                                 "pass its image over; rename it" % (slide_folder, raw)) from None
            path = os.path.join(folder, name)
            if name.startswith(".") or (os.path.isdir(path)
                                        and not dicom_slide.is_dicom_folder(path)):
                continue
            slides.append((slide_folder + "/" + name, data_folder, name + ".png"))
    return slides


def check_names(slides, plain_names):
    """Refuses a rendered image name that a user's file in fix_data/ or ihc_data/ already has."""
    for slide, data_folder, image in slides:
        if image in plain_names.get(data_folder, ()):
            raise SlideError("slide %s would be aligned as %s/%s, which the study already holds; "
                             "rename one of them" % (slide, data_folder, image))


def _open(path, slide):
    from halvo_workflow.slides import dicom as dicom_slide

    if dicom_slide.is_dicom_slide(path):
        return dicom_slide.DicomSlide(path, slide)
    import openslide

    try:
        return openslide.OpenSlide(path)
    except openslide.OpenSlideUnsupportedFormatError:
        raise SlideError("slide %s cannot be read: OpenSlide does not recognise it as a slide"
                         % slide) from None
    except openslide.OpenSlideError as error:
        raise SlideError("slide %s cannot be read: %s" % (slide, error)) from None
    except OSError as error:
        raise SlideError("slide %s cannot be read: %s" % (slide, error.strerror or error)) \
            from None


def _stated_mpp(properties, key):
    try:
        value = float(properties[key])
    except (KeyError, ValueError):
        return None
    return value if value > 0 and math.isfinite(value) else None


# The bases of a slide's level-0 pixel size, as the plans, offsets.tsv and index.html name them.
STATED = "stated by the scanner"  # OpenSlide's openslide.mpp-x and openslide.mpp-y
TIFF_TAGS = "TIFF resolution tags"  # XResolution, YResolution and ResolutionUnit of level 0
ASSUMED = "assumed: as %s"  # none read: the pixel size of the named slide whose size is read
LEVEL_BOUND = "level bound"  # no slide of the study has a size read: one factor for all

# A level-0 pixel size read from TIFF resolution tags is taken when it lies within these bounds,
# in microns: microscope scans lie between about 0.1 um (a 100x objective) and about 10 um (a
# 1.25x overview), so the bounds leave room either way. Image software that knows no resolution
# writes one anyway, and every such default lies above the upper bound: libvips writes 1 pixel
# per mm (1000 um) or, from an image without a resolution, 72 dpi (352.8 um); 96, 150, 300 and
# 600 dpi (264.6, 169.3, 84.7, 42.3 um) are the defaults of other software, and 1 pixel per inch
# or per cm (25400, 10000 um) those of writers that fill the tags with ones.
PLAUSIBLE_PIXEL_UM = (0.05, 20.0)
# Microns per TIFF ResolutionUnit: 2 inch (the TIFF default when the tag is absent), 3 centimetre;
# 1 ("none") gives an aspect ratio, no size.
RESOLUTION_UNIT_UM = {2: 25400.0, 3: 10000.0}


def plausible_pixel_size(um):
    """Whether `um` microns per pixel can be a microscope scan's level-0 pixel size."""
    return um is not None and math.isfinite(um) and \
        PLAUSIBLE_PIXEL_UM[0] <= um <= PLAUSIBLE_PIXEL_UM[1]


def _per_unit(value):
    """A TIFF RATIONAL (numerator, denominator), or a number, as a float (None when undefined)."""
    try:
        if isinstance(value, (tuple, list)):
            numerator, denominator = value
            return numerator / denominator if denominator else None
        return float(value)
    except (TypeError, ValueError):
        return None


def pixel_size_from_tags(x_resolution, y_resolution, unit=2):
    """(microns per pixel in x, in y) from TIFF resolution tags (pixels per `unit`), or None when
    the tags give no size or a size no microscope scans at (see PLAUSIBLE_PIXEL_UM)."""
    try:
        unit_um = RESOLUTION_UNIT_UM.get(int(unit))
    except (TypeError, ValueError):
        return None
    per_unit = (_per_unit(x_resolution), _per_unit(y_resolution))
    if unit_um is None or any(value is None or value <= 0 for value in per_unit):
        return None
    sizes = tuple(unit_um / value for value in per_unit)
    return sizes if all(plausible_pixel_size(size) for size in sizes) else None


def tiff_pixel_size(path, width, height):
    """The level-0 pixel size in the resolution tags of a TIFF slide (its first page of the
    level-0 size), read with tifffile: (mpp_x, mpp_y), or None (not a TIFF, no such page, no
    usable size). OpenSlide states no size for generic TIFF whatever its tags say."""
    import tifffile

    if not os.path.isfile(path):
        return None
    try:
        with tifffile.TiffFile(path) as tiff:
            for page in tiff.pages:
                if (page.imagewidth, page.imagelength) != (width, height):
                    continue
                tags = page.tags
                if "XResolution" not in tags or "YResolution" not in tags:
                    return None
                unit = tags["ResolutionUnit"].value if "ResolutionUnit" in tags else 2
                return pixel_size_from_tags(tags["XResolution"].value,
                                            tags["YResolution"].value, unit)
    except Exception:  # noqa: BLE001 - a file tifffile cannot parse has no tags to read
        return None
    return None


def describe_slide(study, slide):
    """What planning needs from a slide's header: level-0 size, its microns per pixel and where
    they come from (`pixel_size_basis`: STATED, TIFF_TAGS, or None when neither gives one),
    levels."""
    path = os.path.join(study, slide)
    handle = _open(path, slide)
    try:
        width, height = handle.dimensions
        mpp_x = _stated_mpp(handle.properties, "openslide.mpp-x")
        mpp_y = _stated_mpp(handle.properties, "openslide.mpp-y")
        downsamples = list(handle.level_downsamples)
    finally:
        handle.close()
    basis = STATED if mpp_x and mpp_y else None
    if basis is None:
        mpp_x, mpp_y = tiff_pixel_size(path, width, height) or (None, None)
        basis = TIFF_TAGS if mpp_x else None
    return {
        "slide": slide,
        "level0_width": width,
        "level0_height": height,
        "mpp_x": mpp_x,
        "mpp_y": mpp_y,
        "pixel_size_basis": basis,
        "level_downsamples": downsamples,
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
    pixel_size = None
    if stated:
        extent = max(max(d["level0_width"] * mpp_x, d["level0_height"] * mpp_y)
                     for d, (mpp_x, mpp_y, _, _) in zip(descriptions, sizes))
        coarsest = max(max(mpp_x, mpp_y) for mpp_x, mpp_y, _, _ in sizes)
        pixel_size = max(extent / side, coarsest)
    else:
        longest = max((max(d["level0_width"], d["level0_height"]) for d in descriptions),
                      default=1)
        common = max(1.0, longest / side)
    plans = []
    for d, (mpp_x, mpp_y, basis, assumed_from) in zip(descriptions, sizes):
        if stated:
            factor_x = pixel_size / mpp_x
            factor_y = pixel_size / mpp_y
        else:
            factor_x = factor_y = common
        width = min(side, max(1, int(math.floor(d["level0_width"] / factor_x + EPSILON))))
        height = min(side, max(1, int(math.floor(d["level0_height"] / factor_y + EPSILON))))
        # The finest level no finer than needed: the pyramid level itself when its downsample is
        # the factor, otherwise the nearest level with more pixels, averaged down.
        finest = min(factor_x, factor_y) * (1 + EPSILON)
        level = max(index for index, downsample in enumerate(d["level_downsamples"])
                    if downsample <= finest or index == 0)
        plans.append({
            "slide": d["slide"],
            "level0_width": d["level0_width"],
            "level0_height": d["level0_height"],
            "mpp_x": d["mpp_x"] if assumed_from is None else None,
            "mpp_y": d["mpp_y"] if assumed_from is None else None,
            "basis": "stated resolution" if stated else "level bound",
            "pixel_size_basis": basis,
            "assumed_from": assumed_from,
            "pixel_size_um": pixel_size,
            "level": level,
            "level_downsample": d["level_downsamples"][level],
            "downsample_x": factor_x,
            "downsample_y": factor_y,
            "width": width,
            "height": height,
        })
    return plans


def plan_notes(plans):
    """What the plan guessed, one line each: every slide assumed to have another slide's level-0
    pixel size, or the level bound when no slide's size is read (nothing when nothing is
    guessed)."""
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


def write_png(path, rgb, compress_level=1):
    """An 8-bit RGB PNG, complete under its name at once (the tool never reads half of one)."""
    import io

    from PIL import Image

    from halvo_workflow import files

    encoded = io.BytesIO()
    Image.fromarray(rgb, "RGB").save(encoded, format="PNG", compress_level=compress_level)
    files.write_atomically(path, encoded.getvalue())


def write_json(path, value):
    from halvo_workflow import files

    files.write_atomically(path, json.dumps(value, indent=1, sort_keys=True) + "\n")


def read_json(path):
    with open(path) as source:
        return json.load(source)


def render_slide(study, plan, image_path, sidecar_path, workers=1):
    """Renders one slide as its plan says: the PNG the tool aligns, then its sidecar; the bands
    of the slide are read and averaged on `workers` threads."""
    import openslide

    from halvo_workflow.slides import render as slide_render

    slide = plan["slide"]
    handle = _open(os.path.join(study, slide), slide)
    try:
        if handle.dimensions != (plan["level0_width"], plan["level0_height"]):
            raise SlideError("slide %s changed since the study was planned; run again" % slide)
        level = plan["level"]
        rgb = slide_render.render(handle, level,
                                  plan["downsample_y"] / handle.level_downsamples[level],
                                  plan["downsample_x"] / handle.level_downsamples[level],
                                  plan["width"], plan["height"], workers,
                                  os.path.join(study, slide))
    except openslide.OpenSlideError as error:
        raise SlideError("slide %s cannot be read: %s" % (slide, error)) from None
    finally:
        handle.close()
    write_png(image_path, rgb)
    write_json(sidecar_path, plan)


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


def tissue_centre(rgb):
    """The centre (row, column) of the dark pixels of a rendered slide, the tissue, split from the
    bright background at Otsu's threshold of the gray levels; the image's centre when flat."""
    import numpy as np

    # Gray level (r + g + b) / 3 in whole numbers: its floor is the histogram's bin, and gray <= t
    # exactly when r + g + b <= 3 t.
    total_rgb = rgb.sum(axis=2, dtype=np.uint16)
    histogram = np.bincount((total_rgb // 3).ravel(), minlength=256)
    total = histogram.sum()
    levels = np.arange(256, dtype=np.float64)
    weight = np.cumsum(histogram)
    mass = np.cumsum(histogram * levels)
    between = np.zeros(256)
    inner = (weight > 0) & (weight < total)
    mean_low = mass[inner] / weight[inner]
    mean_high = (mass[-1] - mass[inner]) / (total - weight[inner])
    between[inner] = weight[inner] * (total - weight[inner]) * (mean_low - mean_high) ** 2
    if not inner.any():
        return (rgb.shape[0] / 2.0, rgb.shape[1] / 2.0)
    threshold = int(np.argmax(between))
    rows, cols = np.nonzero(total_rgb <= 3 * threshold)
    if rows.size == 0:
        return (rgb.shape[0] / 2.0, rgb.shape[1] / 2.0)
    return (rows.mean() + 0.5, cols.mean() + 0.5)


def _finest_level_for(handle, step):
    """The coarsest level whose pixels are no larger than `step` level-0 pixels (level 0 when
    `step` is below 1)."""
    return max(index for index, downsample in enumerate(handle.level_downsamples)
               if downsample <= step * (1 + EPSILON) or index == 0)


def _region_square(reference, reference_image, side):
    """The region's square on the reference slide, (top, left, side) in level-0 pixels: `side`
    pixels (at most the slide's shorter side) around the tissue centre of its rendering, moved
    inside the slide."""
    import numpy as np
    from PIL import Image

    with Image.open(reference_image) as picture:
        centre_row, centre_col = tissue_centre(np.asarray(picture.convert("RGB")))
    side = max(1, min(side, reference["level0_width"], reference["level0_height"]))
    centre_y = centre_row * reference["downsample_y"]
    centre_x = centre_col * reference["downsample_x"]
    top = int(min(max(0, round(centre_y - side / 2)), reference["level0_height"] - side))
    left = int(min(max(0, round(centre_x - side / 2)), reference["level0_width"] - side))
    return top, left, side


def render_region(study, reference, moving, row_shift, col_shift, reference_image, side,
                  reference_out, moving_out, choice=None):
    """A `side`-pixel square of the reference slide at level 0 around its tissue centre, and the
    same area of the moving slide under the level-0 translation, as two PNGs of equal size.

    The moving slide is read at the level that matches the reference's level-0 pixel size (the
    slides' stated resolutions may differ) and area-averaged onto the reference's pixels; where
    the translated square leaves the moving slide, it is white. `choice` is the entry's kept turn
    (turns.json: "angle", "mirror"); when it turns or mirrors the entry, the moving slide is read
    under the level-0 rigid transform instead (see render_turned).
    """
    import numpy as np

    import openslide
    from halvo_workflow.slides import render as slide_render

    top, left, side = _region_square(reference, reference_image, side)
    turned = choice is not None and (choice["mirror"] or choice["angle"] != 0)

    # Reference level-0 position Y lies over moving level-0 position Y / k - level0 shift.
    scale_y = moving["downsample_y"] / reference["downsample_y"]
    scale_x = moving["downsample_x"] / reference["downsample_x"]
    moving_top = top * scale_y - row_shift * moving["downsample_y"]
    moving_left = left * scale_x - col_shift * moving["downsample_x"]

    pictures = []
    for plan, origin_y, origin_x, step_y, step_x in (
            (reference, top, left, 1.0, 1.0),
            (moving, moving_top, moving_left, scale_y, scale_x)):
        handle = _open(os.path.join(study, plan["slide"]), plan["slide"])
        try:
            if plan is moving and turned:
                pictures.append(render_turned(handle, reference, moving, choice, row_shift,
                                              col_shift, top, left, side))
                continue
            level = _finest_level_for(handle, min(step_y, step_x))
            downsample = handle.level_downsamples[level]
            pictures.append(slide_render.resample(handle, level, origin_y / downsample,
                                                  origin_x / downsample, step_y / downsample,
                                                  step_x / downsample, side, side,
                                                  np.empty((side, side, 3), dtype=np.uint8)))
        except openslide.OpenSlideError as error:
            raise SlideError("slide %s cannot be read: %s" % (plan["slide"], error)) from None
        finally:
            handle.close()
    # Read once by the overlay program and removed: stored, not deflated.
    write_png(reference_out, pictures[0], compress_level=0)
    write_png(moving_out, pictures[1], compress_level=0)
    return {"top": top, "left": left, "side": side}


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


# A turned region is resampled in bands of rows, each from one read of the moving slide: a band
# of a third of the square, turned by any angle, has a bounding box of at most (1 + 1/3)^2 / 2,
# under 0.9, of the square's area (the most at 45 degrees), so that no read is larger than an
# unturned region's but for a margin of two cells a side. The band's pixels are then
# interpolated TURNED_ROWS rows at a time, so that the interpolation's buffers stay a few MiB.
TURNED_BANDS = 3
TURNED_ROWS = 128


def render_turned(handle, reference, moving, choice, row_shift, col_shift, top, left, side):
    """The moving slide under the reference's level-0 square [top, top + side) x [left, left +
    side), turned: side x side uint8 RGB whose pixel (r, c) is the moving slide at the point that
    the rigid transform (rigid_affine) carries onto the centre of reference level-0 pixel
    (top + r, left + c), white where that point is off the slide.

    Per band of rows, the band's corners carried back give its bounding box on the moving slide;
    it is read at the level that matches the reference's level-0 pixel size (as an unturned
    region is) and area-averaged into 8-bit cells of one reference level-0 pixel, aligned on
    multiples of that pixel on the moving slide (so at the same pixel size the cells are the
    slide's own pixels), and each output pixel interpolates bilinearly between the four cell
    centres around its point. Memory: the cells of one band (under 0.9 of the square, see
    TURNED_BANDS) and the read they are averaged from, as for an unturned region, plus the
    interpolation's buffers of TURNED_ROWS rows."""
    import numpy as np

    from halvo_workflow.slides import render as slide_render

    matrix, offset = rigid_affine(choice, reference, moving, row_shift, col_shift)
    inverse = np.linalg.inv(np.array(matrix, dtype=np.float64))
    # One reference level-0 pixel, in the moving slide's level-0 pixels.
    step_y = moving["downsample_y"] / reference["downsample_y"]
    step_x = moving["downsample_x"] / reference["downsample_x"]
    level = _finest_level_for(handle, min(step_y, step_x))
    downsample = handle.level_downsamples[level]

    def cells_at(rows, cols):
        """Reference level-0 points (row, col) carried back, in cells: cell (i, j) covers the
        moving slide's [i step_y, (i + 1) step_y) x [j step_x, (j + 1) step_x), its centre at
        (i + 0.5, j + 0.5)."""
        rows, cols = rows - offset[0], cols - offset[1]
        return ((inverse[0, 0] * rows + inverse[0, 1] * cols) / step_y - 0.5,
                (inverse[1, 0] * rows + inverse[1, 1] * cols) / step_x - 0.5)

    out = np.empty((side, side, 3), dtype=np.uint8)
    cols = left + np.arange(side, dtype=np.float64) + 0.5
    band = -(-side // TURNED_BANDS)
    for first in range(0, side, band):
        count = min(band, side - first)
        # The map is affine: the band's outermost pixel centres bound all of its points.
        corner_y, corner_x = cells_at(
            top + first + 0.5 + np.array([0.0, 0.0, count - 1, count - 1]),
            cols[[0, -1, 0, -1]])
        first_y, first_x = math.floor(corner_y.min()), math.floor(corner_x.min())
        cells_y = math.floor(corner_y.max()) + 2 - first_y
        cells_x = math.floor(corner_x.max()) + 2 - first_x
        cells = slide_render.resample(handle, level, first_y * step_y / downsample,
                                      first_x * step_x / downsample, step_y / downsample,
                                      step_x / downsample, cells_y, cells_x,
                                      np.empty((cells_y, cells_x, 3), dtype=np.uint8))
        for part in range(first, first + count, TURNED_ROWS):
            rows = top + part + np.arange(min(TURNED_ROWS, first + count - part)) + 0.5
            cell_y, cell_x = cells_at(rows[:, None], cols[None, :])
            cell_y -= first_y
            cell_x -= first_x
            y0 = np.clip(np.floor(cell_y).astype(np.intp), 0, cells_y - 2)
            x0 = np.clip(np.floor(cell_x).astype(np.intp), 0, cells_x - 2)
            weight_y = np.clip(cell_y - y0, 0, 1).astype(np.float32)[:, :, None]
            weight_x = np.clip(cell_x - x0, 0, 1).astype(np.float32)[:, :, None]
            upper = cells[y0, x0] * (1 - weight_x) + cells[y0, x0 + 1] * weight_x
            lower = cells[y0 + 1, x0] * (1 - weight_x) + cells[y0 + 1, x0 + 1] * weight_x
            out[part:part + len(rows)] = slide_render.to_bytes(upper * (1 - weight_y)
                                                               + lower * weight_y)
    return out


# The files of a slide study, under RESULTS/slide_study: the rendering of slide NAME of
# fix_slides/ (ihc_slides/) is fix_data/NAME.png (ihc_data/NAME.png), its geometry
# levels/fix_data/NAME.json (levels/ihc_data/NAME.json).

def rendering(slide_study, path):
    """The rendered image behind a path of the run (`ihc_data/NAME.png`)."""
    return os.path.join(slide_study, path)


def sidecar(slide_study, path):
    """The geometry of the rendering behind a path of the run."""
    return os.path.join(slide_study, "levels", path[: -len(".png")] + ".json")


def draw_regions(lines, out_dir, overlay, study, slide_study, slide_paths, region_side,
                 turned=None):
    """Per overlay line of an output aligned from a slide onto a slide (both paths in
    `slide_paths`): the overlay `<stem>_region.png` of a region of both slides at full
    resolution, read under the output's level-0 translation, or under its level-0 rigid
    transform when the entry went into the run turned; the line gains its name ("region",
    relative to `out_dir`). `turned` is {study path of an entry: its kept turn} (turns.by_entry;
    None or {} without a search); the lines name the study's entries."""
    import subprocess
    import tempfile

    for line in lines:
        if line.get("output") is None:
            continue  # an entry without an output: nothing was translated
        if line["reference"] not in slide_paths or line["entry"] not in slide_paths:
            continue
        reference_plan = read_json(sidecar(slide_study, line["reference"]))
        moving_plan = read_json(sidecar(slide_study, line["entry"]))
        region = line["output"][: -len("_new.png")] + "_region.png"
        with tempfile.TemporaryDirectory(dir=out_dir) as scratch:
            pictures = (os.path.join(scratch, "reference.png"), os.path.join(scratch, "moving.png"))
            render_region(study, reference_plan, moving_plan, line["row_shift"],
                          line["col_shift"], rendering(slide_study, line["reference"]),
                          region_side, *pictures, choice=(turned or {}).get(line["entry"]))
            subprocess.run([overlay, *pictures, os.path.join(out_dir, region), "--longest-side",
                            str(region_side)], check=True)
        line["region"] = region


def row_cells(row, slide_study, slide_paths):
    """The slide columns of one row of offsets.tsv (reference, entry, step, x1, x0, score,
    row_shift, col_shift, ...), filled where the row has a translation and both its reference and
    its entry are renderings of slides."""
    values = None
    if row[6] != "" and row[0] in slide_paths and row[1] in slide_paths:
        values = level0_translation(read_json(sidecar(slide_study, row[0])),
                                    read_json(sidecar(slide_study, row[1])), row[6], row[7])
    return slide_cells(values)


def plan_job(job):
    """The rule slide_plan: every slide's header read, one common pixel size chosen."""
    descriptions = [describe_slide(job.params.study, slide) for slide in job.params.slides]
    plans = plan_study(descriptions, job.params.longest_side)
    notes = plan_notes(plans)
    # Said as the plan is made, not only in the plan: a guessed pixel size changes what the
    # shifts mean.
    for note in notes:
        print("halvo workflow: warning: %s" % note, file=sys.stderr)
    write_json(job.output[0], {"slide_longest_side": job.params.longest_side, "slides": plans})
    with open(job.log[0], "w") as log:
        log.write("".join("%s: %d x %d, %s\n" % (plan["slide"], plan["width"], plan["height"],
                                                  _size_text(plan)) for plan in plans))
        log.write("".join("warning: %s\n" % note for note in notes))


def _size_text(plan):
    """A plan's level-0 pixel size and its basis, for the plan log."""
    if plan["pixel_size_um"] is None:
        return "pixel size unknown (%s)" % plan["pixel_size_basis"]
    return "level-0 pixel %g x %g um (%s)" % (plan["pixel_size_um"] / plan["downsample_x"],
                                              plan["pixel_size_um"] / plan["downsample_y"],
                                              plan["pixel_size_basis"])


def image_job(job):
    """The rule slide_image: one slide rendered as its plan says."""
    plan = next(entry for entry in read_json(job.input.plan)["slides"]
                if entry["slide"] == job.params.slide)
    render_slide(job.params.study, plan, job.output.image, job.output.sidecar, job.threads)
    with open(job.log[0], "w") as log:
        log.write("%s: level %d, %d x %d\n" % (plan["slide"], plan["level"], plan["width"],
                                               plan["height"]))
