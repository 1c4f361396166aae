"""What a slide that cannot be used raises: every message names the slide."""


class SlideError(Exception):
    """A slide that cannot be used; the message names the slide."""


class UnreadableSlide(SlideError):
    """A slide that cannot be opened or read, whatever its format; `detail` says why without
    naming the slide (the study check words its findings from it)."""

    def __init__(self, slide, detail):
        super().__init__("slide %s cannot be read: %s" % (slide, detail))
        self.slide = slide
        self.detail = detail


class NotASlide(UnreadableSlide):
    """A file that OpenSlide does not take as a slide as it is: none at all, an image that is no
    slide (a plain TIFF, a PNG), a TIFF cut short; `detail` says what the file is and, where it
    can, what to do with it."""

    def __init__(self, slide, detail):
        super().__init__(slide, detail)
        self.args = ("slide %s cannot be used: %s" % (slide, detail),)
