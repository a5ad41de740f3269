#!/usr/bin/env python3
"""The manual page lists exactly the options the program's help lists.

Usage: man_page_test.py YUX_BINARY MAN_PAGE

Every subcommand that `yux --help` names has a subsection "yux NAME" on the
page; each option of `yux help NAME` (except -h/--help, which the page
describes once for all) is a .TP (or .TQ) entry there with the same value name, says
"Required." exactly when the help says REQUIRED, and "Default: VALUE." exactly
when the help shows a default. The top-level options are the entries of the
OPTIONS section, and the page's title carries the program's version.
"""

import re
import subprocess
import sys
import unittest
from dataclasses import dataclass, field

YUX = None
PAGE = None


@dataclass
class Option:
    names: list
    value_name: str = ""
    default: str = ""
    required: bool = False


@dataclass
class Command:
    options: dict = field(default_factory=dict)  # long (or only) name -> Option
    positionals: list = field(default_factory=list)
    subcommands: list = field(default_factory=list)


VALUE_NAME = re.compile(r"^([A-Z][A-Z0-9_]*)(?:=(.*))?$")


def parse_help(text):
    """What one help screen lists: options, positional names, subcommands."""
    command = Command()
    section = None
    for line in text.splitlines():
        stripped = line.strip()
        if not stripped:
            continue
        if not line.startswith(" "):
            # "Options:", "Positionals:", "Subcommands:", or a heading of options
            # ("Frame size table from a file:")
            section = stripped.rstrip(":") if stripped.endswith(":") else None
            continue
        if stripped == "Options:":
            section = "Options"
            continue
        # The option's own part ends where the padding before its help begins.
        head = re.split(r"\s{2,}", stripped)[0].split()
        if section == "Subcommands" and line.startswith("  ") and not line.startswith("   "):
            command.subcommands.append(head[0])
        elif section == "Positionals" and not stripped.startswith("-"):
            names = [word for word in head if VALUE_NAME.match(word)] or head[:1]
            command.positionals.append(names[0])
        elif section not in ("Subcommands", "Positionals") and stripped.startswith("-"):
            option = Option(names=[name for name in head[0].split(",") if name])
            for index, word in enumerate(head[1:]):
                if word == "REQUIRED":
                    option.required = True
                elif index == 0 and (match := VALUE_NAME.match(word)):
                    option.value_name, option.default = match.group(1), match.group(2) or ""
                else:
                    break  # "Excludes: ..." and the like
            command.options[option.names[-1]] = option
    return command


ESCAPES = [
    (r"\-", "-"), (r"\(dq", '"'), (r"\(aq", "'"), (r"\(mc", "\u00b5"), (r"\&", ""),
    (r"\fB", ""), (r"\fI", ""), (r"\fR", ""), (r"\fP", ""), (r"\e", "\\"),
]


def roff_text(line):
    """The words a line of man(7) source puts on the page."""
    if line.startswith("."):
        macro, _, rest = line[1:].partition(" ")
        args = [quoted if quoted else bare for quoted, bare in re.findall(r'"([^"]*)"|(\S+)', rest)]
        # Alternating-font macros (.BI, .IR, ...) join their arguments unspaced.
        line = ("" if len(macro) == 2 and set(macro) <= set("BIR") else " ").join(args)
    for escape, text in ESCAPES:
        line = line.replace(escape, text)
    return line


@dataclass
class Entry:
    tag: str
    body: str


def parse_page(source):
    """Entries and text by section: ("OPTIONS", None) or ("COMMANDS", "yux NAME")."""
    sections = {}
    key = None
    group = []  # the entries a paragraph of text describes: one .TP tag and its .TQ tags
    expect_tag = False
    for line in source.splitlines():
        if line.startswith('.\\"'):
            continue
        if line.startswith((".SH", ".SS")):
            title = roff_text(line)
            key = (title, None) if line.startswith(".SH") else (key[0], title)
            sections.setdefault(key, {"entries": [], "text": ""})
            group = []
            continue
        if key is None:
            continue
        if line.startswith((".TP", ".TQ")):
            if line.startswith(".TP"):
                group = []
            expect_tag = True
            continue
        if line.startswith((".PP", ".P ", ".LP", ".RS", ".RE")) or line in (".P", ".LP"):
            group = []
            continue
        text = roff_text(line)
        sections[key]["text"] += text + "\n"
        if expect_tag:
            entry = Entry(tag=text, body="")
            sections[key]["entries"].append(entry)
            group.append(entry)
            expect_tag = False
        else:
            for entry in group:
                entry.body += text + " "
    return sections


def page_options(entries):
    """Options (and positional entries) of a section, keyed like parse_help."""
    options = {}
    for entry in entries:
        words = entry.tag.replace(",", " ").split()
        names = [word for word in words if word.startswith("-")]
        values = [word for word in words if VALUE_NAME.match(word)]
        if not names:
            continue
        body = re.sub(r"\s+", " ", entry.body)
        default = re.search(r"Default: (\S+?)\.(?:\s|$)", body)
        options[names[-1]] = Option(
            names=names,
            value_name=values[0] if values else "",
            default=default.group(1) if default else "",
            required=re.search(r"(?:^|\s)Required\.(?:\s|$)", body) is not None,
        )
    return options


