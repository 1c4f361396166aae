"""A run's transforms as data: RESULTS/transforms.json (RESULTS/<case>/transforms.json in a study
of cases), written by the gather job beside offsets.tsv, and the map between any two images of a
run that every carrier uses (`between`).

For every alignment that gave a translation, the file holds the 3 x 3 matrix from the aligned
image's pixels to its reference's pixels and its inverse: a slide's level-0 pixels to the
reference slide's level-0 pixels (mirror, turn, translation and, when the two slides' pixel sizes
differ, the scale), or an image's pixels to its reference image's (the turn the search took, then
the tool's translation, the fit into the reference's frame included); the same in microns where
both pixel sizes are read; and the bound of its error. workflow/README.md ("Transforms as data")
documents the format with a worked example.
"""

import json
import math
import re

from halvo_workflow import record
from halvo_workflow.carrying import matrices

FORMAT = "halvo_alignment transforms"
VERSION = 1
COORDINATES = ("points (x, y, 1): x = column, y = row, in pixels of the image's full resolution "
               "(a slide's level 0); pixel i covers [i, i + 1), origin at the top-left corner")
NO_TURN = {"angle": 0.0, "mirror": False}
# One pixel of the search: the translation's resolution on the images the tool aligned.
SEARCH_RESOLUTION = 1.0


class TransformError(Exception):
    """A transforms file that cannot be read, or two images it cannot relate."""


def _image_matrix(line, choice):
    """An image entry's pixels to its reference's: the turn the search took (about the entry's
    centre, into the turned image), then the translation of the output."""
    from halvo_workflow.study import turns

    shift = matrices.affine(1, 0, line["col_shift"], 0, 1, line["row_shift"])
    if choice is None or turns.is_identity(choice):
        return shift
    turn = matrices.through_points(lambda point: turns.turned_point(
        point[0], point[1], choice["width"], choice["height"], choice["mirror"], choice["angle"]))
    return matrices.compose(shift, turn)


def _slide_matrix(line, choice, reference, moving):
    """A slide's level-0 pixels to its reference slide's (geometry.rigid_affine, which works on
    (row, col), put in (x, y))."""
    from halvo_workflow.slides import geometry

    (rows, cols), (row_offset, col_offset) = geometry.rigid_affine(
        choice or NO_TURN, reference, moving, line["row_shift"], line["col_shift"])
    return matrices.affine(cols[1], cols[0], col_offset, rows[1], rows[0], row_offset)


def _own_pixel_size(sidecar):
    """A slide's level-0 pixel size (x, y) in microns when it is read, not assumed."""
    if sidecar.get("mpp_x") and sidecar.get("mpp_y"):
        return [sidecar["mpp_x"], sidecar["mpp_y"]]
    return None


def _in_microns(matrix, image_size, reference_size):
    if image_size is None or reference_size is None:
        return None
    return matrices.compose(matrices.scale(*reference_size),
                            matrices.compose(matrix, matrices.scale(1.0 / image_size[0],
                                                                    1.0 / image_size[1])))


def _pair(to_reference, image_size, reference_size):
    inverse = matrices.invert(to_reference)
    return ({"pixels": matrices.rounded(to_reference),
             "microns": _rounded_or_none(_in_microns(to_reference, image_size, reference_size))},
            {"pixels": matrices.rounded(inverse),
             "microns": _rounded_or_none(_in_microns(inverse, reference_size, image_size))})


def _rounded_or_none(matrix):
    return None if matrix is None else matrices.rounded(matrix)


