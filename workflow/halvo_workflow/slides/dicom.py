"""DICOM whole-slide images (VL Whole Slide Microscopy Image Storage), read with pydicom behind the
slide handle's interface (opening.py).

A DICOM slide comes either as a folder holding the `.dcm` files of one series, whose VOLUME images
are the levels of the pyramid (LABEL, OVERVIEW and THUMBNAIL images are passed over), or as one
`.dcm` file, a pyramid of one level. Each level is a matrix of tiles, one frame a tile: all tiles in
row-major order (TILED_FULL), or tiles placed by their position in the total pixel matrix
(TILED_SPARSE), where a tile may be missing. Frames are uncompressed 8-bit samples (Implicit or
Explicit VR Little Endian; RGB, MONOCHROME2 or MONOCHROME1), JPEG baseline (decoded with PIL;
YBR_FULL_422, YBR_FULL, RGB or MONOCHROME2) or JPEG 2000, lossless or not (decoded with PIL's
OpenJPEG; YBR_RCT, YBR_ICT, RGB or MONOCHROME2); other transfer syntaxes are refused by name.

The colour space of a JPEG frame is the one its own stream states, as libjpeg reads it (see
_stream_colour): where the header's PhotometricInterpretation says otherwise (RGB over YCbCr
frames, or YBR over RGB frames, as some converters write them), the frames are decoded as they say
and the slide says so (reading_notes). A JPEG 2000 frame's colour transform (RCT or ICT) is marked
in its codestream and undone by the decoder, so it is RGB or gray as decoded.

Only the header of each file is parsed when a slide is opened, with the file offsets of its frames;
a frame is read and decoded when a region needs it, and a few decoded tiles are kept, so a slide is
never held whole in memory.

pydicom parses each file's header, the Pixel Data element's header, the Basic Offset Table of
encapsulated pixel data and, as each frame is read, that frame's items. What pydicom 2.3 (Debian's)
does not give is where each frame lies without reading the pixel data: its encaps functions that
split encapsulated pixel data into frames (generate_pixel_data, generate_pixel_data_frame) take the
element's whole value as bytes, and its fragment generator reads every fragment. So when a level is
opened, its items' headers are walked here, seeking past every fragment as pydicom's
get_nr_fragments does, and only the offsets are kept (see _items).
"""

import collections
import io
import math
import os
import struct
import warnings

from halvo_workflow.numbers import counted
from halvo_workflow.slides import pixel_size
from halvo_workflow.slides.errors import UnreadableSlide

WHOLE_SLIDE_CLASS = "1.2.840.10008.5.1.4.1.1.77.1.6"
IMPLICIT_LITTLE = "1.2.840.10008.1.2"
EXPLICIT_LITTLE = "1.2.840.10008.1.2.1"
JPEG_BASELINE = "1.2.840.10008.1.2.4.50"
JPEG_2000_LOSSLESS = "1.2.840.10008.1.2.4.90"
JPEG_2000 = "1.2.840.10008.1.2.4.91"
# Transfer syntaxes whose frames are encapsulated, each decoded by PIL as one image.
ENCAPSULATED = (JPEG_BASELINE, JPEG_2000_LOSSLESS, JPEG_2000)
NATIVE_PHOTOMETRIC = ("RGB", "MONOCHROME2", "MONOCHROME1")
JPEG_PHOTOMETRIC = ("YBR_FULL_422", "YBR_FULL", "RGB", "MONOCHROME2")
JPEG_2000_PHOTOMETRIC = ("YBR_RCT", "YBR_ICT", "RGB", "MONOCHROME2")
# What the transfer syntaxes read here are called in a refusal.
READ_SYNTAXES = "uncompressed little endian, JPEG baseline and JPEG 2000 are"
# The first bytes of a frame of each encapsulated syntax: a JPEG start-of-image marker, a JPEG 2000
# codestream's SOC and SIZ markers, or a JP2 file's signature box.
FRAME_STARTS = {JPEG_BASELINE: (b"\xff\xd8",),
                JPEG_2000_LOSSLESS: (b"\xff\x4f\xff\x51", b"\0\0\0\x0cjP  "),
                JPEG_2000: (b"\xff\x4f\xff\x51", b"\0\0\0\x0cjP  ")}
