"""GeoJSON annotations as slide viewers export them, checked and carried by a plane transform.

Accepted: a FeatureCollection, a single Feature, a bare geometry, or a JSON array of Features (as
some viewers' older versions export), with geometries Point, MultiPoint, LineString,
MultiLineString, Polygon (with holes), MultiPolygon and GeometryCollection, their coordinates in
the image's full-resolution pixels (x = column, y = row). Everything but the coordinates is kept
as it is (properties, names, ids, colours, measurements, foreign members); a `bbox` is computed
again. A feature that falls outside the target image, in part or whole, is kept and marked with
the member "halvo_outside": "partly" or "entirely" beside its properties.
"""

import copy
import json
import math

from halvo_workflow.carrying import matrices

GEOMETRIES = {
    # type: nesting depth of its coordinates (0: one position)
    "Point": 0, "MultiPoint": 1, "LineString": 1, "MultiLineString": 2, "Polygon": 2,
    "MultiPolygon": 3,
}
OUTSIDE = "halvo_outside"
CARRIED = "halvo_carried"


class GeoJSONError(Exception):
    """A file that is not GeoJSON the workflow can carry; the message says where."""


def _position(value, where):
    if (not isinstance(value, list) or len(value) < 2
            or not all(isinstance(number, (int, float)) and not isinstance(number, bool)
                       and math.isfinite(number) for number in value)):
        raise GeoJSONError("%s: a position must be [x, y] (or [x, y, z]) of finite numbers, not %s"
                           % (where, _short(value)))


def _short(value):
    text = json.dumps(value)
    return text if len(text) <= 40 else text[:37] + "..."


def _check_coordinates(value, depth, where, kind):
    if depth == 0:
        _position(value, where)
        return
    if not isinstance(value, list):
        raise GeoJSONError("%s: %s coordinates must be an array, not %s"
                           % (where, kind, _short(value)))
    if kind == "Polygon" and depth == 1 and len(value) < 4:
        raise GeoJSONError("%s: a polygon's ring needs at least 4 positions, not %d"
                           % (where, len(value)))
    for index, item in enumerate(value):
        _check_coordinates(item, depth - 1, "%s[%d]" % (where, index),
                           "Polygon" if kind == "MultiPolygon" and depth == 3 else kind)


def check_geometry(geometry, where):
    if geometry is None:
        return
    if not isinstance(geometry, dict) or "type" not in geometry:
        raise GeoJSONError("%s: a geometry must be an object with a type" % where)
    kind = geometry["type"]
    if kind == "GeometryCollection":
        members = geometry.get("geometries")
        if not isinstance(members, list):
            raise GeoJSONError("%s: a GeometryCollection needs its geometries array" % where)
        for index, member in enumerate(members):
            check_geometry(member, "%s.geometries[%d]" % (where, index))
        return
    if kind not in GEOMETRIES:
        raise GeoJSONError("%s: unknown geometry type %s" % (where, _short(kind)))
    if "coordinates" not in geometry:
        raise GeoJSONError("%s: a %s without coordinates" % (where, kind))
    _check_coordinates(geometry["coordinates"], GEOMETRIES[kind], where + ".coordinates", kind)


def _check_feature(feature, where):
    if not isinstance(feature, dict) or feature.get("type") != "Feature":
        raise GeoJSONError("%s: not a Feature" % where)
    if "geometry" not in feature:
        raise GeoJSONError("%s: a Feature without a geometry member" % where)
    check_geometry(feature["geometry"], where + ".geometry")
    if feature.get("properties") is not None and not isinstance(feature["properties"], dict):
        raise GeoJSONError("%s.properties: must be an object or null" % where)


def check(document):
    """Raises GeoJSONError naming the first thing that is not GeoJSON to carry."""
    if isinstance(document, list):
        for index, feature in enumerate(document):
            _check_feature(feature, "[%d]" % index)
        return
    if not isinstance(document, dict):
        raise GeoJSONError("the file holds %s, not a GeoJSON object" % type(document).__name__)
    kind = document.get("type")
    if kind == "FeatureCollection":
        features = document.get("features")
        if not isinstance(features, list):
            raise GeoJSONError("a FeatureCollection needs its features array")
        for index, feature in enumerate(features):
            _check_feature(feature, "features[%d]" % index)
    elif kind == "Feature":
        _check_feature(document, "the Feature")
    else:
        check_geometry(document, "the geometry")


