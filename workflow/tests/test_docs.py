"""The commands of README.md and workflow/README.md, run as a reader runs them.

Every fenced block of the two READMEs is read here, not copied: a block tagged `sh` holds commands
(one a line, `\\` continuing a line, `#` starting a comment; the READMEs show no prompts), a block
tagged `python` a snippet, and a block without a language (or tagged `json`) output or a listing. Each command is
looked up in COMMANDS by its program (a script by its path from the repository's root) and, where
one program's commands are tried differently, a word of the command; a command the table does not
know fails the test until someone says there how it runs:

- run: as shown, in a working folder laid out like the repository after its installers ran (its
  files, the build folder of the programs under test, example/ written by halvo_make_example as
  scripts/run-example writes it);
- dry-run: as shown with `--dry-run` appended (Snakemake plans every job, runs none);
- check: not run (it installs Debian packages, fetches from the network, or builds into the build
  folder under test); the paths it names must exist in the repository, its flags must be in the
  program's help, and the CMake targets and options it names must be the project's.

A `python` snippet runs in the folder of the working folder that PYTHON_BLOCKS names, after the
names it leaves to the reader are given. Every command, whatever its class, has its `--config KEY=VALUE` keys checked against
workflow/config/config.yaml and workflow/schemas/config.schema.yaml, and a `--profile` folder
given relative to the repository's root must exist. The cluster's shared file system of the
READMEs (`/shared/...`) stands as a folder of the working folder, holding the install prefix and a
study written by halvo_make_example.

Run by ctest with the paths of the built programs:
  test_docs.py --tool BIN --overlay BIN --make-example BIN
"""

import collections
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

TESTS = os.path.dirname(os.path.abspath(__file__))
WORKFLOW = os.path.dirname(TESTS)
REPOSITORY = os.path.dirname(WORKFLOW)
sys.path.insert(0, TESTS)
import test_programs  # noqa: E402

try:
    import yaml
except ImportError:
    # Debian's python3-yaml, seen by the snakemake command's Python.
    test_programs.run_under_system_python(__file__)
    raise

from test_programs import PROGRAMS, main  # noqa: E402

DOCS = ("README.md", "workflow/README.md")

RUN, DRY_RUN, CHECK, SHELL = "run", "dry-run", "check", "shell"

# How each command is tried: (program, words the command must also hold) -> (class, why). The
# most specific key that matches wins.
COMMANDS = {
    ("scripts/run-example",): (CHECK, "installs Debian packages (scripts/setup) and builds"),
    ("scripts/run-workflow-example",): (CHECK, "installs Debian packages and builds"),
    ("scripts/test",): (CHECK, "installs Debian packages, builds and runs the whole suite"),
    ("workflow/scripts/fetch_report_resources",): (CHECK, "fetches from npm"),
    ("cmake", "-S"): (CHECK, "configures the build folder under test"),
    ("cmake", "--build"): (CHECK, "builds into the build folder under test"),
    ("cmake", "--install"): (RUN, "copies the build into the prefix, here a temporary folder"),
    ("snakemake",): (DRY_RUN, "a Slurm submission, or a study of slides (renderings)"),
    ("snakemake", "study=example"): (RUN, "the bundled example: a few seconds"),
    ("workflow/scripts/snakemake_report.py",): (RUN, "the bundled example's report: seconds"),
    ("mkdir",): (RUN, "quick"),
    ("vips", "resize"): (RUN, "four pyramidal TIFFs of the example: a few seconds"),
    ("workflow/scripts/map_points.py",): (RUN, "points of the bundled example's results"),
    ("printf",): (RUN, "quick"),
    ("for",): (SHELL, "a loop"),
    ("do",): (SHELL, "a loop"),
    ("done",): (SHELL, "a loop"),
}

# Where the help of a checked command's program lists its flags, by the command's COMMANDS key.
HELP = {
    ("cmake", "-S"): ["cmake", "--help"],
    ("cmake", "--build"): ["cmake", "--build"],
    ("cmake", "--install"): ["cmake", "--install"],
}

