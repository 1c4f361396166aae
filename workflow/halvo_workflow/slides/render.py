"""Rendering a slide: exact area averages of a pyramid level, read in bands, on white.

Works with any slide handle that has OpenSlide's interface (`dimensions`, `level_downsamples`,
`level_dimensions`, `read_region`, `properties`): `read_region((x, y), level, (width, height))`
gives an RGBA picture whose origin is in level-0 pixels and whose size is in level pixels, with
straight (not premultiplied) alpha, transparent where nothing was scanned.

Rendered pixel (r, c) is the mean of the level's area [origin_y + r * step_y, origin_y + (r + 1) *
step_y) x [origin_x + c * step_x, ...), every level pixel weighted by the part of that area it
covers, each level pixel first composited on white. The average is separable: for each output
row, the level rows it covers are weighted into one row (at most ceil(step_y) + 1 of them), then
that row's columns (at most ceil(step_x) + 1 per output pixel). The float32 sums are within 1e-3
of the exact value for an 8-bit result (the tests compare every byte with a float64 computation
of the definition: within 0.5 + 1e-3, that is the correctly rounded value except where the exact
value lies within 1e-3 of a rounding boundary).

Bands are independent, so with `workers` > 1 they are read and averaged on that many threads
(OpenSlide's reads and numpy's loops release the interpreter lock). Memory: the rendering, plus
per worker one band of the level (BAND_PIXELS level pixels as RGBA, as read and composited) and a
few buffers of one row. A generic TIFF's level is instead decoded by libvips in a process of its
own and streamed through a pipe, one band at a time (`render_tiff_page`).

render_slide renders a slide as its plan says (the rule slide_image, image_job).
"""

import concurrent.futures
import math
import os

from halvo_workflow import programs
from halvo_workflow.slides import opening, outputs, tiff
from halvo_workflow.slides.errors import SlideError

# Level pixels read from a slide at once (bounds the memory of a rendering per worker): a band
# of 1 Mpixel renders as fast as one of 4 (measured on 40,000 x 30,000 slides at factor 10), and
# a rendering's process peaks at 121 MiB against 154.
BAND_PIXELS = 1024 * 1024
# Tolerance for comparing positions computed in floating point.
EPSILON = 1e-9


def finest_level(downsamples, step):
    """The level to read for rendered pixels of `step` level-0 pixels: the coarsest level whose
    pixels are no larger (`downsamples`: each level's; level 0 when `step` is below 1). The
    pyramid level itself when its downsample is the step, otherwise the nearest level with more
    pixels, averaged down."""
    return max(index for index, downsample in enumerate(downsamples)
               if downsample <= step * (1 + EPSILON) or index == 0)


def _taps(start, step, count, size):
    """For sample k, the interval [start + k * step, start + (k + 1) * step) of an axis of `size`
    pixels: the first pixel it touches and the weight of that pixel and the next ones (the part
    of each pixel the interval covers, over `step`), as (first[count], weights[taps][count])."""
    import numpy as np

    low = start + np.arange(count, dtype=np.float64) * step
    high = low + step
    first = np.floor(low).astype(np.int64)
    weights = []
    for offset in range(int(math.ceil(step)) + 1):
        index = first + offset
        weight = np.minimum(high, index + 1) - np.maximum(low, index)
        weight[(weight <= 0) | (index < 0) | (index >= size)] = 0
        if not weight.any():
            break
        weights.append(weight / step)
    return first, weights


def read_on_white(handle, level, row, col, rows, cols):
    """Level pixels [row, row + rows) x [col, col + cols) as RGB composited on white: uint8 when
    every pixel is opaque, float32 otherwise (transparent pixels and pixels outside the slide are
    white)."""
    import numpy as np

    downsample = handle.level_downsamples[level]
    location = (int(round(col * downsample)), int(round(row * downsample)))
    rgba = np.asarray(handle.read_region(location, level, (cols, rows)))
    alpha = rgba[:, :, 3]
    if alpha.min() == 255:
        return rgba[:, :, :3]
    # 255 - a * (255 - value), a = alpha / 255: the pixel over white.
    weight = alpha.astype(np.float32) * np.float32(1 / 255)
    out = np.subtract(255, rgba[:, :, :3], dtype=np.float32)
    out *= weight[:, :, None]
    np.subtract(np.float32(255), out, out=out)
    return out