# PIL's name of the format each encapsulated syntax's frames are in.
FRAME_FORMATS = {JPEG_BASELINE: "JPEG", JPEG_2000_LOSSLESS: "JPEG2000", JPEG_2000: "JPEG2000"}
# Image flavours (the third value of ImageType) that are no level of the pyramid.
NOT_LEVELS = ("LABEL", "OVERVIEW", "THUMBNAIL")
# Decoded tiles kept between regions (rendering reads bands whose edges cut through tiles).
CACHE_BYTES = 64 * 1024 * 1024
# Pixels outside the slide and where a sparse tiling has no tile: white, transparent.
EMPTY = (255, 255, 255, 0)

PIXEL_DATA = 0x7FE00010
UNDEFINED_LENGTH = 0xFFFFFFFF


def _is_dcm(name):
    return not name.startswith(".") and name.lower().endswith(".dcm")


def is_dicom_folder(path):
    """Whether `path` is a folder holding .dcm files: a DICOM slide (an MRXS slide's data folder
    holds none)."""
    try:
        names = os.listdir(path)
    except OSError:
        return False
    return any(_is_dcm(os.fsdecode(name)) and os.path.isfile(os.path.join(path, name))
               for name in names)


def is_dicom_slide(path):
    """Whether the slide at `path` is read here: a folder of .dcm files, a file named .dcm, or a
    file with the DICOM preamble's marker."""
    if os.path.isdir(path):
        return is_dicom_folder(path)
    if _is_dcm(os.path.basename(os.fsdecode(path))):
        return True
    try:
        with open(path, "rb") as source:
            return source.read(132)[128:] == b"DICM"
    except OSError:
        return False


class _Failure(Exception):
    """A reason a file or frame cannot be used, turned into an UnreadableSlide by the caller."""


class _Undecodable(_Failure):
    """A frame whose compressed data the decoder refuses."""


def _tag(dataset, keyword, where=""):
    value = dataset.get(keyword)
    if value is None or value == "":
        raise _Failure("%s has no %s" % (where or "the image", keyword))
    return value


def _transfer_syntax(dataset):
    meta = getattr(dataset, "file_meta", None)
    uid = meta.get("TransferSyntaxUID") if meta is not None else None
    if uid is None:
        raise _Failure("it has no transfer syntax (TransferSyntaxUID)")
    return str(uid)


def _syntax_name(uid):
    from pydicom.uid import UID

    name = UID(uid).name
    return "%s (%s)" % (name, uid) if name and name != uid else uid


def _level(path, dataset, offset):
    """The level of one file, every way its header or pixel data can fail a _Failure."""
    try:
        return _Level(path, dataset, offset)
    except (ValueError, TypeError, AttributeError, OverflowError) as error:
        raise _Failure("its header holds a value that cannot be read (%s)" % error) from None
    except OSError as error:
        raise _Failure(error.strerror or str(error)) from None