def compare_options(where, program, page):
    """Every way the page's options differ from the program's."""
    problems = []
    for name in program:
        if name not in page:
            problems.append(f"{where}: {name} is in the program's help but not on the page")
    for name in page:
        if name not in program:
            problems.append(f"{where}: {name} is on the page but not in the program's help")
    for name in (name for name in program if name in page):
        ours, theirs = program[name], page[name]
        if ours.names != theirs.names:
            problems.append(f"{where}: {name} is named {','.join(ours.names)} by the help, "
                            f"{','.join(theirs.names)} by the page")
        if ours.value_name != theirs.value_name:
            problems.append(f"{where}: {name} takes {ours.value_name or 'no value'} in the help, "
                            f"{theirs.value_name or 'no value'} on the page")
        if ours.default != theirs.default:
            problems.append(f"{where}: {name} defaults to {ours.default or 'nothing'} in the help, "
                            f"'Default: {theirs.default}.' on the page" if theirs.default else
                            f"{where}: {name} defaults to {ours.default} in the help; "
                            f"the page says no 'Default: {ours.default}.'")
        if ours.required != theirs.required:
            problems.append(f"{where}: {name} is {'required' if ours.required else 'optional'} in the help, "
                            f"the page {'says' if theirs.required else 'does not say'} 'Required.'")
    return problems


def compare(top_help, subcommand_helps, version_text, page_source):
    """Every way the page differs from the program: an empty list when they agree."""
    sections = parse_page(page_source)
    top = parse_help(top_help)
    problems = []

    title = re.search(r'^\.TH\s+\S+\s+\S+\s+\S+\s+"([^"]*)"', page_source, re.MULTILINE)
    if title is None or title.group(1) != version_text.strip():
        problems.append(f"the page's title says {title.group(1) if title else 'no version'}, "
                        f"the program {version_text.strip()}")

    top_options = dict(top.options)
    problems += compare_options("yux", top_options, page_options(sections.get(("OPTIONS", None), {"entries": []})["entries"]))

    documented = {sub: key for key in sections if key[1] and (sub := key[1].removeprefix("yux ")) != key[1]}
    for name in top.subcommands:
        if name not in documented:
            problems.append(f"yux {name}: no subsection \"yux {name}\" on the page")
            continue
        section = sections[documented[name]]
        command = parse_help(subcommand_helps[name])
        program = {key: option for key, option in command.options.items() if key != "--help"}
        problems += compare_options(f"yux {name}", program, page_options(section["entries"]))
        for positional in command.positionals:
            if not re.search(rf"\b{re.escape(positional)}\b", section["text"]):
                problems.append(f"yux {name}: its argument {positional} is not on the page")
    for name in documented:
        if name not in top.subcommands:
            problems.append(f"yux {name}: on the page but not a subcommand of the program")
    return problems


def run_yux(*args):
    return subprocess.run([YUX, *args], capture_output=True, text=True, check=True, timeout=30).stdout


class PageAgreesWithProgram(unittest.TestCase):
    def test_every_subcommand_and_option(self):
        top = run_yux("--help")
        helps = {name: run_yux("help", name) for name in parse_help(top).subcommands}
        with open(PAGE, encoding="utf-8") as page:
            source = page.read()
        problems = compare(top, helps, run_yux("--version"), source)
        self.assertEqual(problems, [], "\n" + "\n".join(problems))

    def test_the_program_lists_what_is_compared(self):
        # Guards the help parser: an empty list would make every page agree.
        top = parse_help(run_yux("--help"))
        self.assertEqual(top.subcommands[:2], ["receiver", "sender"])
        self.assertEqual(set(top.options), {"--help", "--version"})
        sender = parse_help(run_yux("help", "sender"))
        self.assertEqual(sender.positionals, ["RECEIVER_ADDRESS"])
        self.assertEqual(sender.options["--frames"], Option(["--frames"], "FRAMES", "30"))
        self.assertEqual(sender.options["--fps"], Option(["--fps"], "FPS", "", True))
        self.assertEqual(sender.options["--binary-units"], Option(["--binary-units"]))
        self.assertIn("--first-frame-index", sender.options)
        receiver = parse_help(run_yux("help", "receiver"))
        self.assertEqual(receiver.options["--headless"], Option(["--headless"]))
        self.assertEqual(receiver.options["--listen"], Option(["--listen"], "ADDRESS", "0.0.0.0:4462"))


FIXTURE_TOP = """\
Simulate video streams
Usage: yux [OPTIONS] SUBCOMMAND

Options:
  -h,--help                   Print this help message and exit
  -V,--version                Display program version information and exit

Subcommands:
  probe                       Probe a link
  help                        Print this message or the help of the given subcommand(s)
"""

