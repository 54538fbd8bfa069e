#!/usr/bin/env python3
"""Every option the documentation gives a program must be one its --help lists.

    documented_options_test.py PEER HOST PAGE...
    documented_options_test.py --self-test PEER HOST

For each `orbitune-peer SUBCOMMAND ... --option` (or `orbitune-peer.exe ...`)
in the pages' code blocks and inline code, --option must appear in
`orbitune-peer SUBCOMMAND --help`; for each `orbitune-host ... --option`, in
`orbitune-host --help`. Inline code that starts with a subcommand's name
(`watch --record FILE`) counts as that subcommand's. A page cannot then keep
an option that was renamed or removed, nor name one the program never had.

--self-test runs the check on made-up pages, one naming only real options and
one naming options that do not exist, and fails unless the first passes and
the second is caught, each missing option named.
"""

import re
import subprocess
import sys
import tempfile
from pathlib import Path

OPTION = re.compile(r"^--[A-Za-z0-9][A-Za-z0-9-]*")
PROGRAM = re.compile(r"(?:^|[\s/\\(`'\"])(orbitune-peer|orbitune-host)(?:\.exe)?(?=\s)")
# What ends one command inside a line: a pipe, a list, a redirection, a comment.
COMMAND_END = re.compile(r"\s(?:\||\|\||&&|;|>|2>|<|#)\s|\s(?:2>|>)\S")


def help_options(program, *words):
    """The options that `program words... --help` lists."""
    result = subprocess.run(
        [program, *words, "--help"], capture_output=True, text=True, timeout=30
    )
    if result.returncode != 0:
        raise RuntimeError(f"{program} {' '.join(words)} --help: exit {result.returncode}: {result.stderr}")
    return set(re.findall(r"--[A-Za-z0-9][A-Za-z0-9-]*", result.stdout))


def subcommands(peer):
    """The subcommand names that `orbitune-peer --help` lists."""
    result = subprocess.run([peer, "--help"], capture_output=True, text=True, timeout=30)
    names = set()
    in_list = False
    for line in result.stdout.splitlines():
        if line.strip().upper().startswith("SUBCOMMANDS"):
            in_list = True
            continue
        if in_list:
            m = re.match(r"^\s+([a-z][a-z0-9-]*)\b", line)
            if m:
                names.add(m.group(1))
            elif line.strip() and not line.startswith(" "):
                in_list = False
    if not names:
        raise RuntimeError("orbitune-peer --help lists no subcommands:\n" + result.stdout)
    return names


def code_lines(text):
    """(line number, text) of every command-like piece of a page: each line of
    a fenced block, continuation lines joined, and each inline code span of
    the prose (a paragraph's lines joined, so that a span may go over two)."""
    pieces = []
    in_block = False
    pending, pending_line = "", 0
    paragraph, paragraph_line = [], 0

    def end_paragraph():
        for span in re.findall(r"`([^`]+)`", " ".join(paragraph)):
            pieces.append((paragraph_line, span))
        paragraph.clear()

    for number, raw in enumerate(text.splitlines(), 1):
        stripped = raw.strip()
        if stripped.startswith("```"):
            end_paragraph()
            in_block = not in_block
            pending = ""
            continue
        if in_block:
            if stripped.endswith("\\"):
                if not pending:
                    pending_line = number
                pending += stripped[:-1] + " "
                continue
            pieces.append((pending_line if pending else number, pending + stripped))
            pending = ""
        elif stripped:
            if not paragraph:
                paragraph_line = number
            paragraph.append(stripped)
        else:
            end_paragraph()
    end_paragraph()
    return pieces


