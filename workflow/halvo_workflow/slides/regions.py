"""The region overlays of a slide study: for each output aligned from a slide onto a slide, a
square of both slides at full resolution around the reference's tissue, the moving slide read under
the output's level-0 translation (or its turn's rigid transform), drawn by the overlay program as
`<stem>_region.png` (draw_regions, run by the shard job)."""

import math
import os

from halvo_workflow import programs
from halvo_workflow.slides import geometry, opening, outputs, render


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


def region_square(reference, reference_image, side):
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

    top, left, side = region_square(reference, reference_image, side)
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
        with opening.open_slide(os.path.join(study, plan["slide"]), plan["slide"]) as handle:
            if plan is moving and turned:
                pictures.append(render_turned(handle, reference, moving, choice, row_shift,
                                              col_shift, top, left, side))
                continue
            level = render.finest_level(handle.level_downsamples, min(step_y, step_x))
            downsample = handle.level_downsamples[level]
            pictures.append(render.resample(handle, level, origin_y / downsample,
                                            origin_x / downsample, step_y / downsample,
                                            step_x / downsample, side, side,
                                            np.empty((side, side, 3), dtype=np.uint8)))
    # Read once by the overlay program and removed: stored, not deflated.
    outputs.write_png(reference_out, pictures[0], compress_level=0)
    outputs.write_png(moving_out, pictures[1], compress_level=0)
    return {"top": top, "left": left, "side": side}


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
    the rigid transform (geometry.rigid_affine) carries onto the centre of reference level-0 pixel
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

    matrix, offset = geometry.rigid_affine(choice, reference, moving, row_shift, col_shift)
    inverse = np.linalg.inv(np.array(matrix, dtype=np.float64))
    # One reference level-0 pixel, in the moving slide's level-0 pixels.
    step_y = moving["downsample_y"] / reference["downsample_y"]
    step_x = moving["downsample_x"] / reference["downsample_x"]
    level = render.finest_level(handle.level_downsamples, min(step_y, step_x))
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
        cells = render.resample(handle, level, first_y * step_y / downsample,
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
            out[part:part + len(rows)] = render.to_bytes(upper * (1 - weight_y)
                                                         + lower * weight_y)
    return out


def draw_regions(lines, out_dir, overlay, study, slide_study, slide_paths, region_side,
                 turned=None):
    """Per overlay line of an output aligned from a slide onto a slide (both paths in
    `slide_paths`): the overlay `<stem>_region.png` of a region of both slides at full
    resolution, read under the output's level-0 translation, or under its level-0 rigid
    transform when the entry went into the run turned; the line gains its name ("region",
    relative to `out_dir`). `turned` is {study path of an entry: its kept turn} (turns.by_entry;
    None or {} without a search); the lines name the study's entries."""
    import tempfile

    for line in lines:
        if line.get("output") is None:
            continue  # an entry without an output: nothing was translated
        if line["reference"] not in slide_paths or line["entry"] not in slide_paths:
            continue
        reference_plan = outputs.read_json(outputs.sidecar(slide_study, line["reference"]))
        moving_plan = outputs.read_json(outputs.sidecar(slide_study, line["entry"]))
        region = line["stem"] + "_region.png"
        with tempfile.TemporaryDirectory(dir=out_dir) as scratch:
            pictures = (os.path.join(scratch, "reference.png"), os.path.join(scratch, "moving.png"))
            render_region(study, reference_plan, moving_plan, line["row_shift"],
                          line["col_shift"], outputs.rendering(slide_study, line["reference"]),
                          region_side, *pictures, choice=(turned or {}).get(line["entry"]))
            programs.run([overlay, *pictures, os.path.join(out_dir, region), "--longest-side",
                          str(region_side)], check=True)
        line["region"] = region
