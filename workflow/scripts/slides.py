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

    Every entry of fix_slides/ and ihc_slides/ that is not a folder and whose name does not start
    with a dot is a slide (an MRXS slide's folder of data files sits beside it, a file manager's
    dot-files too); names are in byte order. The image rendered from slide NAME is NAME.png.
    """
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
            if name.startswith(".") or os.path.isdir(os.path.join(folder, name)):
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


def describe_slide(study, slide):
    """What planning needs from a slide's header: level-0 size, stated microns per pixel, levels."""
    handle = _open(os.path.join(study, slide), slide)
    try:
        width, height = handle.dimensions
        return {
            "slide": slide,
            "level0_width": width,
            "level0_height": height,
            "mpp_x": _stated_mpp(handle.properties, "openslide.mpp-x"),
            "mpp_y": _stated_mpp(handle.properties, "openslide.mpp-y"),
            "level_downsamples": list(handle.level_downsamples),
        }
    finally:
        handle.close()


def plan_study(descriptions, side):
    """Brings every slide to one common pixel size whose largest rendering is `side` pixels long.

    When every slide states its microns per pixel (x and y), the common pixel size is physical:
    the largest physical extent over `side`, so slides scanned at different resolutions render at
    the same microns per pixel. When any slide states none, every slide is taken to have the same
    level-0 pixel size and the common factor is the longest level-0 side over `side`. No slide is
    enlarged: the factor is at least 1 on each axis of each slide.

    Returns one plan per description (same order) with the level to read and the exact factors.
    """
    stated = bool(descriptions) and all(d["mpp_x"] and d["mpp_y"] for d in descriptions)
    pixel_size = None
    if stated:
        extent = max(max(d["level0_width"] * d["mpp_x"], d["level0_height"] * d["mpp_y"])
                     for d in descriptions)
        coarsest = max(max(d["mpp_x"], d["mpp_y"]) for d in descriptions)
        pixel_size = max(extent / side, coarsest)
    else:
        longest = max((max(d["level0_width"], d["level0_height"]) for d in descriptions),
                      default=1)
        common = max(1.0, longest / side)
    plans = []
    for d in descriptions:
        if stated:
            factor_x = pixel_size / d["mpp_x"]
            factor_y = pixel_size / d["mpp_y"]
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
            "mpp_x": d["mpp_x"],
            "mpp_y": d["mpp_y"],
            "basis": "stated resolution" if stated else "level bound",
            "pixel_size_um": pixel_size,
            "level": level,
            "level_downsample": d["level_downsamples"][level],
            "downsample_x": factor_x,
            "downsample_y": factor_y,
            "width": width,
            "height": height,
        })
    return plans


def area_average(values, axis, start, step, count):
    """`count` samples along `axis` (0 or 1): sample k is the mean of `values` over the interval
    [start + k * step, start + (k + 1) * step) of that axis, partial pixels weighted by the part
    they cover (slide_render.average_axis)."""
    import slide_render

    return slide_render.average_axis(values, axis, start, step, count)


def read_on_white(handle, level, downsample, row, col, rows, cols):
    """Level pixels [row, row + rows) x [col, col + cols) composited on white (transparent
    pixels, and pixels outside the slide, are white); `downsample`, the level's, is taken from
    the handle."""
    import slide_render

    return slide_render.read_on_white(handle, level, row, col, rows, cols)


def resample(handle, level, origin_y, origin_x, step_y, step_x, rows, cols, out=None):
    """rows x cols pixels whose pixel (r, c) averages the level's area [origin_y + r * step_y,
    origin_y + (r + 1) * step_y) x [origin_x + c * step_x, ...), in level pixels, on white
    (float32, or rounded into `out` when it is given as uint8)."""
    import slide_render

    return slide_render.resample(handle, level, origin_y, origin_x, step_y, step_x, rows, cols,
                                 out)


def to_bytes(values):
    import slide_render

    return slide_render.to_bytes(values)


def write_png(path, rgb, compress_level=1):
    """An 8-bit RGB PNG, complete under its name at once (the tool never reads half of one)."""
    import io

    from PIL import Image

    import files

    encoded = io.BytesIO()
    Image.fromarray(rgb, "RGB").save(encoded, format="PNG", compress_level=compress_level)
    files.write_atomically(path, encoded.getvalue())


def write_json(path, value):
    import files

    files.write_atomically(path, json.dumps(value, indent=1, sort_keys=True) + "\n")


def read_json(path):
    with open(path) as source:
        return json.load(source)


def render_slide(study, plan, image_path, sidecar_path, workers=1):
    """Renders one slide as its plan says: the PNG the tool aligns, then its sidecar; the bands
    of the slide are read and averaged on `workers` threads."""
    import openslide

    import slide_render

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


def _number(value):
    """A figure for the offsets table: at most three decimals, no trailing zeros."""
    text = "%.3f" % value
    text = text.rstrip("0").rstrip(".")
    return "0" if text in ("-0", "") else text