def build(entries, references, kept, slides=None, read_sidecar=None):
    """The transforms document of one run.

    `entries`: the run's entry lines in one run's order (study names); `references`: its
    reference lines; `kept`: {entry path: the turn kept} (empty with rotation=none);
    `slides`: None, or {"slide_paths": the run paths of renderings of slides}, with
    `read_sidecar(run path)` giving a rendering's geometry (slides/outputs.py)."""
    from halvo_workflow.study import turns

    slide_paths = (slides or {}).get("slide_paths") or set()
    sidecars = {}

    def sidecar(path):
        if path not in sidecars:
            sidecars[path] = read_sidecar(path)
        return sidecars[path]

    images = {}

    def add_image(path, role, width, height):
        if path in slide_paths:
            geometry = sidecar(path)
            name = geometry["slide"]
            images.setdefault(name, {
                "kind": "slide", "role": role, "rendering": path,
                "width": geometry["level0_width"], "height": geometry["level0_height"],
                "pixel_size_um": _own_pixel_size(geometry),
                "pixel_size_basis": geometry.get("pixel_size_basis") or geometry.get("basis")})
            return name
        images.setdefault(path, {"kind": "image", "role": role, "width": width,
                                 "height": height, "pixel_size_um": None,
                                 "pixel_size_basis": None})
        return path

    for line in references:
        add_image(line["path"], "reference", line["width"], line["height"])
    for line in entries:
        choice = kept.get(line["path"])
        if choice is not None and not turns.is_identity(choice):
            add_image(line["path"], "entry", choice["width"], choice["height"])
        else:
            add_image(line["path"], "entry", line["width"], line["height"])
    staying = record.stays(entries)
    transforms = []
    for line in entries:
        if line.get("accepted_step") is None:
            continue
        choice = kept.get(line["path"])
        if choice is not None and turns.is_identity(choice):
            choice = None
        both_slides = line["path"] in slide_paths and line["reference"] in slide_paths
        if both_slides:
            reference, moving = sidecar(line["reference"]), sidecar(line["path"])
            to_reference = _slide_matrix(line, choice, reference, moving)
            bound = max(moving["downsample_x"], moving["downsample_y"])
            turn_bound = turns.level0_turn_bound(choice, moving) if choice else None
            image_size, reference_size = _own_pixel_size(moving), _own_pixel_size(reference)
            image_name, reference_name = moving["slide"], reference["slide"]
            basis = images[image_name]["pixel_size_basis"]
        else:
            to_reference = _image_matrix(line, choice)
            bound, turn_bound = SEARCH_RESOLUTION, turns.turn_bound(choice) if choice else None
            image_size = reference_size = None
            # A slide's rendering aligned to a reference image, or an image to a slide's
            # rendering: in the rendering's pixels, under the rendering's own name.
            image_name, reference_name = line["path"], line["reference"]
            for name, role in ((image_name, "entry"), (reference_name, "reference")):
                if name in slide_paths:
                    images.setdefault(name, {
                        "kind": "image", "role": role, "width": sidecar(name)["width"],
                        "height": sidecar(name)["height"], "pixel_size_um": None,
                        "pixel_size_basis": None})
            basis = None
        forward, backward = _pair(to_reference, image_size, reference_size)
        total = bound + (turn_bound or 0)
        transforms.append({
            "image": image_name,
            "reference": reference_name,
            "output_stays": id(line) in staying,
            "to_reference": forward,
            "from_reference": backward,
            "turn": ({"angle": choice["angle"], "mirror": bool(choice["mirror"])}
                     if choice is not None else dict(NO_TURN)),
            "error_bound": {"pixels": _figure(total), "translation_pixels": _figure(bound),
                            "turn_pixels": turn_bound,
                            "microns": (_figure(total * max(image_size))
                                        if image_size is not None else None)},
            "pixel_size_basis": basis,
        })
    return {"format": FORMAT, "version": VERSION, "coordinates": COORDINATES,
            "images": images, "transforms": transforms}


def _figure(value):
    return round(float(value), 6) + 0.0


_NUMBERS = re.compile(r"\[\s*([-+0-9.eE,\s]*?)\s*\]")
_ROWS = re.compile(r"\[\s*(\[[^\[\]]*\](?:,\s*\[[^\[\]]*\])*)\s*\]")


