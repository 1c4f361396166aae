"""The files of a slide study, under RESULTS/slide_study: the rendering of slide NAME of
fix_slides/ (ihc_slides/) is fix_data/NAME.png (ihc_data/NAME.png), its geometry (its plan, the
sidecar) levels/fix_data/NAME.json (levels/ihc_data/NAME.json), and the study's plan plan.json.
Each is written whole under its name at once.
"""

import json
import os


def rendering(slide_study, path):
    """The rendered image behind a path of the run (`ihc_data/NAME.png`)."""
    return os.path.join(slide_study, path)


def sidecar(slide_study, path):
    """The geometry of the rendering behind a path of the run."""
    return os.path.join(slide_study, "levels", path[: -len(".png")] + ".json")


def write_png(path, rgb, compress_level=1):
    """An 8-bit RGB PNG, complete under its name at once (the tool never reads half of one)."""
    import io

    from PIL import Image

    from halvo_workflow import files

    encoded = io.BytesIO()
    Image.fromarray(rgb, "RGB").save(encoded, format="PNG", compress_level=compress_level)
    files.write_atomically(path, encoded.getvalue())


def write_json(path, value):
    from halvo_workflow import files

    files.write_atomically(path, json.dumps(value, indent=1, sort_keys=True) + "\n")


def read_json(path):
    with open(path) as source:
        return json.load(source)