# Text of the commands that names what a reader supplies, and what the working folder gives
# instead. `PARTITION` stays: no job is submitted in a dry run.
PLACEHOLDERS = {
    "/shared/": "{work}/shared/",
}

# Python snippets, by a word the snippet holds: the folder of the working folder it runs in, and
# the names it leaves to the reader.
PYTHON_BLOCKS = {
    "results/offsets.tsv": ("example", "polygon = [(12, 30), (300, 30), (300, 200), (12, 200)]\n"),
}

# What a block's language says of its lines.
COMMAND_LANGUAGES = ("sh",)
TEXT_LANGUAGES = ("", "json")
SNIPPET_LANGUAGES = ("python",)

SEPARATORS = set(";&|()")
ASSIGNMENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*=")
FENCE = re.compile(r"^(?P<indent> *)```(?P<language>[\w+-]*)\s*$")
FENCE_END = re.compile(r"^ *```\s*$")

# line: the line number of the opening fence.
Block = collections.namedtuple("Block", "doc line language lines")
Command = collections.namedtuple("Command", "doc line text words")


def code_blocks(doc, text):
    """The fenced blocks of a Markdown text, each line without the indent of its fence."""
    blocks = []
    lines = text.splitlines()
    index = 0
    while index < len(lines):
        fence = FENCE.match(lines[index])
        index += 1
        if not fence:
            continue
        indent = len(fence.group("indent"))
        start = index
        body = []
        while index < len(lines) and not FENCE_END.match(lines[index]):
            line = lines[index]
            body.append(line[indent:] if not line[:indent].strip() else line)
            index += 1
        if index == len(lines):
            raise ValueError("%s:%d: a code block that is never closed" % (doc, start))
        index += 1
        blocks.append(Block(doc, start, fence.group("language"), body))
    return blocks


def without_comment(line):
    """The line up to a `#` that starts a word outside quotes, as the shell reads it."""
    quote = None
    for position, char in enumerate(line):
        if quote:
            if char == quote:
                quote = None
        elif char in "'\"":
            quote = char
        elif char == "#" and (position == 0 or line[position - 1].isspace()):
            return line[:position].rstrip()
    return line.rstrip()


def logical_lines(block):
    """(line number, text) of each line of a block of commands, continuation lines joined and
    comments removed; lines holding only a comment give none."""
    pending, first = [], None
    for number, line in enumerate(block.lines, block.line + 1):
        if first is None:
            first = number
        text = without_comment(line)
        if text.endswith("\\"):
            pending.append(text[:-1].rstrip())
            continue
        pending.append(text)
        joined = " ".join(part.strip() for part in pending if part.strip())
        if joined:
            yield first, joined
        pending, first = [], None
    if pending:
        yield first, " ".join(part.strip() for part in pending if part.strip())


def simple_commands(text):
    """The words of each simple command of a line (split at ;, &&, ||, |, parentheses)."""
    lexer = shlex.shlex(text, posix=True, punctuation_chars="".join(sorted(SEPARATORS)))
    lexer.whitespace_split = True
    lexer.commenters = ""
    commands, words = [], []
    for token in lexer:
        if set(token) <= SEPARATORS:
            if words:
                commands.append(words)
            words = []
        else:
            words.append(token)
    if words:
        commands.append(words)
    return commands


def program_words(words):
    """The words from the program on: without leading assignments, a script without `./`."""
    rest = list(words)
    while rest and ASSIGNMENT.match(rest[0]):
        rest.pop(0)
    if rest:
        rest[0] = rest[0][2:] if rest[0].startswith("./") else rest[0]
    return rest


def table_key(words):
    """The COMMANDS key of a simple command (SHELL's for a bare assignment), or None."""
    words = program_words(words)
    if not words:
        return ("=",)
    keys = [key for key in COMMANDS
            if key[0] == words[0] and all(word in words[1:] for word in key[1:])]
    return max(keys, key=len) if keys else None