FIXTURE_PROBE = """\
Probe a link
Usage: yux probe [OPTIONS] TARGET

Positionals:
  TARGET REQUIRED             Where to probe

Options:
  -h,--help                   Print this help message and exit
  --count COUNT=3             Probes to send
[Option Group: Pacing]
  Options:
    --rate RATE REQUIRED      Probes per second
    --quiet Excludes: --loud
                                Print nothing
    --silent Needs: --rate      Print nothing
"""

FIXTURE_HELP = """\
Print this message or the help of the given subcommand(s)
Usage: yux help [OPTIONS] [subcommand...]

Positionals:
  subcommand COMMAND ...      The subcommand whose help to print

Options:
  -h,--help                   Print this help message and exit
"""

FIXTURE_PAGE = r""".TH YUX 1 2026-01-01 "yux 9.9" "User Commands"
.SH OPTIONS
.TP
.B \-h, \-\-help
Help.
.TP
.B \-V, \-\-version
Version.
.SH COMMANDS
.SS "yux probe"
.B yux probe
.I TARGET
.TP
.BI \-\-count " COUNT"
Probes to send.
Default: 3.
.TP
.BI \-\-rate " RATE"
Probes per second.
Required.
.TP
.B \-\-quiet
.TQ
.B \-\-silent
Print nothing.
.SS "yux help"
.B yux help
.RI [ COMMAND ]
.SH "EXIT STATUS"
.TP
.B 0
Fine.
"""


class DriftIsCaught(unittest.TestCase):
    """The comparison on a small program and page, and on each way they can drift apart."""

    def problems(self, page=FIXTURE_PAGE, probe=FIXTURE_PROBE, top=FIXTURE_TOP, version="yux 9.9\n"):
        return compare(top, {"probe": probe, "help": FIXTURE_HELP}, version, page)

    def test_the_fixture_agrees(self):
        self.assertEqual(self.problems(), [])

    def test_each_drift_is_named(self):
        cases = [
            ("an option added to the program only",
             dict(probe=FIXTURE_PROBE + "    --burst BURST             Probes at once\n"),
             ["yux probe: --burst is in the program's help but not on the page"]),
            ("an option left on the page after the program dropped it",
             dict(probe=FIXTURE_PROBE.replace("    --quiet Excludes: --loud\n", "")),
             ["yux probe: --quiet is on the page but not in the program's help"]),
            ("a value name renamed",
             dict(probe=FIXTURE_PROBE.replace("--rate RATE", "--rate PPS")),
             ["yux probe: --rate takes PPS in the help, RATE on the page"]),
            ("a flag that came to take a value",
             dict(probe=FIXTURE_PROBE.replace("--quiet Excludes", "--quiet LEVEL Excludes")),
             ["yux probe: --quiet takes LEVEL in the help, no value on the page"]),
            ("a default changed",
             dict(probe=FIXTURE_PROBE.replace("COUNT=3", "COUNT=5")),
             ["yux probe: --count defaults to 5 in the help, 'Default: 3.' on the page"]),
            ("an option of a .TQ group dropped from the program",
             dict(probe=FIXTURE_PROBE.replace("    --silent Needs: --rate      Print nothing\n", "")),
             ["yux probe: --silent is on the page but not in the program's help"]),
            ("a default given to an option of a .TQ group",
             dict(probe=FIXTURE_PROBE.replace("--silent Needs", "--silent SILENT=1 Needs")),
             ["yux probe: --silent takes SILENT in the help, no value on the page",
              "yux probe: --silent defaults to 1 in the help; the page says no 'Default: 1.'"]),
            ("a default dropped from the page",
             dict(page=FIXTURE_PAGE.replace("Default: 3.\n", "")),
             ["yux probe: --count defaults to 3 in the help; the page says no 'Default: 3.'"]),
            ("an option that became optional",
             dict(probe=FIXTURE_PROBE.replace("RATE REQUIRED", "RATE")),
             ["yux probe: --rate is optional in the help, the page says 'Required.'"]),
            ("a short name added",
             dict(probe=FIXTURE_PROBE.replace("--count COUNT", "-c,--count COUNT")),
             ["yux probe: --count is named -c,--count by the help, --count by the page"]),
            ("a subcommand added to the program only",
             dict(top=FIXTURE_TOP.replace("  help ", "  trace                       Trace a link\n  help ")),
             ['yux trace: no subsection "yux trace" on the page']),
            ("a subcommand left on the page",
             dict(page=FIXTURE_PAGE.replace('.SS "yux help"', '.SS "yux trace"\n.SS "yux help"')),
             ["yux trace: on the page but not a subcommand of the program"]),
            ("a positional renamed",
             dict(probe=FIXTURE_PROBE.replace("  TARGET REQUIRED", "  HOST REQUIRED")),
             ["yux probe: its argument HOST is not on the page"]),
            ("a top-level option added",
             dict(top=FIXTURE_TOP.replace("Subcommands:", "  --color                     Colour\n\nSubcommands:")),
             ["yux: --color is in the program's help but not on the page"]),
            ("a new version",
             dict(version="yux 10.0\n"),
             ["the page's title says yux 9.9, the program yux 10.0"]),
        ]
        for name, changes, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.problems(**changes), expected)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    YUX, PAGE = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
