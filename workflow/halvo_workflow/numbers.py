"""How the workflow writes a number for people and tables: one formatter, so that offsets.tsv,
the pages and the plot say a value the same way."""


def figure(value):
    """At most three decimals, no trailing zeros, never `-0`: 2.5 -> "2.5", -0.0004 -> "0"."""
    text = ("%.3f" % value).rstrip("0").rstrip(".")
    return "0" if text in ("-0", "") else text


def signed(value):
    """As figure(), with a plus sign before a positive value: "+2.5", "0", "-1"."""
    text = figure(value)
    return "+" + text if value > 0 and text != "0" else text


def tick(value):
    """A plot's axis label: six significant digits, never `-0`."""
    text = ("%.6g" % value).rstrip(".")
    return "0" if text == "-0" else text
