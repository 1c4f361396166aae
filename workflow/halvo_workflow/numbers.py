"""How the workflow writes a number for people and tables: one formatter, so that offsets.tsv,
the pages and the plot say a value the same way. No value is ever written as `-0` (or `-0.000`):
a value that rounds to zero is zero."""


def _unsigned_zero(text):
    """`text` without the minus sign of a value that rounded to zero."""
    if text.startswith("-") and not text.strip("-+0.,"):
        return text[1:]
    return text


def figure(value):
    """At most three decimals, no trailing zeros, never `-0`: 2.5 -> "2.5", -0.0004 -> "0"."""
    text = ("%.3f" % value).rstrip("0").rstrip(".")
    return "0" if text in ("-0", "") else text


def signed(value):
    """As figure(), with a plus sign before a positive value: "+2.5", "0", "-1"."""
    text = figure(value)
    return "+" + text if value > 0 and text != "0" else text


def tick(value):
    """Six significant digits, never `-0`: a plot's axis label, a pixel size (0.25, 2, 1e-05)."""
    text = ("%.6g" % value).rstrip(".")
    return "0" if text == "-0" else text


def fixed(value, places):
    """Exactly `places` decimals, as a column of correlations reads: 0.9 -> "0.900" (3),
    -0.0004 -> "0.000"."""
    return _unsigned_zero("%.*f" % (places, value))


def percent(share):
    """A share as a whole percentage: 0.954 -> "95%"."""
    return fixed(100 * share, 0) + "%"


def pixels(value):
    """A whole number of pixels with its sign, as a translation reads: "+12", "-3", "+0"."""
    return "%+d" % value


def grouped(value):
    """A whole number with thousands grouped: 12345.6 -> "12,346"."""
    return "{:,}".format(round(value))


def counted(count, one, many=None):
    """A count with its noun, singular for one: (1, "entry", "entries") -> "1 entry",
    (3, "shard") -> "3 shards"."""
    return "%d %s" % (count, one if count == 1 else (many or one + "s"))
