"""Checks a study before any job runs, so that a typo or a stray file is found in a second rather
than when a shard reaches it.

A study is a folder holding the reference folder and the folder of images to align (`fix_data/`
and `ihc_data/`), or case folders that each hold them (`STUDY/<case>/fix_data`, ...), each case
aligned as its own study. A study may also hold whole-slide images in `fix_slides/` and
`ihc_slides/`, instead of or beside `fix_data/` and `ihc_data/`; such a study has no cases, and its
slides are opened here as the slide jobs open them (slides.open_slide: OpenSlide, or the workflow's
DICOM reader; one pixel read from each level), so that every slide that cannot be used is named at
once rather than by the job that meets it first. Refused before anything runs:

- no study given, a study that is not a folder, a study with neither the folders nor cases, a case
  holding slides;
- a folder of the study that cannot be listed;
- every entry that one run of halvo_alignment would stop at (a *stop*): a name whose extension is
  not in the tool's format table (or is a format it recognises and refuses), a folder, anything
  that is not a regular file (pipe, socket, device), a link that leads nowhere, an empty file;
- every entry that the tool would pass over without a word (a *skip*): a name that is not UTF-8;
- every entry that the workflow itself would leave out (an *omit*): a case folder holding
  ihc_data/ but no fix_data/ (or the reverse), any other entry of a study of cases or of a case,
  any other entry of a study beside its folders, a folder inside fix_slides/ or ihc_slides/ that
  is neither a DICOM slide (a folder of .dcm files) nor an MRXS slide's data folder. Names starting
  with a dot and the results folder are not entries of a study;
- every slide that cannot be used (not a slide, a truncated file, a level that cannot be read, a
  DICOM slide of several series or of a transfer syntax that is not read): refused even under
  check=warn, since the slides are planned together and one unusable slide stops them all.

Run as a program it prints what it finds:  study_check.py STUDY
"""

import os
import stat
import sys

from halvo_workflow.carrying import annotations

# The tool's format table (src/image_io/format_table.cpp): extensions, ASCII case ignored.
IMAGE_EXTENSIONS = frozenset({
    "png", "jpg", "jpeg", "gif", "webp", "pbm", "pam", "ppm", "pgm", "tif", "tiff", "tga",
    "dds", "bmp", "ico", "hdr", "exr", "ff", "qoi",
})
# Recognised by the tool only to name them in its refusal.
REFUSED_EXTENSIONS = frozenset({"avif"})


class Layout:
    """The pair of folders one run reads: references and the entries aligned to them, and which
    entry names the tool can read."""

    def __init__(self, references, entries, extensions, slides=None):
        self.references = references
        self.entries = entries
        self.extensions = extensions
        # The folders of slides (references, entries) that may stand in for either folder.
        self.slides = slides


# The layouts a study (or a case) may hold; the first one found is used.
LAYOUTS = (Layout("fix_data", "ihc_data", IMAGE_EXTENSIONS),)
# A study holding fix_slides/ or ihc_slides/: its slides are rendered into the pair of folders the
# tool reads, beside the study's own files of fix_data/ and ihc_data/ (if any).
SLIDE_LAYOUT = Layout("fix_data", "ihc_data", IMAGE_EXTENSIONS, slides=("fix_slides", "ihc_slides"))


class Finding:
    """One entry the tool would stop at (kind "stop") or pass over (kind "skip"), or that the
    workflow would leave out (kind "omit"). A `slide` finding is a slide that cannot be used: no
    run of the study can go on with it."""

    def __init__(self, kind, path, reason, slide=False):
        self.kind = kind
        self.path = path
        self.reason = reason
        self.slide = slide

    def line(self):
        return "  %s  %s: %s" % (self.kind, self.path, self.reason)


