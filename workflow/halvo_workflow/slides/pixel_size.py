"""A slide's level-0 pixel size in microns, and where it comes from (its basis): stated by the
scanner (OpenSlide's `openslide.mpp-x` and `openslide.mpp-y`, which a DICOM slide's handle fills
from its PixelSpacing), else a TIFF's resolution tags, else none.
"""

import math

from halvo_workflow.slides import tiff

# The bases of a slide's level-0 pixel size, as the plans, offsets.tsv and index.html name them.
STATED = "stated by the scanner"  # OpenSlide's openslide.mpp-x and openslide.mpp-y
TIFF_TAGS = "TIFF resolution tags"  # XResolution, YResolution and ResolutionUnit of level 0
ASSUMED = "assumed: as %s"  # none read: the pixel size of the named slide whose size is read
LEVEL_BOUND = "level bound"  # no slide of the study has a size read: one factor for all

# Microns in a unit of length: every conversion of a slide's lengths to microns takes it from here.
MICRONS = {"mm": 1000.0, "cm": 10000.0, "inch": 25400.0}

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
RESOLUTION_UNIT_UM = {2: MICRONS["inch"], 3: MICRONS["cm"]}


def microns(length, unit):
    """`length` in `unit` (a key of MICRONS), in microns."""
    return length * MICRONS[unit]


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

    def from_tags(pages):
        for _, page in pages:
            tags = page.tags
            if "XResolution" not in tags or "YResolution" not in tags:
                return None
            unit = tags["ResolutionUnit"].value if "ResolutionUnit" in tags else 2
            return pixel_size_from_tags(tags["XResolution"].value, tags["YResolution"].value,
                                        unit)
        return None

    return tiff.pages_of_size(path, (width, height), from_tags)


def _stated_mpp(properties, key):
    try:
        value = float(properties[key])
    except (KeyError, ValueError):
        return None
    return value if value > 0 and math.isfinite(value) else None


def level0_pixel_size(properties, path, width, height):
    """(mpp_x, mpp_y, basis) of a slide whose handle has `properties` and whose level 0 is
    `width` x `height` pixels: the sizes the scanner states (STATED), else those of the TIFF's
    resolution tags (TIFF_TAGS), else (None, None, None)."""
    mpp_x = _stated_mpp(properties, "openslide.mpp-x")
    mpp_y = _stated_mpp(properties, "openslide.mpp-y")
    if mpp_x and mpp_y:
        return mpp_x, mpp_y, STATED
    mpp_x, mpp_y = tiff_pixel_size(path, width, height) or (None, None)
    return mpp_x, mpp_y, TIFF_TAGS if mpp_x else None
