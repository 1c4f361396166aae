"""Annotations drawn on one image of a study, carried to every other image of its run.

A study (or a case) may hold a folder `annotations/` beside its image folders, with one GeoJSON
file per annotated image, named after the image's file name: `annotations/he.svs.geojson` for
`fix_slides/he.svs`, `annotations/cd3.png.geojson` for `ihc_data/cd3.png`. After the run's
gather, each is carried to every other image of the run that has a transform to it (directly, or
through a reference both were aligned to) and written as
RESULTS/annotations/<the target's path>/<the source's file name>.geojson, with
RESULTS/annotations/carried.json saying what was carried where, what could not be and why.

The check before any job (`sources`) reads every file: one that cannot be carried (not GeoJSON,
a name that is no image's) is named in one warning line and left out; nothing else changes.
"""

import os

from halvo_workflow.carrying import geojson

FOLDER = "annotations"
SUFFIX = ".geojson"
CARRIED = "carried.json"


def sources(run_folder, images):
    """The annotation files of a run and the problems of those that cannot be carried:
    ([{"file": path, "name": its name in annotations/, "image": the image's path in the study}],
    [(name, problem)]). `images`: the paths of the run's images in the study (`fix_slides/he.svs`,
    `ihc_data/cd3.png`)."""
    folder = os.path.join(run_folder, FOLDER)
    if not os.path.isdir(folder):
        return [], []
    by_name = {}
    for image in images:
        by_name.setdefault(image.rsplit("/", 1)[-1], []).append(image)
    found, problems = [], []
    for raw in sorted(os.listdir(os.fsencode(folder))):
        name = os.fsdecode(raw)
        if name.startswith("."):
            continue
        path = os.path.join(folder, name)
        if not name.endswith(SUFFIX) or not os.path.isfile(path):
            problems.append((name, "not a %s file: passed over" % SUFFIX))
            continue
        image = name[: -len(SUFFIX)]
        matches = by_name.get(image, [])
        if not matches:
            problems.append((name, "names no image of the study (name the file after the image "
                             "it was drawn on, e.g. %s%s)"
                             % (sorted(by_name)[0] if by_name else "IMAGE", SUFFIX)))
            continue
        if len(matches) > 1:
            problems.append((name, "names %s: rename one of them" % " and ".join(matches)))
            continue
        try:
            geojson.load(path)
        except geojson.GeoJSONError as error:
            problems.append((name, str(error)))
            continue
        found.append({"file": path, "name": name, "image": matches[0]})
    return found, problems


def shown(case, name):
    """An annotation file's path in the study, as messages and the page name it."""
    return os.path.join(case, FOLDER, name) if case else os.path.join(FOLDER, name)


def warning(case, name, problem):
    return "halvo workflow: warning: %s is not carried: %s" % (shown(case, name), problem)


def target_file(output, target, source_image):
    """Where the annotations of `source_image` carried onto `target` go."""
    return os.path.join(output, *target.split("/"), source_image.rsplit("/", 1)[-1] + SUFFIX)


def carry_all(found, document, output):
    """Carries every annotation file of a run by its transforms document; returns what
    carried.json holds: per source, the files written (with the features outside the target)
    and the images it could not be carried to, with why."""
    from halvo_workflow import files
    from halvo_workflow.carrying import transforms

    summary = []
    for source in found:
        item = {"annotations": os.path.join(FOLDER, source["name"]), "image": source["image"],
                "carried": [], "not_carried": []}
        summary.append(item)
        try:
            original = geojson.load(source["file"])
        except geojson.GeoJSONError as error:
            item["error"] = str(error)
            continue
        for target in document["images"]:
            if target == source["image"] or _rendering_of_slide(document, target):
                continue
            try:
                mapping = transforms.between(document, source["image"], target)
            except transforms.TransformError as error:
                item["not_carried"].append({"image": target, "why": str(error)})
                continue
            carried, outside = geojson.carry(original, mapping, lambda x, y, name=target:
                                             transforms.inside(document, name, x, y))
            path = target_file(output, target, source["image"])
            os.makedirs(os.path.dirname(path), exist_ok=True)
            files.write_atomically(path, geojson.text(carried))
            item["carried"].append({"image": target,
                                    "file": os.path.relpath(path, os.path.dirname(output)),
                                    "via": mapping.via,
                                    "error_bound_pixels": round(mapping.bound, 3),
                                    "features_outside": outside})
    return summary


def _rendering_of_slide(document, name):
    """Whether `name` is the rendering of one of the document's slides (in the document only as
    an alignment's side): annotations go to the slide itself."""
    return any(image.get("rendering") == name for image in document["images"].values())


def main(job):
    """The annotations job of one run (rules/annotations.smk)."""
    import json

    from halvo_workflow import files
    from halvo_workflow.carrying import transforms

    output = job.output[0]
    os.makedirs(output, exist_ok=True)
    document = transforms.read(job.input.transforms)
    summary = carry_all(job.params.sources, document, output)
    files.write_atomically(os.path.join(output, CARRIED),
                           json.dumps(summary, indent=1, ensure_ascii=False) + "\n")
    with open(job.log[0], "w", encoding="utf-8") as log:
        for item in summary:
            for carried in item["carried"]:
                log.write("%s -> %s: %s%s\n" % (
                    item["annotations"], carried["image"], carried["file"],
                    " (%d features outside it)" % carried["features_outside"]
                    if carried["features_outside"] else ""))
            for missed in item["not_carried"]:
                log.write("%s -> %s: not carried: %s\n"
                          % (item["annotations"], missed["image"], missed["why"]))
            if item.get("error"):
                log.write("%s: not carried: %s\n" % (item["annotations"], item["error"]))