class StudyCheck:
    """What the check found: the runs to make (case name, folder, layout; the case name is empty
    for a study without cases), a reason to refuse at once (`fatal`, or None), and findings."""

    def __init__(self, study):
        self.study = study
        self.runs = []
        self.fatal = None
        self.findings = []

    @property
    def stops(self):
        return [finding for finding in self.findings
                if finding.kind == "stop" and not finding.slide]

    @property
    def omits(self):
        return [finding for finding in self.findings if finding.kind == "omit"]

    @property
    def unusable_slides(self):
        """The slides that cannot be used: check=warn does not run a study holding one."""
        return [finding for finding in self.findings if finding.slide]

    @property
    def skips(self):
        return [finding for finding in self.findings if finding.kind == "skip"]

    def message(self, running_anyway=False):
        """The one message that refuses the study, or None when it may run; `running_anyway`:
        the message that lists the findings of a study run under check=warn (which holds no
        slide that cannot be used) before it runs."""
        if self.fatal:
            return "halvo workflow: %s" % self.fatal
        if not self.findings:
            return None
        counts = []
        if self.unusable_slides:
            counts.append("%d %s that cannot be used"
                          % (len(self.unusable_slides),
                             "slide" if len(self.unusable_slides) == 1 else "slides"))
        if self.stops:
            counts.append("%d %s that halvo_alignment would stop at"
                          % (len(self.stops), "entry" if len(self.stops) == 1 else "entries"))
        if self.skips:
            counts.append("%d %s that it would pass over"
                          % (len(self.skips), "name" if len(self.skips) == 1 else "names"))
        if self.omits:
            counts.append("%d %s that the workflow would leave out"
                          % (len(self.omits), "entry" if len(self.omits) == 1 else "entries"))
        one = len(self.findings) == 1
        if self.unusable_slides:
            alone = len(self.unusable_slides) == 1
            advice = "remove or replace %s (no run can go on with %s)%s" % (
                "the slide" if alone else "the slides", "it" if alone else "them",
                "" if len(self.unusable_slides) == len(self.findings) else
                ", and remove or rename the rest")
        elif running_anyway:
            advice = None
        else:
            advice = "remove or rename %s, or run anyway with --config check=warn" % (
                "it" if one else "them")
        held = ", ".join(counts[:-1]) + " and " + counts[-1] if len(counts) > 1 else counts[0]
        return "\n".join(
            ["halvo workflow: study %s holds %s%s:"
             % (self.study, held, " (check=warn: running anyway)" if advice is None else
                "; " + advice)]
            + [finding.line() for finding in self.findings])


def shown(relative):
    """A path for messages: text when it decodes, its escaped bytes otherwise."""
    try:
        return os.fsdecode(relative).encode("utf-8").decode("utf-8")
    except UnicodeError:
        return repr(os.fsencode(relative))[2:-1]


def extension(name):
    """The text after the last dot of a name; None without a dot or with only a leading one."""
    dot = name.rfind(".")
    return None if dot <= 0 else name[dot + 1:]


def classify(folder, raw_name, layout):
    """(kind, reason) for an entry the tool would stop at or pass over, or None when it reads it.

    `raw_name` is the entry's name in bytes, as the folder lists it."""
    try:
        name = raw_name.decode("utf-8")
    except UnicodeDecodeError:
        return "skip", "the name is not UTF-8; the tool passes over it without a word"
    path = os.path.join(os.fsencode(folder), raw_name)
    suffix = extension(name)
    try:
        status = os.stat(path)
    except FileNotFoundError:
        return "stop", "a link that leads nowhere"
    except OSError as error:
        return "stop", "cannot be examined (%s)" % error.strerror
    if stat.S_ISDIR(status.st_mode):
        return "stop", "a folder"
    if not stat.S_ISREG(status.st_mode):
        return "stop", "not a regular file (a pipe, socket or device)"
    if suffix is None:
        return "stop", "no extension, so no image format"
    if suffix.lower() in REFUSED_EXTENSIONS:
        return "stop", "%s images are not supported" % suffix.upper()
    if suffix.lower() not in layout.extensions:
        return "stop", "the extension .%s is not an image format the tool reads" % suffix
    if status.st_size == 0:
        return "stop", "an empty file"
    if not os.access(path, os.R_OK):
        return "stop", "not readable"
    return None


def list_raw(folder):
    """The entry names of `folder` in bytes, or an error text when it cannot be listed."""
    try:
        return sorted(os.listdir(os.fsencode(folder))), None
    except OSError as error:
        return None, error.strerror or str(error)


def layout_of(folder):
    if any(os.path.lexists(os.path.join(folder, sub)) for sub in SLIDE_LAYOUT.slides):
        return SLIDE_LAYOUT
    for layout in LAYOUTS:
        if os.path.lexists(os.path.join(folder, layout.references)):
            return layout
    return None


# What a study (or a case) holds besides its entries: names starting with a dot (a file manager's,
# Snakemake's own .snakemake/) are not entries of a study.
def hidden(raw):
    return raw.startswith(b".")