def text(document):
    """The file's text: indented JSON with every matrix on one line, row by row."""
    out = json.dumps(document, indent=1, ensure_ascii=False)
    out = _NUMBERS.sub(lambda match: "[" + ", ".join(match.group(1).replace(",", " ").split())
                       + "]", out)
    out = _ROWS.sub(lambda match: "[" + re.sub(r"\],\s*\[", "], [", match.group(1)) + "]", out)
    return out + "\n"


def read(path):
    """A transforms document, checked to be one of the version this reader knows."""
    try:
        with open(path, encoding="utf-8") as source:
            document = json.load(source)
    except OSError as error:
        raise TransformError("%s cannot be read: %s" % (path, error.strerror or error)) from None
    except ValueError as error:
        raise TransformError("%s is not JSON: %s" % (path, error)) from None
    if not isinstance(document, dict) or document.get("format") != FORMAT:
        raise TransformError("%s is not a transforms file of halvo_alignment's workflow" % path)
    if document.get("version") != VERSION:
        raise TransformError("%s is of version %s; this reader knows version %d"
                             % (path, document.get("version"), VERSION))
    return document


def name_of(document, given):
    """The image a user names: its path in the study (`ihc_slides/cd3.svs`), or its file name
    when no other image of the run has that name."""
    if given in document["images"]:
        return given
    matches = [name for name in document["images"] if name.rsplit("/", 1)[-1] == given]
    if len(matches) == 1:
        return matches[0]
    known = ", ".join(sorted(document["images"]))
    if matches:
        raise TransformError("%s names several images (%s): give its folder too"
                             % (given, ", ".join(matches)))
    raise TransformError("no image %s in this run; its images are: %s" % (given, known))


class Mapping:
    """The map from one image's pixels to another's, and the bound of its error in the target's
    pixels (what the alignment's resolution and the turns' uncertainty can move a point)."""

    def __init__(self, source, target, matrix, bound, via=None):
        self.source, self.target, self.matrix, self.bound, self.via = (
            source, target, matrix, bound, via)

    def apply(self, x, y):
        return matrices.apply(self.matrix, x, y)


def _to_references(document, name):
    """The transforms that carry `name` to a reference, the one whose output stays first."""
    found = [t for t in document["transforms"] if t["image"] == name]
    return sorted(found, key=lambda t: not t["output_stays"])


def between(document, source, target):
    """The Mapping from image `source` to image `target` of one run: directly when one is the
    other's reference, else through a reference that both were aligned to (the one whose outputs
    stay, when there is a choice)."""
    source, target = name_of(document, source), name_of(document, target)
    if source == target:
        return Mapping(source, target, [list(row) for row in matrices.IDENTITY], 0.0)
    for transform in _to_references(document, source):
        if transform["reference"] == target:
            matrix = transform["to_reference"]["pixels"]
            return Mapping(source, target, matrix,
                           transform["error_bound"]["pixels"] * matrices.largest_scale(matrix))
    for transform in _to_references(document, target):
        if transform["reference"] == source:
            return Mapping(source, target, transform["from_reference"]["pixels"],
                           transform["error_bound"]["pixels"])
    for forward in _to_references(document, source):
        for backward in _to_references(document, target):
            if forward["reference"] != backward["reference"]:
                continue
            into = forward["to_reference"]["pixels"]
            out = backward["from_reference"]["pixels"]
            bound = (forward["error_bound"]["pixels"] * matrices.largest_scale(into)
                     * matrices.largest_scale(out) + backward["error_bound"]["pixels"])
            return Mapping(source, target, matrices.compose(out, into), bound,
                           via=forward["reference"])
    raise TransformError("%s and %s were not aligned to each other nor to a common reference (an "
                         "image without an output has no transform)" % (source, target))


def inside(document, name, x, y):
    """Whether the point lies on image `name` (its full-resolution frame)."""
    image = document["images"][name]
    if image.get("width") is None or image.get("height") is None:
        return True
    return 0.0 <= x <= image["width"] and 0.0 <= y <= image["height"] and math.isfinite(x + y)
