"""The pages' templates (pages/templates/): one Jinja2 environment that escapes every value
written into HTML or SVG, fails on a value the page was not given, and writes numbers only
through halvo_workflow.numbers."""

import functools
import os
from urllib.parse import quote

import jinja2

from halvo_workflow import numbers

TEMPLATES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "templates")


def href(path):
    """A relative link for a file path (each part quoted, so any file name works)."""
    return quote(path.replace(os.sep, "/"))


@functools.lru_cache(maxsize=None)
def environment():
    """The templates' environment, with the number formats and `href` as filters: made once per
    process (the gather and index jobs share Snakemake's), so that each template is compiled
    once; rendering from it is safe from several threads."""
    env = jinja2.Environment(loader=jinja2.FileSystemLoader(TEMPLATES),
                             autoescape=jinja2.select_autoescape(["html", "svg"]),
                             undefined=jinja2.StrictUndefined, keep_trailing_newline=True,
                             trim_blocks=True, lstrip_blocks=True)
    env.filters.update(figure=numbers.figure, signed=numbers.signed, tick=numbers.tick,
                       fixed=numbers.fixed, percent=numbers.percent, pixels=numbers.pixels,
                       grouped=numbers.grouped, href=href)
    return env


def render(name, **values):
    """The text of template `name` filled with `values`."""
    return environment().get_template(name).render(**values)
