"""A TIFF slide's pages, read with tifffile: the pages of one size, for the resolution tags of its
level 0 (pixel_size) and for the page libvips decodes a level from (render)."""

import os


def pages_of_size(path, size, examine):
    """examine(pages) with the TIFF file at `path` open, where `pages` yields (index, page) for its
    pages of `size` (width, height), in file order and lazily (examine may stop at the first).
    None when `path` is not a file or tifffile cannot read it or its pages."""
    import tifffile

    if not os.path.isfile(path):
        return None
    size = tuple(size)
    try:
        with tifffile.TiffFile(path) as tiff:
            return examine((index, page) for index, page in enumerate(tiff.pages)
                           if (page.imagewidth, page.imagelength) == size)
    except Exception:  # noqa: BLE001 - a file tifffile cannot parse has no pages to read
        return None