class _Level:
    """One image of the pyramid: its size, its tiles' places, and where each frame lies in its
    file."""

    def __init__(self, path, dataset, data_offset):
        self.path = path
        self.syntax = _transfer_syntax(dataset)
        if self.syntax not in (IMPLICIT_LITTLE, EXPLICIT_LITTLE) + ENCAPSULATED:
            raise _Failure("transfer syntax %s is not read (%s)"
                           % (_syntax_name(self.syntax), READ_SYNTAXES))
        if self.syntax in (JPEG_2000_LOSSLESS, JPEG_2000) and not _pil_reads_jpeg_2000():
            raise _Failure("transfer syntax %s needs PIL built with OpenJPEG (Debian's "
                           "python3-pil is), and this one is not" % _syntax_name(self.syntax))
        self.width = int(_tag(dataset, "TotalPixelMatrixColumns"))
        self.height = int(_tag(dataset, "TotalPixelMatrixRows"))
        self.tile_width = int(_tag(dataset, "Columns"))
        self.tile_height = int(_tag(dataset, "Rows"))
        if min(self.width, self.height, self.tile_width, self.tile_height) < 1:
            raise _Failure("it has no pixels (%d x %d in tiles of %d x %d)"
                           % (self.width, self.height, self.tile_width, self.tile_height))
        self.samples = int(_tag(dataset, "SamplesPerPixel"))
        self.photometric = str(_tag(dataset, "PhotometricInterpretation")).strip()
        self.planar = int(dataset.get("PlanarConfiguration", 0) or 0)
        bits = int(_tag(dataset, "BitsAllocated"))
        allowed = {JPEG_BASELINE: JPEG_PHOTOMETRIC, JPEG_2000_LOSSLESS: JPEG_2000_PHOTOMETRIC,
                   JPEG_2000: JPEG_2000_PHOTOMETRIC}.get(self.syntax, NATIVE_PHOTOMETRIC)
        if bits != 8 or self.photometric not in allowed or \
                self.samples != (1 if self.photometric.startswith("MONOCHROME") else 3):
            raise _Failure("%d-bit %s with %d samples per pixel is not read (8-bit %s are)"
                           % (bits, self.photometric, self.samples, ", ".join(allowed)))
        self.frame_count = int(dataset.get("NumberOfFrames", 1) or 1)
        self.positions = self._tile_positions(dataset)
        # Tiles on the grid of the tile size (always so for a full tiling): frame by grid cell.
        self.grid = None
        if all(place is None or (place[0] % self.tile_width == 0 and
                                 place[1] % self.tile_height == 0) for place in self.positions):
            self.grid = {(place[0] // self.tile_width, place[1] // self.tile_height): frame
                         for frame, place in enumerate(self.positions) if place is not None}
        explicit = self.syntax != IMPLICIT_LITTLE
        vr, length, value = _pixel_data_element(path, data_offset, explicit)
        if self.syntax in ENCAPSULATED:
            if length != UNDEFINED_LENGTH:
                raise _Failure("its %s pixel data is not encapsulated"
                               % FRAME_FORMATS[self.syntax].replace("JPEG2000", "JPEG 2000"))
            self.frames = self._encapsulated_frames(value)
        else:
            if explicit and vr not in ("OB", "OW"):
                raise _Failure("its pixel data is damaged (value representation %r)" % vr)
            self.frames = self._native_frames(value, length)

    def _tile_positions(self, dataset):
        """Level pixel (x, y) of each frame's top-left corner (0-based), frames of the first focal
        plane and optical path only."""
        across = -(-self.width // self.tile_width)
        down = -(-self.height // self.tile_height)
        organisation = str(dataset.get("DimensionOrganizationType", "") or "").strip()
        if organisation == "TILED_FULL":
            if self.frame_count < across * down:
                raise _Failure("it has %s, but a full tiling of %d x %d pixels in tiles of "
                               "%d x %d needs %d" % (counted(self.frame_count, "frame"),
                                                     self.width, self.height, self.tile_width,
                                                     self.tile_height, across * down))
            return [((index % across) * self.tile_width, (index // across) * self.tile_height)
                    for index in range(across * down)]
        groups = dataset.get("PerFrameFunctionalGroupsSequence")
        if not groups:
            if self.frame_count == 1 and (self.tile_width, self.tile_height) == (self.width,
                                                                                 self.height):
                return [(0, 0)]
            raise _Failure("%s (neither TILED_FULL nor PerFrameFunctionalGroupsSequence)"
                           % ("its one frame has no position" if self.frame_count == 1 else
                              "its %d frames have no positions" % self.frame_count))
        if len(groups) != self.frame_count:
            raise _Failure("it has %s but %s"
                           % (counted(self.frame_count, "frame"),
                              counted(len(groups), "per-frame position")))
        positions = []
        seen = set()
        for index, group in enumerate(groups):
            try:
                plane = group.PlanePositionSlideSequence[0]
                place = (int(plane.ColumnPositionInTotalImagePixelMatrix) - 1,
                         int(plane.RowPositionInTotalImagePixelMatrix) - 1)
            except (AttributeError, IndexError, TypeError, ValueError):
                raise _Failure("frame %d has no position (PlanePositionSlideSequence)"
                               % (index + 1)) from None
            # Frames of further focal planes or optical paths share the first one's places.
            positions.append(None if place in seen else place)
            seen.add(place)
        return positions

    def _native_frames(self, start, length):
        """Each frame as its one span of the file (offset, length): frames of uncompressed
        samples follow each other from the pixel data's first byte."""
        size = self.tile_width * self.tile_height * self.samples
        if length == UNDEFINED_LENGTH or length < size * self.frame_count:
            raise _Failure("its pixel data holds %s bytes, not the %d of %s of %d x %d"
                           % ("undefined" if length == UNDEFINED_LENGTH else length,
                              size * self.frame_count, counted(self.frame_count, "frame"),
                              self.tile_width, self.tile_height))
        if os.path.getsize(self.path) < start + size * self.frame_count:
            raise _Failure("the file is truncated (its pixel data ends past the end of the file)")
        return [[(start + index * size, size)] for index in range(self.frame_count)]

    def _encapsulated_frames(self, start):
        """Each frame as its fragments (file offset, length), in file order: grouped by the Basic
        Offset Table (parsed by pydicom) when it lists every frame, else one fragment a frame, all
        fragments one frame, or fragments grouped at each JPEG start-of-image marker."""
        from pydicom.encaps import get_frame_offsets

        with open(self.path, "rb") as source:
            items = _items(source, start)
            table, fragments = [], []
            if items:
                # The first item is the Basic Offset Table (a few bytes a frame); the table counts
                # a fragment's place from the item after it.
                table_tag, table_value, table_length = items[0]
                source.seek(table_tag)
                try:
                    listed, offsets = get_frame_offsets(
                        _little_endian(source.read(8 + table_length)))
                except (ValueError, EOFError, struct.error):
                    listed = False  # a table pydicom cannot parse is passed over
                table = offsets if listed else []
                after_table = table_value + table_length
                fragments = [(tag - after_table, value, length) for tag, value, length in items[1:]]
            if table and len(table) == self.frame_count:
                frames = [[] for _ in table]
                bounds = table[1:] + [math.inf]
                for position, value, length in fragments:
                    index = next((i for i, low in enumerate(table)
                                  if low <= position < bounds[i]), None)
                    if index is not None:
                        frames[index].append((value, length))
            elif len(fragments) == self.frame_count:
                frames = [[(value, length)] for _, value, length in fragments]
            elif self.frame_count == 1:
                frames = [[(value, length) for _, value, length in fragments]]
            else:
                frames = []
                starts = FRAME_STARTS[self.syntax]
                for _, value, length in fragments:
                    source.seek(value)
                    if source.read(8).startswith(starts) or not frames:
                        frames.append([])
                    frames[-1].append((value, length))
        if len(frames) != self.frame_count or not all(frames):
            raise _Failure("its pixel data holds %s, not %d"
                           % (counted(sum(1 for frame in frames if frame), "frame"),
                              self.frame_count))
        return frames

    def _frame_data(self, source, index):
        """Frame `index` as it is stored: its samples, or (encapsulated) its items one after
        another, from its first item's tag."""
        fragments = self.frames[index]
        first = fragments[0][0] - (8 if self.syntax in ENCAPSULATED else 0)
        end = fragments[-1][0] + fragments[-1][1]
        try:
            source.seek(first)
            data = source.read(end - first)
        except OSError as error:
            raise _Failure(error.strerror or str(error)) from None
        if len(data) != end - first:
            raise _Failure("the file is truncated")
        return data

    def read_frame(self, source, index):
        """Frame `index` as a tile_height x tile_width x 3 uint8 RGB array."""
        import numpy as np

        data = self._frame_data(source, index)
        if self.syntax not in ENCAPSULATED:
            shape = (self.tile_height, self.tile_width)
            if self.samples == 1:
                gray = np.frombuffer(data, np.uint8).reshape(shape)
                if self.photometric == "MONOCHROME1":
                    gray = 255 - gray
                return np.repeat(gray[:, :, None], 3, axis=2)
            if self.planar == 1:
                return np.frombuffer(data, np.uint8).reshape((3,) + shape).transpose(1, 2, 0)
            return np.frombuffer(data, np.uint8).reshape(shape + (3,))
        return self._decode(_frame_of_items(data))

    def _decode(self, data):
        """An encapsulated frame decoded by PIL: a JPEG frame in the colour space its stream
        states (libjpeg's reading of its markers, whatever the header says), a JPEG 2000 frame
        with its colour transform undone by the decoder."""
        import numpy as np
        from PIL import Image, UnidentifiedImageError

        expected = FRAME_FORMATS[self.syntax]
        try:
            with Image.open(io.BytesIO(data)) as picture:
                if picture.format != expected:
                    raise _Undecodable("it is %s, not %s" % (picture.format, expected))
                picture.load()
                if picture.mode not in ("RGB", "L", "RGBA", "LA"):
                    raise _Undecodable("it decodes to PIL mode %s, not 8-bit RGB or gray"
                                       % picture.mode)
                rgb = np.asarray(picture.convert("RGB") if picture.mode in ("LA", "RGBA")
                                 else picture)
        except UnidentifiedImageError:
            raise _Undecodable("it is no %s image"
                               % expected.replace("JPEG2000", "JPEG 2000")) from None
        except _Failure:
            raise
        except Exception as error:  # the decoder's errors on damaged data
            raise _Undecodable(str(error) or type(error).__name__) from None
        if rgb.ndim == 2:
            rgb = np.repeat(rgb[:, :, None], 3, axis=2)
        if rgb.shape[:2] != (self.tile_height, self.tile_width):
            raise _Failure("it holds %d x %d pixels, not %d x %d" % (
                rgb.shape[1], rgb.shape[0], self.tile_width, self.tile_height))
        return rgb

    def colour_disagreement(self, source):
        """(what the JPEG frames are, by which marker) when the level's first frame states a colour
        space other than the header's PhotometricInterpretation: ("YCbCr", "a JFIF marker") under
        RGB, ("RGB", "an Adobe marker with transform 0") under YBR_FULL_422, ...; None when they
        agree, for other transfer syntaxes and gray frames, and when the frame cannot be read
        (reading it says why)."""
        from PIL import Image

        if self.syntax != JPEG_BASELINE or self.photometric.startswith("MONOCHROME"):
            return None
        frame = next((index for index, place in enumerate(self.positions)
                      if place is not None), None)
        if frame is None:
            return None
        try:
            with Image.open(io.BytesIO(_frame_of_items(self._frame_data(source, frame)))) \
                    as picture:
                stated = _stream_colour(picture)
        except Exception:  # noqa: BLE001 - a frame that cannot be read is named when it is read
            return None
        if stated is None:
            return None
        header = "RGB" if self.photometric == "RGB" else "YCbCr"
        return stated if stated[0] != header else None


def _stream_colour(picture):
    """The colour space of a three-component JPEG stream (a PIL picture, opened), as libjpeg
    decides it before decoding, with the marker it goes by: ("YCbCr" or "RGB", why), or None for
    a stream of other than three components. libjpeg (jdapimin.c, default_decompress_parms) takes
    a JFIF marker for YCbCr; else an Adobe marker's transform, 0 for RGB and any other for YCbCr;
    else the component ids, 'R', 'G', 'B' for RGB and any others for YCbCr. PIL decodes with that
    choice unless told otherwise, so the pixels follow the stream."""
    layers = getattr(picture, "layer", ())
    if len(layers) != 3:
        return None
    if "jfif" in picture.info:
        return "YCbCr", "a JFIF marker"
    if "adobe_transform" in picture.info:
        transform = picture.info["adobe_transform"]
        return ("RGB" if transform == 0 else "YCbCr",
                "an Adobe marker with transform %d" % transform)
    ids = [layer[0] if isinstance(layer[0], int) else ord(layer[0]) for layer in layers]
    if ids == [ord("R"), ord("G"), ord("B")]:
        return "RGB", "no JFIF or Adobe marker, component ids R, G, B"
    return "YCbCr", "no JFIF or Adobe marker, component ids %s" % ", ".join(
        chr(each) if chr(each).isascii() and chr(each).isalpha() else str(each) for each in ids)


def _pil_reads_jpeg_2000():
    from PIL import features

    return bool(features.check("jpg_2000"))


def _little_endian(data):
    """`data` as the little-endian file-like that pydicom's encaps functions read."""
    from pydicom.filebase import DicomBytesIO

    stream = DicomBytesIO(data)
    stream.is_little_endian = True
    return stream


def _pixel_data_element(path, offset, explicit):
    """(VR, length, file offset of the value) of the Pixel Data element at `offset` of a little
    endian file, parsed by pydicom, its value neither read nor passed over (an encapsulated one's
    undefined length would have pydicom scan it to its end): its reader stops at the element's
    header, where the file stands at the value."""
    from pydicom.filereader import data_element_generator

    found = []
    with open(path, "rb") as source:
        source.seek(offset)

        def at_value(tag, vr, length):
            found.append((tag, vr, length, source.tell()))
            return True

        try:
            for _ in data_element_generator(source, not explicit, True, stop_when=at_value):
                break
        except (EOFError, struct.error):
            raise _Failure("the file is truncated (its pixel data has no end)") from None
    if not found or found[0][0] != PIXEL_DATA:
        raise _Failure("it has no pixel data")
    return found[0][1:]


def _items(source, start):
    """The items of encapsulated pixel data whose value starts at file offset `start`, up to its
    sequence delimiter, as (file offset of the item's tag, of its value, its length): the Basic
    Offset Table first, then the fragments. Only the items' headers are read (with pydicom's
    reader of tags and lengths), the fragments are passed over."""
    from pydicom.filebase import DicomFileLike
    from pydicom.tag import ItemTag, SequenceDelimiterTag, Tag

    size = os.path.getsize(source.name)
    stream = DicomFileLike(source)
    stream.is_little_endian = True
    stream.seek(start)
    items = []
    while True:
        try:
            tag = Tag(stream.read_tag())
            length = stream.read_UL()
        except (EOFError, struct.error):
            raise _Failure("the file is truncated (its pixel data has no end)") from None
        if tag == SequenceDelimiterTag:
            return items
        if tag != ItemTag:
            raise _Failure("its pixel data is damaged (an item tag is missing at byte %d)"
                           % (stream.tell() - 8))
        value = stream.tell()
        if value + length > size:
            raise _Failure("the file is truncated (a frame ends past the end of the file)")
        items.append((value - 8, value, length))
        stream.seek(length, 1)


def _frame_of_items(data):
    """A frame's data from its items (`data`: the items one after another), split by pydicom."""
    from pydicom.encaps import generate_pixel_data_fragment

    try:
        return b"".join(generate_pixel_data_fragment(_little_endian(data)))
    except (ValueError, EOFError, struct.error) as error:
        raise _Failure("its pixel data is damaged (%s)" % error) from None


def _read_header(path):
    """The dataset of a file without its pixel data, and the file offset of its pixel data."""
    import pydicom
    from pydicom.errors import InvalidDicomError

    try:
        with open(path, "rb") as source:
            dataset = pydicom.dcmread(source, stop_before_pixels=True)
            offset = source.tell()
    except InvalidDicomError:
        raise _Failure("it is not a DICOM file") from None
    except OSError as error:
        raise _Failure(error.strerror or str(error)) from None
    except Exception as error:  # pydicom raises many kinds on a damaged header
        raise _Failure("its header cannot be parsed (%s)" % (error or type(error).__name__)) \
            from None
    sop_class = str(dataset.get("SOPClassUID", "") or "")
    if sop_class != WHOLE_SLIDE_CLASS:
        raise _Failure("it is not a whole-slide image (SOP class %s, not VL Whole Slide "
                       "Microscopy Image Storage %s)" % (sop_class or "missing",
                                                         WHOLE_SLIDE_CLASS))
    return dataset, offset


def _flavour(dataset):
    image_type = dataset.get("ImageType")
    values = list(image_type) if image_type is not None else []
    return str(values[2]).strip().upper() if len(values) > 2 else None


def _pixel_spacing_mm(dataset):
    """(row spacing, column spacing) in mm, or None when the file states none."""
    try:
        measures = dataset.SharedFunctionalGroupsSequence[0].PixelMeasuresSequence[0]
        rows, columns = (float(value) for value in measures.PixelSpacing)
    except (AttributeError, IndexError, TypeError, ValueError):
        return None
    if rows > 0 and columns > 0 and math.isfinite(rows) and math.isfinite(columns):
        return rows, columns
    return None


class DicomSlide:
    """An opened DICOM slide (`path`: a folder or one file; `slide`: its name in messages), a slide
    handle as opening.py describes it."""

    def __init__(self, path, slide):
        try:
            import numpy  # noqa: F401
            import pydicom  # noqa: F401
        except ImportError as error:
            raise UnreadableSlide(slide, "reading DICOM slides needs %s (Debian's python3-%s; "
                                  "scripts/setup-workflow installs it)"
                                  % (error.name, error.name)) from None
        self.slide = slide
        self._cache = collections.OrderedDict()
        self._cached_bytes = 0
        self._files = {}
        with warnings.catch_warnings():
            # A damaged header is refused by what it lacks, without pydicom's warnings about it.
            warnings.simplefilter("ignore")
            self._open(path)

    def _open(self, path):
        slide = self.slide
        if os.path.isdir(path):
            levels, spacing = self._open_folder(path)
        else:
            try:
                dataset, offset = _read_header(path)
                if _flavour(dataset) in NOT_LEVELS:
                    raise _Failure("it is a %s image, not a level of a slide" % _flavour(dataset))
                levels = [_level(path, dataset, offset)]
            except _Failure as failure:
                raise UnreadableSlide(slide, str(failure)) from None
            spacing = _pixel_spacing_mm(dataset)
        levels.sort(key=lambda level: (-level.width, -level.height))
        self._levels = levels
        base = levels[0]
        self.dimensions = (base.width, base.height)
        self.level_count = len(levels)
        self.level_dimensions = tuple((level.width, level.height) for level in levels)
        self.level_downsamples = tuple((base.width / level.width + base.height / level.height) / 2
                                       for level in levels)
        self.properties = {"openslide.vendor": "dicom"}
        if spacing is not None:
            self.properties["openslide.mpp-y"] = "%r" % pixel_size.microns(spacing[0], "mm")
            self.properties["openslide.mpp-x"] = "%r" % pixel_size.microns(spacing[1], "mm")

    def _open_folder(self, path):
        names = sorted(name for name in os.listdir(path)
                       if _is_dcm(name) and os.path.isfile(os.path.join(path, name)))
        headers, series = [], {}
        for name in names:
            try:
                dataset, offset = _read_header(os.path.join(path, name))
            except _Failure as failure:
                raise UnreadableSlide(self.slide, "%s: %s" % (name, failure)) from None
            headers.append((name, dataset, offset))
            series.setdefault(str(dataset.get("SeriesInstanceUID", "") or "(none)"),
                              []).append(name)
        if len(series) > 1:
            raise UnreadableSlide(self.slide, "its files belong to %d series (%s); a slide is the "
                                  "files of one series" % (len(series), "; ".join(
                                      "%s: %s" % (uid, ", ".join(files[:3]) +
                                                  (", ..." if len(files) > 3 else ""))
                                      for uid, files in sorted(series.items()))))
        levels, spacing = [], None
        for name, dataset, offset in headers:
            if _flavour(dataset) != "VOLUME":
                continue
            try:
                level = _level(os.path.join(path, name), dataset, offset)
            except _Failure as failure:
                raise UnreadableSlide(self.slide, "%s: %s" % (name, failure)) from None
            same = next((other for other in levels
                         if (other.width, other.height) == (level.width, level.height)), None)
            if same is not None:
                raise UnreadableSlide(self.slide, "%s and %s are both images of %d x %d pixels "
                                      "(concatenations, focal planes or optical paths in separate "
                                      "files are not read)" % (os.path.basename(same.path), name,
                                                               level.width, level.height))
            if not levels or level.width > max(other.width for other in levels):
                spacing = _pixel_spacing_mm(dataset)
            levels.append(level)
        if not levels:
            raise UnreadableSlide(self.slide, "%s a VOLUME image (a level of the slide)" % (
                "its one .dcm file is not" if len(names) == 1 else
                "none of its %d .dcm files is" % len(names)))
        return levels, spacing

    def _source(self, level):
        """The level's file, opened once."""
        source = self._files.get(level.path)
        if source is None:
            source = self._files[level.path] = open(level.path, "rb")
        return source

    def reading_notes(self):
        """What is read otherwise than the slide's headers say, as one line without the slide's
        name, or none: JPEG frames whose stream states another colour space than the header's
        PhotometricInterpretation (each level judged by its first frame), which are decoded as
        they say."""
        found = []
        for index, level in enumerate(self._levels):
            try:
                stated = level.colour_disagreement(self._source(level))
            except OSError:
                stated = None  # reading the level names the failure
            if stated:
                found.append((index, level, stated))
        if not found:
            return []
        colour_levels = [level for level in self._levels if level.syntax == JPEG_BASELINE and
                         not level.photometric.startswith("MONOCHROME")]
        kinds = {(stated[0], level.photometric) for _, level, stated in found}
        if len(found) == len(colour_levels) and len(kinds) == 1:
            _, level, (colour, why) = found[0]
            text = "its JPEG frames are %s (%s) although %s %s %s" % (
                colour, why, "the header" if len(found) == 1 else "the headers",
                "says" if len(found) == 1 else "say", level.photometric)
        else:
            text = "; ".join("the JPEG frames of level %d (%s) are %s (%s) although its header "
                             "says %s" % (index, os.path.basename(level.path), colour, why,
                                          level.photometric)
                             for index, level, (colour, why) in found)
        return [text + "; read as the frames say"]

    def _tile(self, level_index, frame):
        key = (level_index, frame)
        if key in self._cache:
            self._cache.move_to_end(key)
            return self._cache[key]
        level = self._levels[level_index]
        try:
            tile = level.read_frame(self._source(level), frame)
        except OSError as error:
            raise UnreadableSlide(self.slide, "%s: %s" % (os.path.basename(level.path),
                                                          error.strerror or error)) from None
        except _Failure as failure:
            raise UnreadableSlide(self.slide, "level %d (%s), frame %d%s %s"
                                  % (level_index, os.path.basename(level.path), frame + 1,
                                     " cannot be decoded:" if isinstance(failure, _Undecodable)
                                     else ":", failure)) from None
        self._cache[key] = tile
        self._cached_bytes += tile.nbytes
        while self._cached_bytes > CACHE_BYTES and len(self._cache) > 1:
            _, dropped = self._cache.popitem(last=False)
            self._cached_bytes -= dropped.nbytes
        return tile

    def read_region(self, location, level, size):
        """The level's pixels from level-0 point `location` (x, y), `size` (w, h) level pixels, as
        an RGBA image: opaque where the slide has pixels, white and transparent elsewhere."""
        import numpy as np
        from PIL import Image

        downsample = self.level_downsamples[level]
        info = self._levels[level]
        left = int(round(location[0] / downsample))
        top = int(round(location[1] / downsample))
        width, height = size
        out = np.empty((height, width, 4), dtype=np.uint8)
        out[:] = EMPTY
        right = min(left + width, info.width)
        bottom = min(top + height, info.height)
        if info.grid is not None:
            frames = [info.grid.get((column, row))
                      for row in range(max(0, top) // info.tile_height,
                                       (max(top, bottom - 1)) // info.tile_height + 1)
                      for column in range(max(0, left) // info.tile_width,
                                          (max(left, right - 1)) // info.tile_width + 1)]
        else:
            frames = range(len(info.positions))
        for frame in frames:
            place = None if frame is None else info.positions[frame]
            if place is None:
                continue
            x, y = place
            x0, y0 = max(left, x), max(top, y)
            x1 = min(right, x + info.tile_width)
            y1 = min(bottom, y + info.tile_height)
            if x0 >= x1 or y0 >= y1:
                continue
            tile = self._tile(level, frame)
            out[y0 - top:y1 - top, x0 - left:x1 - left, :3] = tile[y0 - y:y1 - y, x0 - x:x1 - x]
            out[y0 - top:y1 - top, x0 - left:x1 - left, 3] = 255
        return Image.fromarray(out, "RGBA")

    def close(self):
        for source in self._files.values():
            source.close()
        self._files = {}
        self._cache.clear()
        self._cached_bytes = 0

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.close()