def average_block(values, origin_y, origin_x, step_y, step_x, out):
    """Fills `out` (rows x cols x channels, float32, or uint8 to be rounded) with the area
    averages of `values` (level pixels, uint8 or float32): out pixel (r, c) is the mean over
    [origin_y + r * step_y, ...) x [origin_x + c * step_x, ...) of `values`.

    One output row at a time: the level rows it covers are weighted into one row, whose columns
    are then gathered and weighted. Every buffer is one row long, reused, so nothing of the size
    of a band is written twice (on this machine the first touch of fresh memory costs 3 ms a MiB,
    more than the arithmetic)."""
    import numpy as np

    rows, cols = out.shape[:2]
    if step_y == step_x == 1 and float(origin_y).is_integer() and float(origin_x).is_integer():
        # Whole pixels one to one (a region read at full resolution): the pixels themselves.
        part = values[int(origin_y):int(origin_y) + rows, int(origin_x):int(origin_x) + cols]
        if out.dtype == np.uint8 and part.dtype != np.uint8:
            part = np.clip(np.rint(part), 0, 255)
        out[...] = part
        return out
    first_y, weights_y = _taps(origin_y, step_y, rows, values.shape[0])
    first_x, weights_x = _taps(origin_x, step_x, cols, values.shape[1])
    table_y = np.array(weights_y, dtype=np.float32)
    gathers = [np.minimum(first_x + offset, values.shape[1] - 1)
               for offset in range(len(weights_x))]
    tail = (1,) * (values.ndim - 2)
    factors_x = [weight.astype(np.float32).reshape((cols,) + tail) for weight in weights_x]
    line = np.empty(values.shape[1:], dtype=np.float32)
    line_part = np.empty_like(line)
    row = np.empty((cols,) + values.shape[2:], dtype=np.float32)
    row_part = np.empty_like(row)
    rounding = out.dtype == np.uint8
    for k, first in enumerate(np.minimum(first_y, values.shape[0] - 1).tolist()):
        np.multiply(values[first], table_y[0, k], out=line, dtype=np.float32)
        for offset in range(1, len(weights_y)):
            if table_y[offset, k]:
                np.multiply(values[first + offset], table_y[offset, k], out=line_part,
                            dtype=np.float32)
                line += line_part
        np.take(line, gathers[0], axis=0, out=row)
        row *= factors_x[0]
        for gather, factor in zip(gathers[1:], factors_x[1:]):
            np.take(line, gather, axis=0, out=row_part)
            row_part *= factor
            row += row_part
        if rounding:
            # The weights sum to 1, so only float32 error can leave 0..255; ufuncs, since
            # np.clip costs more than the arithmetic on one row.
            np.rint(row, out=row)
            np.minimum(row, 255, out=row)
            np.maximum(row, 0, out=row)
        out[k] = row
    return out


def resample(handle, level, origin_y, origin_x, step_y, step_x, rows, cols, out=None):
    """rows x cols RGB pixels whose pixel (r, c) averages the level's area
    [origin_y + r * step_y, origin_y + (r + 1) * step_y) x [origin_x + c * step_x, ...), in level
    pixels, on white: float32, or rounded into `out` when it is given as uint8."""
    import numpy as np

    top, left = math.floor(origin_y), math.floor(origin_x)
    bottom = max(top + 1, math.ceil(origin_y + rows * step_y - EPSILON))
    right = max(left + 1, math.ceil(origin_x + cols * step_x - EPSILON))
    block = read_on_white(handle, level, top, left, bottom - top, right - left)
    if out is None:
        out = np.empty((rows, cols, 3), dtype=np.float32)
    return average_block(block, origin_y - top, origin_x - left, step_y, step_x, out)


def to_bytes(values):
    """Rounded to the nearest 8-bit value (halves to even), clipped to 0..255."""
    import numpy as np

    return np.clip(np.rint(values), 0, 255).astype(np.uint8)


def tiff_page(handle, path, level):
    """The page of the TIFF file at `path` that holds `level` of an OpenSlide handle of a generic
    tiled TIFF, when libvips decodes it as OpenSlide does (both through libtiff and libjpeg): a
    tiled, chunky, 8-bit RGB or YCbCr page of the level's size, uncompressed or in JPEG, LZW or
    Deflate, and the only page of that size. None otherwise, and for any other handle."""
    if path is None or handle.properties.get("openslide.vendor") != "generic-tiff":
        return None

    def only_page(pages):
        pages = list(pages)
        if len(pages) != 1:
            return None
        index, page = pages[0]
        if (page.is_tiled and page.samplesperpixel == 3 and page.bitspersample == 8
                and int(page.planarconfig) == 1 and int(page.photometric) in (2, 6)
                and int(page.compression) in (1, 5, 7, 8, 32946)):
            return index
        return None

    try:
        return tiff.pages_of_size(path, handle.level_dimensions[level], only_page)
    except Exception:  # any file tifffile cannot read (or no tifffile): OpenSlide's own reads then
        return None


