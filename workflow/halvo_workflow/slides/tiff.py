"""A TIFF slide's pages, read with tifffile: the pages of one size, for the resolution tags of its
level 0 (pixel_size) and for the page libvips decodes a level from (render); and what a TIFF file
that OpenSlide does not take as a slide holds (opening): its pages, and whether it is cut short."""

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


# The first bytes of a TIFF file (classic, then BigTIFF) in either byte order.
TIFF_STARTS = {b"II*\0": ("<", False), b"MM\0*": (">", False),
               b"II+\0": ("<", True), b"MM\0+": (">", True)}


def page_offsets(path):
    """The file offsets of a TIFF file's pages (image file directories), walking the chain from
    its header: (offsets, cut) where `cut` tells whether a page, or the pointer to one, lies past
    the end of the file (a copy cut short). None when the file is no TIFF."""
    import struct

    size = os.path.getsize(path)
    with open(path, "rb") as source:
        head = source.read(16)
        if head[:4] not in TIFF_STARTS:
            return None
        order, big = TIFF_STARTS[head[:4]]
        count_format, entry_size, offset_format = ("Q", 20, "Q") if big else ("H", 12, "I")
        if len(head) < (16 if big else 8):
            return [], True
        offset = struct.unpack(order + offset_format, head[8:16] if big else head[4:8])[0]
        offsets, seen = [], set()
        while offset and offset not in seen:
            seen.add(offset)
            count_size = struct.calcsize(count_format)
            if offset + count_size > size:
                return offsets, True
            source.seek(offset)
            count = struct.unpack(order + count_format, source.read(count_size))[0]
            end = offset + count_size + count * entry_size
            if end + struct.calcsize(offset_format) > size:
                return offsets, True
            offsets.append(offset)
            source.seek(end)
            offset = struct.unpack(order + offset_format,
                                   source.read(struct.calcsize(offset_format)))[0]
        return offsets, False


def examine(path):
    """What a TIFF file holds, for saying what a file that is no slide is: {"kind": "an Aperio SVS
    file", "a Hamamatsu NDPI file", "a BigTIFF file" or "a TIFF file", "cut": whether a page, its
    pointer or its image data lies past the end of the file, "pages": [(width, height, tiled)]
    of the pages read}. None when the file is no TIFF."""
    chain = page_offsets(path)
    if chain is None:
        return None
    offsets, cut = chain
    found = {"kind": "a TIFF file", "cut": cut, "pages": []}
    with open(path, "rb") as source:
        found["kind"] = "a BigTIFF file" if source.read(4)[2:] in (b"+\0", b"\0+") else \
            found["kind"]
    if not offsets:
        return found
    import tifffile

    size = os.path.getsize(path)
    try:
        with tifffile.TiffFile(path) as tiff:
            if tiff.is_svs:
                found["kind"] = "an Aperio SVS file"
            elif tiff.is_ndpi:
                found["kind"] = "a Hamamatsu NDPI file"
            # Past a cut, only the pages whose directories lie whole in the file.
            for page in (tiff.pages[index] for index in range(len(offsets))) if cut else \
                    tiff.pages:
                found["pages"].append((page.imagewidth, page.imagelength, page.is_tiled))
                spans = zip(page.dataoffsets or (), page.databytecounts or ())
                if any(offset + count > size for offset, count in spans):
                    found["cut"] = True
    except Exception:  # noqa: BLE001 - a directory tifffile cannot parse: the pages read so far
        pass
    return found