def is_results(path, results):
    """Whether `path` is the results folder of this run, or of an earlier run of the workflow
    (it holds the workflow's .shards/plan.json): neither is an entry of the study."""
    if results is not None and (os.path.realpath(os.fsencode(path))
                                == os.path.realpath(os.fsencode(results))):
        return True
    return os.path.isfile(os.path.join(os.fsencode(path), b".shards", b"plan.json"))


def near_miss(folder, *wanted):
    """" (fix_dat/ is there: did you mean fix_data/?)" when `folder` holds a folder whose name is
    close to one of `wanted` (folders the layout needs, any of which would do, and `folder`
    lacks), else ""."""
    import difflib

    names, _ = list_raw(folder)
    # The folders of a layout are no misspelling of one another.
    layout_folders = {name for layout in LAYOUTS + (SLIDE_LAYOUT,)
                      for name in (layout.references, layout.entries, *(layout.slides or ()))}
    folders = [os.fsdecode(raw) for raw in names or ()
               if not hidden(raw) and os.path.isdir(os.path.join(os.fsencode(folder), raw))
               and os.fsdecode(raw) not in layout_folders]
    for name in wanted:
        close = difflib.get_close_matches(name, folders, n=1, cutoff=0.7)
        if close and close[0] not in wanted:
            return " (%s/ is there: did you mean %s/?)" % (shown(os.fsencode(close[0])), name)
    return ""


def listed_folders(names):
    """Folder names as a message lists them: "fix_slides/ and ihc_data/", "a/, b/ and c/"."""
    shown_names = ["%s/" % name for name in names]
    if len(shown_names) <= 1:
        return "".join(shown_names)
    return ", ".join(shown_names[:-1]) + " and " + shown_names[-1]


def folders_held(folder, layout):
    """The folders of `layout` that `folder` holds, references first (fix_data/, fix_slides/,
    ihc_data/, ihc_slides/ as there are), as the messages about it name them: its reference and
    entry folders even when they are missing, in a study without slides."""
    if not layout.slides:
        return [layout.references, layout.entries]
    ordered = [layout.references, layout.slides[0], layout.entries, layout.slides[1]]
    return [name for name in ordered if os.path.lexists(os.path.join(folder, name))]


def folder_finding(folder, raw, where):
    """The omit finding for a folder that the slide rules pass over (`where` is its path)."""
    return Finding("omit", where, "a folder, not a slide the workflow reads (slides are files, "
                   "or folders of a DICOM slide's .dcm files; the only other folders passed over "
                   "are MRXS slides' data folders beside their .mrxs file)")


def slide_folder_findings(folder, slide_sub, raw_names):
    """The folders of fix_slides/ or ihc_slides/ that are neither a DICOM slide nor an MRXS slide's
    data folder."""
    from halvo_workflow.slides import listing

    lowered = {raw.lower() for raw in raw_names}
    found = []
    for raw in raw_names:
        path = os.path.join(os.fsencode(folder), raw)
        if hidden(raw) or listing.is_slide(path):
            continue
        if raw.lower() + b".mrxs" in lowered:
            continue
        found.append(folder_finding(folder, raw, shown(os.path.join(os.fsencode(slide_sub),
                                                                    raw))))
    return found