def render_tiff_page(path, page, level_size, step_y, step_x, width, height, workers=1):
    """The rendering of `render` from one TIFF page that libvips decodes and streams as raw RGB
    rows (`vips rawsave_fd`, on `workers` threads), read band by band from the pipe, so that
    neither the level nor a file of it is ever whole. None when libvips fails (the caller reads
    through OpenSlide instead)."""
    import subprocess

    import numpy as np

    level_width, level_height = level_size
    right = max(1, math.ceil(width * step_x - EPSILON))
    rgb = np.empty((height, width, 3), dtype=np.uint8)
    band = max(1, int(BAND_PIXELS / max(1.0, width * step_x * step_y)))
    environment = dict(os.environ, VIPS_CONCURRENCY=str(max(1, workers)))
    try:
        process = programs.start(["vips", "rawsave_fd", "%s[page=%d]" % (path, page), "1"],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                 env=environment)
    except OSError:  # no vips command (libvips-tools is only recommended): OpenSlide's reads
        return None
    # Level rows [window_top, window_top + len(window)) as read so far; white beyond the page.
    window = np.empty((0, max(right, level_width), 3), dtype=np.uint8)
    window_top = 0
    try:
        for first in range(0, height, band):
            rows = min(band, height - first)
            top = math.floor(first * step_y)
            bottom = max(top + 1, math.ceil((first + rows) * step_y - EPSILON))
            kept = window[top - window_top:]
            grown = np.full((bottom - top,) + window.shape[1:], 255, dtype=np.uint8)
            grown[:len(kept)] = kept
            readable = min(bottom, level_height) - (top + len(kept))
            if readable > 0:
                fresh = np.empty((readable, level_width, 3), dtype=np.uint8)
                if process.stdout.readinto(memoryview(fresh).cast("B")) != fresh.nbytes:
                    return None
                grown[len(kept):len(kept) + readable, :level_width] = fresh
            window, window_top = grown, top
            average_block(window, first * step_y - top, 0.0, step_y, step_x,
                          rgb[first:first + rows])
    finally:
        process.stdout.close()
        status = process.wait()
    return rgb if status == 0 else None


def render(handle, level, step_y, step_x, width, height, workers=1, path=None):
    """The height x width x 3 uint8 rendering of a level whose rendered pixel (r, c) averages
    the level's area [r * step_y, (r + 1) * step_y) x [c * step_x, (c + 1) * step_x), on white;
    read in bands of rows, on `workers` threads. For an OpenSlide handle of a generic TIFF whose
    file is at `path`, libvips decodes the level's page instead (`tiff_page`): the same pixels
    at a quarter of the CPU time."""
    import numpy as np

    page = tiff_page(handle, path, level)
    if page is not None:
        rgb = render_tiff_page(path, page, handle.level_dimensions[level], step_y, step_x,
                               width, height, workers)
        if rgb is not None:
            return rgb
    rgb = np.empty((height, width, 3), dtype=np.uint8)
    band = max(1, int(BAND_PIXELS / max(1.0, width * step_x * step_y)))

    def one_band(first):
        rows = min(band, height - first)
        resample(handle, level, first * step_y, 0.0, step_y, step_x, rows, width,
                 out=rgb[first:first + rows])

    firsts = range(0, height, band)
    if workers <= 1 or len(firsts) == 1:
        for first in firsts:
            one_band(first)
        return rgb
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        # Results in order, so that the first failure is the one raised; at most `workers`
        # bands are in flight.
        for done in pool.map(one_band, firsts):
            del done
    return rgb


def render_slide(study, plan, image_path, sidecar_path, workers=1):
    """Renders one slide as its plan says: the PNG the tool aligns, then its sidecar; the bands
    of the slide are read and averaged on `workers` threads."""
    slide = plan["slide"]
    path = os.path.join(study, slide)
    with opening.open_slide(path, slide) as handle:
        if handle.dimensions != (plan["level0_width"], plan["level0_height"]):
            raise SlideError("slide %s changed since the study was planned; run again" % slide)
        level = plan["level"]
        rgb = render(handle, level, plan["downsample_y"] / handle.level_downsamples[level],
                     plan["downsample_x"] / handle.level_downsamples[level], plan["width"],
                     plan["height"], workers, path)
    outputs.write_png(image_path, rgb)
    outputs.write_json(sidecar_path, plan)


def image_job(job):
    """The rule slide_image: one slide rendered as its plan says."""
    plan = next(entry for entry in outputs.read_json(job.input.plan)["slides"]
                if entry["slide"] == job.params.slide)
    render_slide(job.params.study, plan, job.output.image, job.output.sidecar, job.threads)
    with open(job.log[0], "w") as log:
        log.write("%s: level %d, %d x %d\n" % (plan["slide"], plan["level"], plan["width"],
                                               plan["height"]))