def how(key):
    return (SHELL, "an assignment") if key == ("=",) else COMMANDS[key]


def commands(block):
    """The commands of a block of commands: (line, logical line, its simple commands)."""
    return [(number, text, simple_commands(text)) for number, text in logical_lines(block)]


def config_keys():
    with open(os.path.join(WORKFLOW, "config", "config.yaml"), encoding="utf-8") as text:
        defaults = set(yaml.safe_load(text))
    with open(os.path.join(WORKFLOW, "schemas", "config.schema.yaml"), encoding="utf-8") as text:
        schema = set(yaml.safe_load(text)["properties"])
    return defaults & schema


def cmake_names():
    """The project's CMake targets and cache options."""
    targets, options = set(), set()
    for folder, subfolders, files in os.walk(REPOSITORY):
        subfolders[:] = [name for name in subfolders
                         if not name.startswith((".", "build")) and name != "example"]
        if "CMakeLists.txt" not in files:
            continue
        with open(os.path.join(folder, "CMakeLists.txt"), encoding="utf-8") as text:
            source = text.read()
        targets.update(re.findall(r"add_(?:executable|library|custom_target)\(\s*([\w.-]+)",
                                  source))
        options.update(re.findall(r"option\(\s*(\w+)", source))
        options.update(re.findall(r"set\(\s*(\w+)[^)]*\bCACHE\b", source))
    return targets, options


_help_texts = {}


def help_text(key):
    if key not in _help_texts:
        shown = subprocess.run(HELP[key], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               text=True, check=False)
        _help_texts[key] = shown.stdout
    return _help_texts[key]


def flag_of(word):
    """The flag a word gives: `--name` of `--name=value`, `-j` of `-j2`, `-D` of `-DNAME=V`."""
    if word.startswith("--"):
        return word.split("=", 1)[0]
    return word[:2]


def values_after(words, flags):
    """The words after any of the flags, up to the next flag."""
    values, taking = [], False
    for word in words:
        if word.startswith("-"):
            taking = word in flags
        elif taking:
            values.append(word)
    return values


def command_problems(doc, number, words, root):
    """What a simple command names that does not exist; [] when all is there."""
    key = table_key(words)
    where = "%s:%d: `%s`" % (doc, number, " ".join(words))
    if key is None:
        return ["%s: not in COMMANDS of %s; say there how it runs (run, dry-run or check)"
                % (where, os.path.basename(__file__))]
    words = program_words(words)
    problems = []
    for word in words:
        for placeholder in re.findall(r"<\w[^<>]*>", word):
            problems.append("%s: the placeholder %s is not in PLACEHOLDERS" % (where, placeholder))
    keys = config_keys()
    for setting in values_after(words, {"--config", "-C"}):
        name = setting.split("=", 1)[0]
        if "=" not in setting or name not in keys:
            problems.append("%s: --config %s: not a key of config/config.yaml and "
                            "schemas/config.schema.yaml" % (where, setting))
    for profile in values_after(words, {"--profile"}):
        if "$" not in profile and not os.path.isabs(profile) and not os.path.isfile(
                os.path.join(root, profile, "config.yaml")):
            problems.append("%s: --profile %s: no such profile folder" % (where, profile))
    if how(key)[0] != CHECK:
        return problems
    for word in words:
        if ("/" in word and not word.startswith("-") and not os.path.isabs(word)
                and not set("$*=[") & set(word)
                and not os.path.exists(os.path.join(root, word))):
            problems.append("%s: %s does not exist in the repository" % (where, word))
    if not os.access(os.path.join(root, words[0]), os.X_OK) and "/" in words[0]:
        problems.append("%s: %s is not executable" % (where, words[0]))
    flags = [flag_of(word) for word in words[1:] if word.startswith("-") and word != "-"]
    if flags and key not in HELP:
        problems.append("%s: its flags %s cannot be checked: name the program's help in HELP"
                        % (where, " ".join(flags)))
    elif flags:
        shown = help_text(key)
        for flag in flags:
            if not re.search(r"(?<![\w-])%s(?![\w-])" % re.escape(flag), shown):
                problems.append("%s: %s is not in `%s`" % (where, flag, " ".join(HELP[key])))
    if words[0] == "cmake":
        targets, options = cmake_names()
        for target in values_after(words, {"--target", "-t"}):
            if target not in targets:
                problems.append("%s: the project has no target %s" % (where, target))
        for word in words:
            name = word[2:].split("=", 1)[0].split(":", 1)[0]
            if word.startswith("-DHALVO_") and name not in options:
                problems.append("%s: the project has no option %s" % (where, name))
    return problems


