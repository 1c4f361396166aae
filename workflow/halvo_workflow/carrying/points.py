"""map_points.py: a CSV of points (columns x and y, full-resolution pixels of one image of a
study, a slide's level 0) mapped onto another image of the same run by its transforms.json.

Every other column is kept as it is; x and y are replaced by the mapped point (at most three
decimals), and two columns are added: `inside` (yes / no: whether the point lies on the target
image) and `error_bound` (the transform's bound in the target's pixels)."""

import argparse
import csv
import sys

from halvo_workflow.carrying import transforms

USAGE = ("map_points.py TRANSFORMS --from IMAGE --to IMAGE [POINTS.csv] [-o OUT.csv]\n"
         "  TRANSFORMS: a run's transforms.json (RESULTS/transforms.json, or\n"
         "  RESULTS/<case>/transforms.json); IMAGE: an image's path in the study\n"
         "  (ihc_slides/cd3.svs, fix_data/he.png) or its file name alone when no other image\n"
         "  has it; POINTS.csv (standard input when absent or -) has columns x and y")


class PointError(Exception):
    pass


def _figure(value):
    text = "%.3f" % value
    text = text.rstrip("0").rstrip(".")
    return "0" if text in ("-0", "") else text


def map_rows(reader, mapping, document, writer_of):
    """Maps every row of a csv.DictReader; `writer_of(fieldnames)` gives the csv.DictWriter."""
    fields = reader.fieldnames or []
    missing = [name for name in ("x", "y") if name not in fields]
    if missing:
        raise PointError("the points need columns x and y; the header has %s"
                         % (", ".join(fields) if fields else "nothing"))
    added = [name for name in ("inside", "error_bound") if name not in fields]
    writer = writer_of(fields + added)
    writer.writeheader()
    for number, row in enumerate(reader, 2):
        try:
            x, y = float(row["x"]), float(row["y"])
        except (TypeError, ValueError):
            raise PointError("line %d: x and y must be numbers, not %r and %r"
                             % (number, row["x"], row["y"])) from None
        mapped_x, mapped_y = mapping.apply(x, y)
        row["x"], row["y"] = _figure(mapped_x), _figure(mapped_y)
        row["inside"] = "yes" if transforms.inside(document, mapping.target, mapped_x,
                                                   mapped_y) else "no"
        row["error_bound"] = _figure(mapping.bound)
        writer.writerow(row)


def main(arguments, stdin=None, stdout=None):
    import io

    stdin, stdout = stdin or sys.stdin, stdout or sys.stdout
    parser = argparse.ArgumentParser(prog="map_points.py", usage=USAGE)
    parser.add_argument("transforms")
    parser.add_argument("--from", dest="source", required=True)
    parser.add_argument("--to", dest="target", required=True)
    parser.add_argument("points", nargs="?", default="-")
    parser.add_argument("-o", "--output", default="-")
    options = parser.parse_intermixed_args(arguments)
    out = io.StringIO()
    try:
        document = transforms.read(options.transforms)
        mapping = transforms.between(document, options.source, options.target)
        if options.points == "-":
            text = stdin.read()
        else:
            with open(options.points, newline="", encoding="utf-8-sig") as source:
                text = source.read()
        map_rows(csv.DictReader(io.StringIO(text, newline="")), mapping, document,
                 lambda fields: csv.DictWriter(out, fields, lineterminator="\n"))
    except (transforms.TransformError, PointError) as error:
        print("map_points.py: %s" % error, file=sys.stderr)
        return 1
    except OSError as error:
        print("map_points.py: %s: %s" % (error.filename, error.strerror), file=sys.stderr)
        return 1
    except UnicodeDecodeError:
        print("map_points.py: %s is not UTF-8 text" % options.points, file=sys.stderr)
        return 1
    # Written only once every row is mapped: a bad row leaves no half-written file.
    if options.output == "-":
        stdout.write(out.getvalue())
    else:
        from halvo_workflow import files

        files.write_atomically(options.output, out.getvalue())
    return 0
