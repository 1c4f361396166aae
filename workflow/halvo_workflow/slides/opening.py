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
  close(), and `with`

A slide that cannot be opened or read raises UnreadableSlide naming the slide, from open_slide as
from read_region (NotASlide for a file OpenSlide does not recognise).
"""

from halvo_workflow.slides import dicom
from halvo_workflow.slides.errors import NotASlide, UnreadableSlide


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
            raise NotASlide(slide, "OpenSlide does not recognise it as a slide") from None
        except openslide.OpenSlideError as error:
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
