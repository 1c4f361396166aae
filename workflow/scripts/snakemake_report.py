#!/usr/bin/env python3
"""Runs snakemake with the scripts and license texts of its HTML report read from local files.

Snakemake 7 downloads the JavaScript libraries and license texts that it embeds in a report
(`--report out.html`). This launcher runs snakemake in this process with every argument passed
through, after pointing the report's resource loader at the copies that
workflow/scripts/fetch_report_resources keeps in workflow/.report-resources/, so that a report is
built without network access:

  workflow/scripts/snakemake_report.py -s workflow/Snakefile --profile workflow/profiles/local \\
      --config study=example --report report.html

HALVO_REPORT_RESOURCES names another folder of copies.
"""

import os
import shutil
import sys

SCRIPTS = os.path.dirname(os.path.abspath(__file__))
FETCH = os.path.join(SCRIPTS, "fetch_report_resources")
DEFAULT_RESOURCES = os.path.join(os.path.dirname(SCRIPTS), ".report-resources")

CDNJS = "https://cdnjs.cloudflare.com/ajax/libs/"
LICENSES = "https://raw.githubusercontent.com/"

# The addresses Snakemake 7.21 asks for, and the file of the resources folder that stands for each.
LOCAL_COPIES = {
    CDNJS + "react/18.2.0/umd/react.production.min.js": "react.production.min.js",
    CDNJS + "react-dom/18.2.0/umd/react-dom.production.min.js": "react-dom.production.min.js",
    CDNJS + "vega/5.21.0/vega.js": "vega.js",
    CDNJS + "vega-lite/5.2.0/vega-lite.js": "vega-lite.js",
    CDNJS + "vega-embed/6.20.8/vega-embed.js": "vega-embed.js",
    "https://cdn.tailwindcss.com/3.0.23?plugins=forms@0.4.0,typography@0.5.2": "tailwindcss.js",
    LICENSES + "snakemake/snakemake/main/LICENSE.md": "snakemake.LICENSE",
    LICENSES + "pygments/pygments/master/LICENSE": "pygments.LICENSE",
    LICENSES + "tailwindlabs/tailwindcss/master/LICENSE": "tailwindcss.LICENSE",
    LICENSES + "facebook/react/main/LICENSE": "react.LICENSE",
    LICENSES + "vega/vega/main/LICENSE": "vega.LICENSE",
    LICENSES + "vega/vega-lite/next/LICENSE": "vega-lite.LICENSE",
    LICENSES + "vega/vega-embed/next/LICENSE": "vega-embed.LICENSE",
    LICENSES + "tailwindlabs/heroicons/master/LICENSE": "heroicons.LICENSE",
}

# Set while this launcher runs again under the Python that has snakemake installed.
REEXEC = "HALVO_SNAKEMAKE_REPORT_REEXEC"


def resources_folder():
    return os.path.abspath(os.environ.get("HALVO_REPORT_RESOURCES") or DEFAULT_RESOURCES)


def missing_copies(folder):
    return sorted(name for name in set(LOCAL_COPIES.values())
                  if not os.path.isfile(os.path.join(folder, name)))


def missing_message(url, path):
    return ("the report needs %s, whose local copy %s is missing; run %s to fetch the report's "
            "resources" % (url, path, FETCH))


def local_loader(folder, original, is_local_file, error):
    """A stand-in for Snakemake's get_resource_as_string that reads remote resources from folder.

    Names of the report template's own files still go to the original loader; any other address
    is an error that names it, since nothing is downloaded.
    """

    def get_resource_as_string(path_or_uri):
        name = LOCAL_COPIES.get(path_or_uri)
        if name is not None:
            path = os.path.join(folder, name)
            if not os.path.isfile(path):
                raise error(missing_message(path_or_uri, path))
            with open(path, encoding="utf-8") as text:
                return text.read()
        if is_local_file(path_or_uri):
            return original(path_or_uri)
        raise error("the report needs %s, which has no local copy in %s (this launcher knows the "
                    "resources of Snakemake 7.21)" % (path_or_uri, folder))

    return get_resource_as_string


def patch_report_loader(folder):
    from snakemake.common import is_local_file
    from snakemake.exceptions import WorkflowError
    import snakemake.report
    import snakemake.report.data.common
    import snakemake.report.data.packages

    original = snakemake.report.data.common.get_resource_as_string
    loader = local_loader(folder, original, is_local_file, WorkflowError)
    # The report module and the package list hold their own references to the loader.
    for module in (snakemake.report.data.common, snakemake.report, snakemake.report.data.packages):
        module.get_resource_as_string = loader


def python_of_snakemake():
    """The interpreter named on the first line of the snakemake command, if it names one."""
    command = shutil.which("snakemake")
    if command is None:
        return None
    with open(command, "rb") as script:
        first = script.readline().decode(errors="replace").strip()
    if not first.startswith("#!"):
        return None
    words = first[2:].split()
    if len(words) != 1 or not os.access(words[0], os.X_OK):
        return None
    return words[0]


def main():
    try:
        import snakemake
    except ImportError:
        # Another Python came first on PATH; run again under the one the snakemake command uses.
        python = python_of_snakemake()
        if python is None or os.environ.get(REEXEC):
            print("snakemake_report: this Python (%s) cannot import snakemake" % sys.executable,
                  file=sys.stderr)
            return 1
        os.environ[REEXEC] = "1"
        os.execv(python, [python, os.path.abspath(__file__), *sys.argv[1:]])

    folder = resources_folder()
    if any(word == "--report" or word.startswith("--report=") for word in sys.argv[1:]):
        missing = missing_copies(folder)
        if missing:
            print("snakemake_report: the report's resources %s are missing from %s; run %s to "
                  "fetch them" % (", ".join(missing), folder, FETCH), file=sys.stderr)
            return 1
    patch_report_loader(folder)
    sys.argv = ["snakemake", *sys.argv[1:]]
    return snakemake.main()


if __name__ == "__main__":
    sys.exit(main())