def doc_problems(doc, text, root=REPOSITORY):
    """Everything in a README's blocks that a reader would meet broken, without running it."""
    problems = []
    programs = {key[0] for key in COMMANDS if how(key)[0] != SHELL}
    for block in code_blocks(doc, text):
        if block.language in COMMAND_LANGUAGES:
            for number, line, simple in commands(block):
                for words in simple:
                    problems += command_problems(doc, number, words, root)
                kinds = {how(table_key(words))[0] for words in simple if table_key(words)}
                if CHECK in kinds and len(simple) > 1:
                    problems.append("%s:%d: `%s`: a command that is not run shares its line"
                                    % (doc, number, line))
                if DRY_RUN in kinds and len(simple) > 1:
                    problems.append("%s:%d: `%s`: a dry run must be alone on its line"
                                    % (doc, number, line))
        elif block.language in TEXT_LANGUAGES:
            for number, line in enumerate(block.lines, block.line + 1):
                words = program_words(line.split())
                if words and words[0] in programs:
                    problems.append("%s:%d: `%s` looks like a command in a block without a "
                                    "language; tag the block sh" % (doc, number, line.strip()))
        elif block.language in SNIPPET_LANGUAGES:
            known = [word for word in PYTHON_BLOCKS if word in "\n".join(block.lines)]
            if len(known) != 1:
                problems.append("%s:%d: a python block not in PYTHON_BLOCKS (or in several)"
                                % (doc, block.line))
        else:
            problems.append("%s:%d: a block of language %r: say in %s how its lines are read"
                            % (doc, block.line, block.language, os.path.basename(__file__)))
    return problems


def block_script(block, work):
    """The shell script that runs a block as COMMANDS says: checked lines as `:`, dry runs with
    --dry-run, placeholders given."""
    lines = ["set -eu"]
    for number, line, simple in commands(block):
        unknown = [words for words in simple if table_key(words) is None]
        if unknown:
            raise AssertionError("%s:%d: `%s`: not in COMMANDS" % (block.doc, number, line))
        kinds = {how(table_key(words))[0] for words in simple}
        if CHECK in kinds:
            lines.append(": checked, not run: line %d" % number)
            continue
        if DRY_RUN in kinds:
            line += " --dry-run"
        for placeholder, value in PLACEHOLDERS.items():
            line = line.replace(placeholder, value.format(work=work))
        lines.append(line)
    return "\n".join(lines) + "\n"


def build_folder(program):
    """The CMake build folder the program was built in (the one holding CMakeCache.txt)."""
    folder = os.path.dirname(os.path.abspath(program))
    while folder != os.path.dirname(folder):
        if os.path.isfile(os.path.join(folder, "CMakeCache.txt")):
            return folder
        folder = os.path.dirname(folder)
    raise AssertionError("%s lies in no CMake build folder" % program)


def stale_build_note(work):
    """A note when the build folder's install rules predate CMakeLists.txt (the install then
    leaves out what was added since): building configures it again."""
    rules = os.path.join(work, "build", "cmake_install.cmake")
    if os.path.isfile(rules) and os.path.getmtime(rules) < os.path.getmtime(
            os.path.join(REPOSITORY, "CMakeLists.txt")):
        return ("\n(the build folder's install rules are older than CMakeLists.txt: build once "
                "to configure it again, and `cmake --install` follows the repository)")
    return ""