def unreadable_level(handle):
    """Why a level of an open slide cannot be read (one pixel at its centre is read), or None."""
    from halvo_workflow.slides import errors

    for level, (level_width, level_height) in enumerate(handle.level_dimensions):
        downsample = handle.level_downsamples[level]
        location = (int(level_width // 2 * downsample), int(level_height // 2 * downsample))
        try:
            handle.read_region(location, level, (1, 1))
        except errors.UnreadableSlide as error:
            return "level %d cannot be read: %s" % (level, error.detail)
    return None


def slide_problem(path):
    """Why the slide at `path` cannot be used, or None: it is opened as every slide job opens it
    (slides.open_slide), and one pixel at the centre of each level is read (so a truncated file or
    an undecodable level is found without reading whole levels)."""
    from halvo_workflow.slides import errors, opening

    try:
        handle = opening.open_slide(path)
    except errors.NotASlide as error:
        return error.detail
    except errors.UnreadableSlide as error:
        return "cannot be read: %s" % error.detail
    with handle:
        width, height = handle.dimensions
        if width < 1 or height < 1:
            return "cannot be read: it has no pixels"
        return unreadable_level(handle)


def quietly(function, *arguments):
    """`function` with the process's standard error closed off: the TIFF library prints its own
    warnings and errors there, and the check's one message already holds the reason."""
    sys.stderr.flush()
    saved = os.dup(2)
    try:
        with open(os.devnull, "w") as null:
            os.dup2(null.fileno(), 2)
        return function(*arguments)
    finally:
        os.dup2(saved, 2)
        os.close(saved)


def slide_findings(folder, slide_sub, raw_names):
    """Every slide of fix_slides/ or ihc_slides/ that cannot be used."""
    from halvo_workflow.slides import dicom, listing

    try:
        import openslide  # noqa: F401
        have_openslide = True
    except ImportError:
        # Without OpenSlide the slide rules name the missing module themselves.
        have_openslide = False
    found = []
    base = os.path.join(os.fsencode(folder), os.fsencode(slide_sub))
    for raw in raw_names:
        path = os.path.join(base, raw)
        if not listing.is_slide(path):
            continue
        if not have_openslide and not dicom.is_dicom_slide(path):
            continue
        try:
            raw.decode("utf-8")
        except UnicodeDecodeError:
            # The slide rules refuse such a name with its own message.
            continue
        reason = quietly(slide_problem, os.fsdecode(path))
        if reason:
            found.append(Finding("stop", shown(os.path.join(os.fsencode(slide_sub), raw)),
                                 reason, slide=True))
    return found


def extra_entries(folder, case, layout, results):
    """The entries of a study or case that are none of its layout's folders: the workflow passes
    over them."""
    names, _ = list_raw(folder)
    known = {os.fsencode(name) for name in (layout.references, layout.entries,
                                            *(layout.slides or ()))}
    beside = listed_folders(folders_held(folder, layout))
    missing = [name for name in (layout.references, layout.entries, *(layout.slides or ()),
                                 annotations.FOLDER)
               if not os.path.lexists(os.path.join(folder, name))]
    found = []
    for raw in names or ():
        path = os.path.join(os.fsencode(folder), raw)
        if hidden(raw) or raw in known or is_results(path, results):
            continue
        if raw == os.fsencode(annotations.FOLDER) and os.path.isdir(path):
            # The annotations drawn on the study's images (carrying/annotations.py).
            continue
        # A folder named close to one the study lacks is most likely that one misspelt.
        hint = ""
        if os.path.isdir(path) and missing:
            import difflib

            close = difflib.get_close_matches(os.fsdecode(raw), missing, n=1, cutoff=0.7)
            hint = " (did you mean %s/?)" % close[0] if close else ""
        found.append(Finding("omit", shown(os.path.join(os.fsencode(case), raw)),
                             "%s beside %s: the workflow passes over it%s"
                             % ("a folder" if os.path.isdir(path) else "an entry", beside, hint)))
    return found


def check_study(study, results=None):
    """Examines `study` (a path, or None / "" when none was given); `results` is the folder the
    results go to (by default STUDY/results), which is no entry of the study."""
    from halvo_workflow.slides import listing

    check = StudyCheck(study)
    if not study:
        check.fatal = ("no study given: add --config study=FOLDER (a folder holding fix_data/ "
                       "and ihc_data/ or fix_slides/ and ihc_slides/, or case folders that hold "
                       "fix_data/ and ihc_data/)")
        return check
    if not os.path.isdir(study):
        check.fatal = "study %s is not a folder%s" % (
            study, "" if os.path.lexists(study) else " (it does not exist)")
        return check
    if results is None:
        results = os.path.join(study, "results")
    layout = layout_of(study)
    left_out = []
    if layout is not None:
        candidates = [("", study, layout)]
    else:
        names, error = list_raw(study)
        if names is None:
            check.fatal = "cannot list study %s: %s" % (study, error)
            return check
        candidates = []
        for raw in names:
            folder = os.path.join(study, os.fsdecode(raw))
            if hidden(raw) or is_results(folder, results):
                continue
            if os.path.isdir(folder) and layout_of(folder) is not None:
                if layout_of(folder).slides:
                    check.fatal = ("study %s: case %s holds slides, but a study of slides has no "
                                   "cases: run each case of slides as its own study (study=%s)"
                                   % (study, shown(raw), shown(folder)))
                    return check
                if not os.path.lexists(os.path.join(folder, layout_of(folder).entries)):
                    left_out.append(Finding("omit", shown(raw), "a case holding %s/ but no %s/: "
                                            "the workflow does not run it%s"
                                            % (layout_of(folder).references,
                                               layout_of(folder).entries,
                                               near_miss(folder, layout_of(folder).entries))))
                    continue
                candidates.append((os.fsdecode(raw), folder, layout_of(folder)))
            elif os.path.isdir(folder) and any(os.path.lexists(os.path.join(folder, each.entries))
                                               for each in LAYOUTS):
                left_out.append(Finding("omit", shown(raw), "a case holding %s/ but no %s/: the "
                                        "workflow does not run it%s"
                                        % (LAYOUTS[0].entries, LAYOUTS[0].references,
                                           near_miss(folder, LAYOUTS[0].references))))
            else:
                left_out.append(Finding("omit", shown(raw), "%s beside the cases: the workflow "
                                        "passes over it%s" % (
                                            "a folder holding no %s/" % LAYOUTS[0].references
                                            if os.path.isdir(folder) else "an entry",
                                            near_miss(folder, LAYOUTS[0].references)
                                            if os.path.isdir(folder) else "")))
        if not candidates:
            wanted = " or ".join(["%s/" % each.references for each in LAYOUTS]
                                 + ["%s/" % SLIDE_LAYOUT.slides[0]])
            check.fatal = ("study %s holds no %s (nor case folders holding one)"
                           % (study, wanted))
            return check
    check.findings.extend(left_out)
    for case, folder, layout in candidates:
        unreadable = []
        check.findings.extend(extra_entries(folder, case, layout, results))
        for sub, slide_sub in zip((layout.references, layout.entries),
                                  layout.slides or (None, None)):
            path = os.path.join(folder, sub)
            slide_path = slide_sub and os.path.join(folder, slide_sub)
            slide_count = 0
            if slide_path and os.path.lexists(slide_path):
                slide_names, error = list_raw(slide_path)
                if slide_names is None:
                    unreadable.append("cannot list %s: %s" % (shown(slide_sub), error))
                    continue
                # The slide rules pass over dot-files and folders other than DICOM slides (the
                # folders of MRXS slides' data).
                slide_count = sum(1 for raw in slide_names
                                  if listing.is_slide(os.path.join(os.fsencode(slide_path), raw)))
                check.findings.extend(slide_folder_findings(slide_path, slide_sub, slide_names))
                check.findings.extend(slide_findings(folder, slide_sub, slide_names))
                if not os.path.lexists(path):
                    if sub == layout.references and not slide_count:
                        unreadable.append("%s/ is empty" % shown(slide_sub))
                    continue
            if not os.path.lexists(path):
                unreadable.append("%s is missing%s" % (shown(os.path.join(case, sub))
                                                       if not slide_sub else
                                                       "%s/ (or %s/)" % (sub, slide_sub),
                                                       near_miss(folder, sub, *(
                                                           [slide_sub] if slide_sub else []))))
                continue
            names, error = list_raw(path)
            if names is None:
                unreadable.append("cannot list %s: %s" % (shown(os.path.join(case, sub)), error))
                continue
            if sub == layout.references and not names and not slide_count:
                unreadable.append("%s/ is empty%s" % (
                    shown(os.path.join(case, sub)),
                    " (and %s/ holds no slide)" % slide_sub if slide_path and
                    os.path.lexists(slide_path) else ""))
            for raw in names:
                found = classify(path, raw, layout)
                if found:
                    check.findings.append(Finding(found[0], shown(
                        os.path.join(os.fsencode(case), os.fsencode(sub), raw)), found[1]))
        if unreadable:
            check.fatal = "study %s: %s" % (study, "; ".join(unreadable))
            return check
        check.runs.append((case, folder, layout))
    return check


def main(arguments):
    if len(arguments) != 1:
        print("usage: study_check.py STUDY", file=sys.stderr)
        return 2
    check = check_study(os.path.abspath(arguments[0]))
    message = check.message()
    if message:
        print(message, file=sys.stderr)
        return 1
    cases = [case for case, _, _ in check.runs if case]
    print("study %s can run%s" % (check.study, " as %d %s: %s" % (
        len(cases), "case" if len(cases) == 1 else "cases", ", ".join(cases)) if cases else ""))
    return 0
