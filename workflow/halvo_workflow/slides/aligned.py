"""Aligned slides: each moving slide of a slide study at full resolution in its reference slide's
level-0 frame (mirror, turn and translation applied, white outside the section), written by
halvo_slide_writer (libvips, streaming) as a tiled pyramidal TIFF, RESULTS/aligned_slides/NAME.tif
for slide ihc_slides/NAME.

One job per moving slide (rule aligned_slide, rules/slides.smk), after the gather wrote the run's
transforms.json: the slide is written under the transform whose output stays (carrying/
transforms.py, the one every carrier uses). The job's own output is a small record,
RESULTS/slide_study/aligned/ihc_data/NAME.json: the TIFF written and what it was written from,
or why the slide has none (no output, a reference that is no slide). A rerun whose slide,
transform and frame are those of the record and whose TIFF is still there keeps the TIFF.
"""

import json
import os
import sys

from halvo_workflow import files, programs
from halvo_workflow.slides.errors import SlideError

FOLDER = "aligned_slides"
SUFFIX = ".tif"
# JPEG quality of the tiles: below 90 libvips also halves the chroma (4:2:0), as scanners do.
# bench/aligned_slide's 40,000 x 30,000 slide (JPEG at 85 itself, 143 MB) is written in 143 MB
# at 85 and in 470 MB at 90, where libvips keeps the chroma whole.
QUALITY = 85
# What the record's stamp covers, so that a change of any of them writes the slide again.
STAMP_VERSION = 1


def records(slide_study):
    """The records of a slide study's aligned_slide jobs."""
    folder = os.path.join(slide_study, "aligned", "ihc_data")
    found = []
    for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else ():
        if name.endswith(".json"):
            written = _read_record(os.path.join(folder, name))
            if written:
                found.append(written)
    return found


def tiff_path(results, slide):
    """Where the aligned TIFF of slide `slide` (its path in the study) goes."""
    return os.path.join(results, FOLDER, slide.rsplit("/", 1)[-1] + SUFFIX)


def choose(document, slide):
    """(the transform `slide` is written under, None) or (None, why it has none)."""
    found = [item for item in document["transforms"] if item["image"] == slide]
    if not found:
        return None, "no transform: it was not aligned (no output), or could not be read"
    found.sort(key=lambda item: not item["output_stays"])
    for item in found:
        if document["images"].get(item["reference"], {}).get("kind") == "slide":
            return item, None
    return None, "aligned to %s, which is no slide" % found[0]["reference"]


def writer_arguments(document, transform, source, output):
    """The command line of halvo_slide_writer for one slide."""
    reference = document["images"][transform["reference"]]
    (a, b, c), (d, e, f) = transform["to_reference"]["pixels"][:2]
    arguments = ["--input", source, "--output", output,
                 "--size", str(reference["width"]), str(reference["height"]),
                 "--matrix", *("%.12g" % value for value in (a, b, c, d, e, f)),
                 "--quality", str(QUALITY), "--progress"]
    if reference.get("pixel_size_um"):
        arguments += ["--pixel-size", *("%.12g" % value for value in reference["pixel_size_um"])]
    return arguments


def stamp(slide_path, transform, document, writer):
    status = os.stat(slide_path)
    reference = document["images"][transform["reference"]]
    return {"version": STAMP_VERSION, "slide_size": status.st_size,
            "slide_modified_ns": status.st_mtime_ns,
            "matrix": transform["to_reference"]["pixels"],
            "reference": transform["reference"],
            "frame": [reference["width"], reference["height"]],
            "pixel_size_um": reference.get("pixel_size_um"), "writer": writer}


def _read_record(path):
    try:
        with open(path, encoding="utf-8") as text:
            return json.load(text)
    except (OSError, ValueError):
        return None


def remove_leftovers(target):
    """What a writer killed outright (SIGKILL: nothing could clean up) left beside the TIFF: its
    temporary file, `.NAME.tif.XXXXXX`. One job writes a slide at a time (the study's run lock),
    so none of them is being written."""
    folder, name = os.path.split(target)
    for leftover in os.listdir(folder):
        if leftover.startswith("." + name + ".") and len(leftover) == len(name) + 8:
            os.unlink(os.path.join(folder, leftover))