def read_doc(doc):
    with open(os.path.join(REPOSITORY, doc), encoding="utf-8") as text:
        return text.read()


def run(arguments, **options):
    return subprocess.run(arguments, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          check=False, **options)


class ReadingTheBlocks(unittest.TestCase):
    """The blocks and their commands are read as the shell and a reader read them."""

    def test_blocks_lines_and_commands(self):
        text = "\n".join([
            "Prose with `inline code`.",
            "",
            "```sh",
            "./scripts/run-example   # builds # and runs",
            "# a whole-line comment",
            "snakemake -s workflow/Snakefile \\",
            "    --config study=slides \\",
            "             tool=a#b   # tool",
            "for stain in cd3 ki67; do",
            "  vips resize \"in $stain.png\" 'out#1.tif' 8",
            "done",
            "W=/shared/halvo/share",
            "```",
            "",
            "1. An item:",
            "",
            "   ```",
            "   halvo workflow: a message",
            "     stop  ihc_data/x",
            "   ```",
            "```python",
            "print(1)",
            "```",
        ])
        blocks = code_blocks("T.md", text)
        self.assertEqual([(block.line, block.language) for block in blocks],
                         [(3, "sh"), (17, ""), (21, "python")])
        self.assertEqual(blocks[1].lines, ["halvo workflow: a message", "  stop  ihc_data/x"])
        self.assertEqual(
            [(number, simple) for number, _, simple in commands(blocks[0])],
            [(4, [["./scripts/run-example"]]),
             (6, [["snakemake", "-s", "workflow/Snakefile", "--config", "study=slides",
                   "tool=a#b"]]),
             (9, [["for", "stain", "in", "cd3", "ki67"], ["do"]]),
             (10, [["vips", "resize", "in $stain.png", "out#1.tif", "8"]]),
             (11, [["done"]]),
             (12, [["W=/shared/halvo/share"]])])
        self.assertEqual([how(table_key(words))[0] for _, _, simple in commands(blocks[0])
                          for words in simple],
                         [CHECK, DRY_RUN, SHELL, SHELL, RUN, SHELL, SHELL])
        self.assertEqual(how(table_key(["snakemake", "--config", "study=example"]))[0], RUN)
        self.assertEqual(how(table_key(["cmake", "--install", "build"]))[0], RUN)
        self.assertEqual(how(table_key(["cmake", "--build", "build"]))[0], CHECK)
        self.assertRaisesRegex(ValueError, "never closed", code_blocks, "T.md", "```sh\nls\n")

    def test_checked_lines_are_not_run_and_snakemake_plans_only(self):
        block = code_blocks("T.md", "```sh\n"
                                    "cmake --build build -j2 --target halvo_overlay\n"
                                    "snakemake -s workflow/Snakefile \\\n"
                                    "    --config study=/shared/study  # the study\n"
                                    "```\n")[0]
        self.assertEqual(block_script(block, "/tmp/w"),
                         "set -eu\n: checked, not run: line 2\n"
                         "snakemake -s workflow/Snakefile --config study=/tmp/w/shared/study"
                         " --dry-run\n")