def commands(piece, names):
    """(program, subcommand or None, [options]) of each command in a piece."""
    found = []
    for m in PROGRAM.finditer(piece):
        rest = piece[m.end():]
        end = COMMAND_END.search(" " + rest)
        if end:
            rest = rest[: max(end.start() - 1, 0)]
        words = rest.split()
        program = m.group(1)
        sub = None
        if program == "orbitune-peer":
            if not words or words[0] not in names:
                # `orbitune-peer --help`, or prose about the program.
                sub = None
            else:
                sub = words[0]
                words = words[1:]
        found.append((program, sub, [w for w in words if OPTION.match(w)]))
    if not found:
        # Inline code that starts with a subcommand: `watch --record FILE`.
        words = piece.split()
        if len(words) >= 2 and words[0] in names and OPTION.match(words[1]):
            end = COMMAND_END.search(" " + piece)
            words = (piece[: end.start() - 1] if end else piece).split()
            found.append(("orbitune-peer", words[0], [w for w in words[1:] if OPTION.match(w)]))
    return [
        (program, sub, [OPTION.match(w).group(0) for w in options])
        for program, sub, options in found
    ]


def check(peer, host, pages):
    """Missing options as 'PAGE:LINE: program sub --option', and how many were checked."""
    names = subcommands(peer)
    known = {None: help_options(peer)}
    for name in names:
        known[name] = help_options(peer, name)
    host_known = help_options(host)
    missing, checked = [], 0
    for page in pages:
        text = Path(page).read_text(encoding="utf-8")
        for number, piece in code_lines(text):
            for program, sub, options in commands(piece, names):
                allowed = host_known if program == "orbitune-host" else known[sub]
                for option in options:
                    checked += 1
                    if option not in allowed:
                        shown = f"{program} {sub}" if sub else program
                        missing.append(f"{page}:{number}: {shown} {option}")
    return sorted(set(missing)), checked


def self_test(peer, host):
    good = """# A page
```sh
orbitune-peer watch --request 192.0.2.10 --json | jq -c 'select(.x == 1) | {a}' > out.jsonl
orbitune-peer send 192.0.2.10 --heading 270 \\
  --confirm 3   # a note --not-an-option
orbitune-host --module m.so --updates 0
```
Inline: `orbitune-peer map --listen 0.0.0.0:8080`, `watch --record FILE.pcap`, and
`orbitune-peer relay --request 192.0.2.10
--seconds 10`.
"""
    bad = """# A page
```sh
orbitune-peer watch --request 192.0.2.10 --made-up-watch-option
orbitune-peer send 192.0.2.10 \\
  --made-up-send-option 1
```
```bat
orbitune-peer.exe map --made-up-map-option
```
Inline: `orbitune-host --made-up-host-option` and `relay --made-up-relay-option`,
and one over two lines: `orbitune-peer log
--made-up-log-option`.
"""
    expected = {
        "watch --made-up-watch-option",
        "send --made-up-send-option",
        "map --made-up-map-option",
        "orbitune-host --made-up-host-option",
        "relay --made-up-relay-option",
        "log --made-up-log-option",
    }
    with tempfile.TemporaryDirectory() as work:
        good_page = Path(work) / "good.md"
        bad_page = Path(work) / "bad.md"
        good_page.write_text(good, encoding="utf-8")
        bad_page.write_text(bad, encoding="utf-8")
        missing, checked = check(peer, host, [good_page])
        ok = True
        if missing or checked != 10:
            print(f"FAILED: the page of real options gave {missing}, {checked} options checked (10 written)")
            ok = False
        missing, _ = check(peer, host, [bad_page])
        caught = {m.split(": ", 1)[1].replace("orbitune-peer ", "") for m in missing}
        if caught != expected:
            print(f"FAILED: the page of made-up options gave {sorted(caught)}, not {sorted(expected)}")
            ok = False
        else:
            print(f"self-test: {len(expected)} made-up options caught, real ones passed")
    return 0 if ok else 1


def main(argv):
    if len(argv) >= 2 and argv[1] == "--help":
        print(__doc__)
        return 0
    if len(argv) == 4 and argv[1] == "--self-test":
        return self_test(argv[2], argv[3])
    if len(argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    missing, checked = check(argv[1], argv[2], argv[3:])
    for m in missing:
        print(f"not in --help: {m}")
    print(f"{checked} documented options checked in {len(argv) - 3} pages, {len(missing)} missing from --help")
    if checked == 0:
        print("FAILED: no documented option found")
        return 1
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
