"""Whole-slide images in a study: the level the tool aligns, and what its offsets mean on the slide.

A study may hold scanner slides in fix_slides/ and ihc_slides/ (anything OpenSlide opens: Aperio
SVS, Hamamatsu NDPI, MRXS, Philips and generic pyramidal TIFF, ...; and DICOM whole-slide images).
Every slide is rendered once into a generated study folder as an 8-bit RGB PNG that the tool can
align, all slides at one common pixel size, and the exact geometry of that rendering is kept in a
JSON sidecar so that an offset found on the rendered images can be carried back to the slides'
level-0 pixels.

  errors       SlideError: a slide that cannot be used, named (UnreadableSlide, NotASlide)
  tiff         a TIFF's pages of one size (tifffile)
  pixel_size   a slide's level-0 pixel size in microns and its basis (stated, TIFF tags)
  dicom        DICOM whole-slide images, read with pydicom
  listing      what counts as a slide, a study's slides, their renderings' names
  opening      open_slide: the one way to open a slide (OpenSlide or DICOM), one handle interface
  outputs      the files of a slide study: renderings, sidecars, plan
  render       a slide's rendering: exact area averages of a level, in bands (rule slide_image)
  plan         the plan: one common pixel size, each slide's level and factors (rule slide_plan)
  geometry     level-0 translations, the rigid transform of a turn, offsets.tsv's slide columns
  regions      the region overlays at full resolution (drawn by the shard job)
  aligned      each moving slide aligned at full resolution, a tiled pyramidal TIFF written by
               halvo_slide_writer (rule aligned_slide)

Each module imports only modules listed above it. The names below are the ones the rest of the
workflow uses.
"""

from halvo_workflow.slides.aligned import main as aligned_job
from halvo_workflow.slides.errors import NotASlide, SlideError, UnreadableSlide
from halvo_workflow.slides.geometry import SLIDE_COLUMNS, level0_translation, row_cells, slide_cells
from halvo_workflow.slides.listing import SLIDE_FOLDERS, check_names, is_slide, list_slides
from halvo_workflow.slides.opening import open_slide
from halvo_workflow.slides.outputs import read_json, rendering, sidecar, write_json, write_png
from halvo_workflow.slides.pixel_size import (ASSUMED, LEVEL_BOUND, STATED, TIFF_TAGS,
                                              pixel_size_from_tags)
from halvo_workflow.slides.plan import (describe_slide, longest_side, plan_job, plan_notes,
                                        plan_study, reading_notes)
from halvo_workflow.slides.regions import draw_regions, render_region
from halvo_workflow.slides.render import image_job, render_slide

__all__ = [
    "SlideError", "UnreadableSlide", "NotASlide",
    "SLIDE_FOLDERS", "list_slides", "check_names", "is_slide",
    "open_slide",
    "STATED", "TIFF_TAGS", "ASSUMED", "LEVEL_BOUND", "pixel_size_from_tags",
    "longest_side", "describe_slide", "plan_study", "plan_notes", "reading_notes", "plan_job",
    "render_slide", "image_job",
    "rendering", "sidecar", "read_json", "write_json", "write_png",
    "SLIDE_COLUMNS", "level0_translation", "slide_cells", "row_cells",
    "render_region", "draw_regions",
    "aligned_job",
]