SLIDE_COLUMNS = ("reference_slide", "slide", "level0_row_shift", "level0_col_shift",
                 "level0_error", "um_row_shift", "um_col_shift")


def level0_translation(reference, moving, row_shift, col_shift):
    """The translation of the rendered images carried to the moving slide's level-0 pixels.

    Rendered moving pixel (r, c) lies over rendered reference pixel (r + row_shift,
    c + col_shift); in continuous level-0 coordinates (from each slide's top-left corner) the
    moving slide's point (y, x) therefore lies over the reference slide's point
    ((y + level0_row_shift) * k_y, (x + level0_col_shift) * k_x) with k = reference
    downsample / moving downsample, which is 1 when both slides have the same level-0 pixel
    size (then moving level-0 pixel (r, c) lies over reference level-0 pixel
    (r + level0_row_shift, c + level0_col_shift)). One rendered pixel, the resolution of the
    search, is the error bound.
    """
    values = {
        "reference_slide": reference["slide"],
        "slide": moving["slide"],
        "level0_row_shift": row_shift * moving["downsample_y"],
        "level0_col_shift": col_shift * moving["downsample_x"],
        "level0_error": max(moving["downsample_x"], moving["downsample_y"]),
        "um_row_shift": None,
        "um_col_shift": None,
    }
    if moving["pixel_size_um"] is not None and reference["pixel_size_um"] is not None:
        values["um_row_shift"] = row_shift * moving["pixel_size_um"]
        values["um_col_shift"] = col_shift * moving["pixel_size_um"]
    return values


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
            cells.append(_number(value))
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


def render_region(study, reference, moving, row_shift, col_shift, reference_image, side,
                  reference_out, moving_out):
    """A `side`-pixel square of the reference slide at level 0 around its tissue centre, and the
    same area of the moving slide under the level-0 translation, as two PNGs of equal size.

    The moving slide is read at the level that matches the reference's level-0 pixel size (the
    slides' stated resolutions may differ) and area-averaged onto the reference's pixels; where
    the translated square leaves the moving slide, it is white.
    """
    import numpy as np
    from PIL import Image

    import openslide

    with Image.open(reference_image) as picture:
        centre_row, centre_col = tissue_centre(np.asarray(picture.convert("RGB")))
    side = max(1, min(side, reference["level0_width"], reference["level0_height"]))
    centre_y = centre_row * reference["downsample_y"]
    centre_x = centre_col * reference["downsample_x"]
    top = int(min(max(0, round(centre_y - side / 2)), reference["level0_height"] - side))
    left = int(min(max(0, round(centre_x - side / 2)), reference["level0_width"] - side))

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
            level = _finest_level_for(handle, min(step_y, step_x))
            downsample = handle.level_downsamples[level]
            pictures.append(resample(handle, level, origin_y / downsample,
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



# The files of a slide study, under RESULTS/slide_study: the rendering of slide NAME of
# fix_slides/ (ihc_slides/) is fix_data/NAME.png (ihc_data/NAME.png), its geometry
# levels/fix_data/NAME.json (levels/ihc_data/NAME.json).

def rendering(slide_study, path):
    """The rendered image behind a path of the run (`ihc_data/NAME.png`)."""
    return os.path.join(slide_study, path)


def sidecar(slide_study, path):
    """The geometry of the rendering behind a path of the run."""
    return os.path.join(slide_study, "levels", path[: -len(".png")] + ".json")


def draw_regions(lines, out_dir, overlay, study, slide_study, slide_paths, region_side):
    """Per overlay line of an output aligned from a slide onto a slide (both paths in
    `slide_paths`): the overlay `<stem>_region.png` of a region of both slides at full
    resolution, read under the output's level-0 translation; the line gains its name
    ("region", relative to `out_dir`)."""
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
                          region_side, *pictures)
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
    write_json(job.output[0], {"slide_longest_side": job.params.longest_side, "slides": plans})
    with open(job.log[0], "w") as log:
        log.write("".join("%s: %d x %d\n" % (plan["slide"], plan["width"], plan["height"])
                          for plan in plans))


def image_job(job):
    """The rule slide_image: one slide rendered as its plan says."""
    plan = next(entry for entry in read_json(job.input.plan)["slides"]
                if entry["slide"] == job.params.slide)
    render_slide(job.params.study, plan, job.output.image, job.output.sidecar, job.threads)
    with open(job.log[0], "w") as log:
        log.write("%s: level %d, %d x %d\n" % (plan["slide"], plan["level"], plan["width"],
                                               plan["height"]))


def _main(rule_job, rule):
    import sys

    try:
        {"slide_plan": plan_job, "slide_image": image_job}[rule](rule_job)
    except SlideError as error:
        print("halvo workflow: %s" % error, file=sys.stderr)
        sys.exit(1)


if "snakemake" in globals():
    _main(snakemake, snakemake.rule)  # noqa: F821
elif __name__ == "__main__":
    import job

    # The rule slide_image, with the job on standard input (rules/common.smk, run_script): a
    # plain Python start rather than a script job's import of Snakemake.
    _main(job.read(), "slide_image")