def load(path):
    """The checked document of a GeoJSON file; GeoJSONError says what is wrong and where."""
    try:
        with open(path, "rb") as source:
            data = source.read()
    except OSError as error:
        raise GeoJSONError("cannot be read: %s" % (error.strerror or error)) from None
    try:
        document = json.loads(data.decode("utf-8-sig"))
    except UnicodeDecodeError:
        raise GeoJSONError("is not UTF-8 text") from None
    except ValueError as error:
        raise GeoJSONError("is not JSON: %s" % error) from None
    check(document)
    return document


def _features(document):
    """The features of a document (a bare geometry counts as one)."""
    if isinstance(document, list):
        return document
    if document.get("type") == "FeatureCollection":
        return document["features"]
    if document.get("type") == "Feature":
        return [document]
    return [{"geometry": document}]


def _carry_coordinates(value, depth, matrix, reverse, kind):
    if depth == 0:
        x, y = matrices.apply(matrix, value[0], value[1])
        return [x, y, *value[2:]]
    carried = [_carry_coordinates(item, depth - 1, matrix, reverse,
                                  "Polygon" if kind == "MultiPolygon" and depth == 3 else kind)
               for item in value]
    if reverse and kind in ("Polygon", "MultiPolygon") and depth == 1:
        # A mirror reverses a ring's sense; reversing it back keeps the exterior's and the
        # holes' orientation as the file had them.
        carried.reverse()
    return carried


def _positions(value, depth):
    if depth == 0:
        yield value
        return
    for item in value:
        yield from _positions(item, depth - 1)


def _geometry_positions(geometry):
    if geometry is None:
        return
    if geometry["type"] == "GeometryCollection":
        for member in geometry["geometries"]:
            yield from _geometry_positions(member)
        return
    yield from _positions(geometry["coordinates"], GEOMETRIES[geometry["type"]])


def _carry_geometry(geometry, matrix, reverse):
    if geometry is None:
        return
    if geometry["type"] == "GeometryCollection":
        for member in geometry["geometries"]:
            _carry_geometry(member, matrix, reverse)
    else:
        geometry["coordinates"] = _carry_coordinates(
            geometry["coordinates"], GEOMETRIES[geometry["type"]], matrix, reverse,
            geometry["type"])
    _rebox(geometry, list(_geometry_positions(geometry)))


def _rebox(member, positions):
    if "bbox" not in member or not positions:
        return
    xs, ys = [p[0] for p in positions], [p[1] for p in positions]
    box = member["bbox"]
    if isinstance(box, list) and len(box) == 6:
        member["bbox"] = [min(xs), min(ys), box[2], max(xs), max(ys), box[5]]
    else:
        member["bbox"] = [min(xs), min(ys), max(xs), max(ys)]


def carry(document, mapping, inside):
    """A carried copy of a checked document: every position moved by `mapping` (transforms.Mapping),
    each feature with any position where `inside(x, y)` is false marked; returns (the copy, the
    number of features marked)."""
    carried = copy.deepcopy(document)
    matrix = mapping.matrix
    reverse = (matrix[0][0] * matrix[1][1] - matrix[0][1] * matrix[1][0]) < 0
    marked = 0
    features = _features(carried)
    every_position = []
    for feature in features:
        _carry_geometry(feature["geometry"], matrix, reverse)
        positions = list(_geometry_positions(feature["geometry"]))
        every_position += positions
        out = sum(1 for p in positions if not inside(p[0], p[1]))
        if out:
            marked += 1
            if "type" in feature:
                feature[OUTSIDE] = "entirely" if out == len(positions) else "partly"
        if "type" in feature:
            _rebox(feature, positions)
    if isinstance(carried, dict) and carried.get("type") in ("FeatureCollection", "Feature"):
        _rebox(carried, every_position)
    if isinstance(carried, dict) and carried.get("type") == "FeatureCollection":
        carried[CARRIED] = {"from": mapping.source, "to": mapping.target, "via": mapping.via,
                            "error_bound_pixels": round(mapping.bound, 3),
                            "features_outside": marked}
    return carried, marked


def text(document):
    return json.dumps(document, ensure_ascii=False) + "\n"