def stream_dicom_level0(handle, pipe, band_rows=256):
    """A DICOM slide's level 0 as a binary PPM on `pipe`, top to bottom in bands of
    `band_rows` rows, composited on white where nothing was scanned."""
    import numpy

    width, height = handle.dimensions
    pipe.write(b"P6\n%d %d\n255\n" % (width, height))
    for top in range(0, height, band_rows):
        rows = min(band_rows, height - top)
        rgba = numpy.asarray(handle.read_region((0, top), 0, (width, rows)).convert("RGBA"),
                             dtype=numpy.uint16)
        alpha = rgba[..., 3:4]
        rgb = (rgba[..., :3] * alpha + 255 * (255 - alpha) + 127) // 255
        pipe.write(rgb.astype(numpy.uint8).tobytes())


def _close(pipe):
    try:
        pipe.close()
    except BrokenPipeError:
        pass


def write(writer, arguments, slide_path, slide, log):
    """Runs halvo_slide_writer; a DICOM slide's level 0 goes in on its standard input. Raises
    SlideError with the writer's own message when it fails."""
    import subprocess

    from halvo_workflow.slides import dicom, opening

    is_dicom = dicom.is_dicom_slide(slide_path)
    if is_dicom:
        arguments = ["--input", "-", *arguments[2:]]
    process = programs.start([writer, *arguments],
                             stdin=subprocess.PIPE if is_dicom else subprocess.DEVNULL,
                             stderr=log)
    if is_dicom:
        try:
            with opening.open_slide(slide_path, slide) as handle:
                stream_dicom_level0(handle, process.stdin)
        except BrokenPipeError:
            # The writer stopped reading: its own message says why.
            pass
        except BaseException:
            # The slide could not be read to its end (or the job was stopped): the writer meets
            # the stream's end, removes what it wrote and ends before the job says why.
            _close(process.stdin)
            process.wait()
            raise
        _close(process.stdin)
    status = process.wait()
    if status != 0:
        log.flush()
        with open(log.name, encoding="utf-8", errors="replace") as text:
            said = [line.strip() for line in text if line.strip()]
        raise SlideError("%s: the aligned slide could not be written: %s" % (
            slide, said[-1] if said else "halvo_slide_writer ended with status %d" % status))


def main(job):
    """The aligned_slide job of one moving slide."""
    from halvo_workflow.carrying import transforms

    params = job.params
    slide, results = params.slide, params.results
    record_path = job.output[0]
    document = transforms.read(job.input.transforms)
    target = tiff_path(results, slide)
    transform, why = choose(document, slide)
    with open(job.log[0], "w", encoding="utf-8") as log:
        if transform is None:
            # A TIFF of an earlier run no longer shows this slide aligned.
            if os.path.lexists(target):
                os.unlink(target)
            log.write("%s: no aligned slide: %s\n" % (slide, why))
            files.write_atomically(record_path, json.dumps(
                {"slide": slide, "aligned": None, "why": why}, indent=1) + "\n")
            return
        slide_path = os.path.join(params.study, slide)
        wanted = stamp(slide_path, transform, document, params.writer)
        kept = _read_record(record_path)
        if kept and kept.get("stamp") == wanted and os.path.isfile(target):
            log.write("%s: %s is up to date\n" % (slide, os.path.relpath(target, results)))
            files.write_atomically(record_path, json.dumps(kept, indent=1) + "\n")
            return
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if os.path.lexists(target):
            os.unlink(target)
        remove_leftovers(target)
        log.write("%s: writing %s under the transform to %s\n"
                  % (slide, os.path.relpath(target, results), transform["reference"]))
        log.flush()
        write(params.writer, writer_arguments(document, transform, slide_path, target),
              slide_path, slide, log)
    files.write_atomically(record_path, json.dumps(
        {"slide": slide, "aligned": os.path.relpath(target, results),
         "reference": transform["reference"], "error_bound_pixels":
         transform["error_bound"]["pixels"], "stamp": wanted}, indent=1) + "\n")