class FindingWhatIsBroken(unittest.TestCase):
    """A README command that names a script, setting, flag, target or profile that is not there
    is found without running it."""

    def test_broken_commands_are_named(self):
        cases = [
            ("./scripts/run-exampel", "not in COMMANDS"),
            ("mv a b", "not in COMMANDS"),
            ("snakemake -s workflow/Snakefile --config studdy=example",
             "--config studdy=example: not a key"),
            ("snakemake -s workflow/Snakefile --config study=example overlay_side=100",
             "--config overlay_side=100: not a key"),
            ("snakemake -s workflow/Snakefile --profile workflow/profiles/lokal --config study=x",
             "--profile workflow/profiles/lokal: no such profile folder"),
            ("cmake --build build -j2 --target halvo_overlai", "no target halvo_overlai"),
            ("cmake --build build --paralel 2 --target halvo_overlay",
             "--paralel is not in `cmake --build`"),
            ("cmake -S . -B build -DHALVO_NO_SUCH_OPTION=ON", "no option HALVO_NO_SUCH_OPTION"),
            ("workflow/scripts/snakemake_report.py --config study=<STUDY>",
             "placeholder <STUDY>"),
            ("./scripts/test && ./scripts/run-example", "shares its line"),
        ]
        for command, expected in cases:
            with self.subTest(command=command):
                problems = doc_problems("T.md", "```sh\n%s\n```\n" % command)
                self.assertTrue(any(expected in problem for problem in problems), problems)

    def test_commands_hidden_from_the_test_are_named(self):
        cases = [
            ("```\nsnakemake -s workflow/Snakefile --config study=example\n```\n",
             "tag the block sh"),
            ("```\n./scripts/test\n```\n", "tag the block sh"),
            ("```console\n$ ./scripts/test\n```\n", "language 'console'"),
            ("```python\nprint(open('other.tsv').read())\n```\n", "not in PYTHON_BLOCKS"),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                problems = doc_problems("T.md", text)
                self.assertTrue(any(expected in problem for problem in problems), problems)

    def test_the_readmes_name_nothing_missing(self):
        for doc in DOCS:
            with self.subTest(doc=doc):
                self.assertEqual(doc_problems(doc, read_doc(doc)), [])


class RunningTheCommands(unittest.TestCase):
    """Each README's blocks, in order, in one working folder per README (a block may use what
    an earlier one made, as for a reader); a failing block does not stop the later ones."""

    def working_folder(self):
        work = tempfile.mkdtemp(prefix="halvo_docs_")
        self.addCleanup(shutil.rmtree, work, ignore_errors=True)
        for name in os.listdir(REPOSITORY):
            if name in (".git", "example", "slides", ".snakemake") or name.startswith("build"):
                continue
            os.symlink(os.path.join(REPOSITORY, name), os.path.join(work, name))
        os.symlink(build_folder(PROGRAMS["tool"]), os.path.join(work, "build"))
        for name, program in (("tool", "halvo_alignment"), ("overlay", "halvo_overlay"),
                              ("make_example", "halvo_make_example")):
            built = os.path.join(work, "build", "src", program)
            self.assertTrue(os.path.samefile(built, PROGRAMS[name]),
                            "%s is not build/src/%s of its build folder" % (PROGRAMS[name], program))
        # What scripts/run-example leaves, and the cluster's study.
        for arguments in ([os.path.join(work, "example")],
                          [os.path.join(work, "shared", "study"), "--entries", "8"]):
            made = run([PROGRAMS["make_example"], *arguments])
            self.assertEqual(made.returncode, 0, made.stdout)
        return work

    def test_every_block_runs(self):
        for doc in DOCS:
            work = self.working_folder()
            for block in code_blocks(doc, read_doc(doc)):
                if block.language not in COMMAND_LANGUAGES + SNIPPET_LANGUAGES:
                    continue
                with self.subTest(doc=doc, line=block.line):
                    if block.language in COMMAND_LANGUAGES:
                        script = block_script(block, work)
                        done = run(["bash", "-c", script], cwd=work, timeout=240)
                    else:
                        source = "\n".join(block.lines) + "\n"
                        (word,) = [word for word in PYTHON_BLOCKS if word in source]
                        folder, given = PYTHON_BLOCKS[word]
                        script = given + source
                        done = run([sys.executable, "-c", script],
                                   cwd=os.path.join(work, folder), timeout=60)
                    self.assertEqual(done.returncode, 0, "%s:%d: the block failed:\n%s\n%s%s" % (
                        doc, block.line, script, done.stdout[-6000:], stale_build_note(work)))

if __name__ == "__main__":
    main()
