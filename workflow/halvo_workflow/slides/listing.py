"""What counts as a slide, the slides of a study, and the names their renderings take."""

import os

from halvo_workflow.slides import dicom
from halvo_workflow.slides.errors import SlideError

# Where the slides of a study live, and the folder of the study their rendered images go to.
SLIDE_FOLDERS = (("fix_slides", "fix_data"), ("ihc_slides", "ihc_data"))


def is_slide(path):
    """Whether the entry at `path` (text or bytes) of fix_slides/ or ihc_slides/ is a slide: any
    entry whose name does not start with a dot, except folders that hold no .dcm file (an MRXS
    slide's folder of data files sits beside it); a folder of .dcm files is a DICOM slide."""
    if os.path.basename(os.fsdecode(path)).startswith("."):
        return False
    return not os.path.isdir(path) or dicom.is_dicom_folder(path)


def list_slides(study):
    """The slides of a study as (slide path relative to the study, study folder, image name).

    Every entry of fix_slides/ and ihc_slides/ that is_slide, in byte order of the names. The
    image rendered from slide NAME (a file or a folder) is NAME.png.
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
            if is_slide(os.path.join(folder, name)):
                slides.append((slide_folder + "/" + name, data_folder, name + ".png"))
    return slides


def check_names(slides, plain_names):
    """Refuses a rendered image name that a user's file in fix_data/ or ihc_data/ already has."""
    for slide, data_folder, image in slides:
        if image in plain_names.get(data_folder, ()):
            raise SlideError("slide %s would be aligned as %s/%s, which the study already holds; "
                             "rename one of them" % (slide, data_folder, image))
