"""Opening a slide, whatever its format: open_slide is the one way every part of the workflow opens
a slide (the study check, the plan, the renderings, the region overlays).

A slide handle, as open_slide gives it for a DICOM slide (dicom.DicomSlide) or for anything
OpenSlide reads (OpenSlideHandle), has OpenSlide's interface:

  slide                        the slide's name in messages
  dimensions                   level-0 (width, height)
  level_count, level_dimensions, level_downsamples
  properties                   OpenSlide's properties ("openslide.vendor", "openslide.mpp-x", ...)
  read_region((x, y), level, (width, height))
                               an RGBA picture from a level-0 point, `size` level pixels, straight
                               alpha, transparent where nothing was scanned and off the slide
  reading_notes()              what the reader reads otherwise than the slide's own headers say,
                               one line each without the slide's name (a DICOM slide's JPEG frames
                               whose stream states another colour space than its header); none
                               for OpenSlide's slides
  close(), and `with`

A slide that cannot be opened or read raises UnreadableSlide naming the slide, from open_slide as
from read_region; a file that OpenSlide does not take as a slide raises NotASlide, saying what the
file is (unrecognised).
"""

import os

from halvo_workflow import numbers
from halvo_workflow.slides import dicom, tiff
from halvo_workflow.slides.errors import NotASlide, UnreadableSlide

# Where an image that is no slide belongs: the study's image folder beside its slide folder.
IMAGE_FOLDERS = {"fix_slides": "fix_data", "ihc_slides": "ihc_data"}
# halvo_alignment refuses an image of this many pixels or more on a side.
TOOL_SIDE_LIMIT = 5000
# The formats PIL tells that halvo_alignment reads, with the extensions it reads them by (the
# first one the one to rename to).
IMAGE_EXTENSIONS = {"TIFF": ("tif", "tiff"), "PNG": ("png",), "JPEG": ("jpg", "jpeg"),
                    "MPO": ("jpg", "jpeg"), "GIF": ("gif",), "WEBP": ("webp",), "BMP": ("bmp",),
                    "TGA": ("tga",),
                    "PPM": ("ppm", "pgm", "pbm", "pam"), "DDS": ("dds",), "ICO": ("ico",),
                    "QOI": ("qoi",)}


def open_slide(path, slide=None):
    """The slide at `path` (a file, or a folder of DICOM files) opened as a slide handle; `slide`
    names it in messages (by default its path)."""
    slide = path if slide is None else slide
    if dicom.is_dicom_slide(path):
        return dicom.DicomSlide(path, slide)
    return OpenSlideHandle(path, slide)


class OpenSlideHandle:
    """A slide that OpenSlide reads, behind the slide handle's interface: its levels as OpenSlide
    gives them, read when it opens, and its errors as UnreadableSlide."""

    def __init__(self, path, slide):
        import openslide

        self._error = openslide.OpenSlideError
        self.slide = slide
        try:
            self._handle = openslide.OpenSlide(path)
        except openslide.OpenSlideUnsupportedFormatError:
            raise NotASlide(slide, unrecognised(path)) from None
        except openslide.OpenSlideError as error:
            cut = cut_short(path)
            if cut:
                raise NotASlide(slide, cut) from None
            raise UnreadableSlide(slide, str(error)) from None
        except OSError as error:
            raise UnreadableSlide(slide, str(error.strerror or error)) from None
        try:
            self.level_count = self._handle.level_count
            self.level_dimensions = tuple(self._handle.level_dimensions)
            self.level_downsamples = tuple(self._handle.level_downsamples)
            self.dimensions = self._handle.dimensions
        except openslide.OpenSlideError as error:
            self._handle.close()
            raise UnreadableSlide(slide, str(error)) from None

    @property
    def properties(self):
        return self._handle.properties

    def reading_notes(self):
        return []

    def read_region(self, location, level, size):
        try:
            return self._handle.read_region(location, level, size)
        except self._error as error:
            raise UnreadableSlide(self.slide, str(error)) from None

    def close(self):
        self._handle.close()

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.close()


def cut_short(path):
    """What a TIFF file cut short is, with what to do ("an Aperio SVS file that is cut short
    (N bytes, its pages point past the end): copy it again"), or None for any other file."""
    try:
        found = tiff.examine(path)
    except OSError:
        return None
    if not found or not found["cut"]:
        return None
    return ("%s that is cut short (%s bytes, its pages point past the end): copy it again"
            % (found["kind"], numbers.grouped(os.path.getsize(path))))


def _advice(path, image_format, width, height):
    """Where an image that is no slide belongs: in the study's image folder beside its slide folder
    (by another extension where the tool would not take its own), or made a pyramid when it is too
    large for the tool."""
    if max(width, height) >= TOOL_SIDE_LIMIT:
        return ("make it a tiled pyramid to use it as a slide (vips tiffsave IN OUT.tif --tile "
                "--pyramid); as an image it is too large for halvo_alignment (%d pixels or more "
                "on a side)" % TOOL_SIDE_LIMIT)
    folder = os.path.basename(os.path.dirname(os.path.abspath(path)))
    target = IMAGE_FOLDERS.get(folder)
    where = "%s/" % target if target else "fix_data/ or ihc_data/"
    name = os.path.basename(path)
    stem, dot, extension = name.rpartition(".")
    extensions = IMAGE_EXTENSIONS[image_format]
    if dot and extension.lower() in extensions:
        return "put it in %s to align it as an image" % where
    return "put it in %s as %s.%s to align it as an image" % (where, stem if dot else name,
                                                             extensions[0])


def unrecognised(path):
    """What a file that OpenSlide does not recognise as a slide is, and what to do with it, in one
    line: a TIFF cut short, a plain TIFF (one page, or pages in strips: no tiled pyramid) or
    another image that halvo_alignment reads (PIL tells its format and size), else that OpenSlide
    does not recognise it."""
    try:
        found = tiff.examine(path)
    except OSError:
        found = None
    if found is not None:
        if found["cut"]:
            return cut_short(path)
        pages = found["pages"]
        if pages:
            width, height, _ = pages[0]
            if len(pages) == 1:
                return "a plain TIFF image of %d x %d pixels, not a slide (no pyramid): %s" % (
                    width, height, _advice(path, "TIFF", width, height))
            if not any(page[2] for page in pages):
                return ("a TIFF of %d pages stored in strips, not tiles (the first %d x %d "
                        "pixels), which OpenSlide does not read as a slide: %s"
                        % (len(pages), width, height, _advice(path, "TIFF", width, height)))
        return "%s that OpenSlide does not recognise as a slide" % found["kind"]
    try:
        from PIL import Image

        with Image.open(path) as picture:
            image_format, (width, height) = picture.format, picture.size
    except Exception:  # noqa: BLE001 - PIL knows no such image either
        return "OpenSlide does not recognise it as a slide"
    article = "an" if image_format[:1] in "AEIO" else "a"
    if image_format not in IMAGE_EXTENSIONS:
        return "%s %s image of %d x %d pixels, not a slide, and not an image halvo_alignment " \
            "reads" % (article, image_format, width, height)
    return "%s %s image of %d x %d pixels, not a slide: %s" % (
        article, image_format, width, height, _advice(path, image_format, width, height))
