#!/usr/bin/env python3
"""Turns one subcommand's --help into manual-page text that man fills to any width.

    orbitune-peer watch --help | scripts/help_to_man.py

The help is laid out for a wide terminal: an option's name in a column of 30
characters and its description on one long line, the footer's paragraphs one
line each. Copied as they are, those lines run past an 80-column terminal. Here
each option becomes a tagged paragraph (.TP) and each footer line a paragraph
of its own, an indented one where the help indents it, so that man wraps them
to the reader's width. scripts/package.sh writes the page with help2man.
"""
import re
import sys

NAME_COLUMN = 30  # where the help's descriptions start


def roff_text(text):
    """Text as roff reads it: backslashes, option dashes and leading dots escaped."""
    text = text.replace("\\", "\\e")
    # A hyphen that starts an option or a negative number is a minus sign to
    # groff, which would print it as a Unicode minus that cannot be pasted.
    text = re.sub(r"(^|(?<=[\s(\[,=|]))-", r"\\-", text)
    return re.sub(r"^([.'])", r"\\&\1", text)


def convert(lines):
    out = [".nh", ".ad l"]  # no hyphenation, ragged right: options stay whole
    state = "start"
    for raw in lines:
        line = raw.rstrip("\n")
        if state == "start":
            out += [".PP", roff_text(line)]
            state = "head"
            continue
        if line.startswith("Usage: "):
            out += [".PP", ".B " + roff_text(line[len("Usage: "):]).replace('"', '\\(dq')]
            continue
        if re.match(r"^(Options|Positionals|Subcommands):$", line):
            out += [".SS " + line.rstrip(":")]
            state = "options"
            continue
        if not line.strip():
            if state == "options":
                state = "footer"
            out.append(".PP")
            continue
        if state == "options":
            if line.startswith(" " * NAME_COLUMN):
                out.append(roff_text(line.strip()))
                continue
            m = re.match(r"^  (\S.*?)(?: {2,}(\S.*))?$", line)
            if m:
                name, description = m.group(1), m.group(2)
                out += [".TP", "\\fB" + roff_text(name) + "\\fR"]
                if description:
                    out.append(roff_text(description))
                continue
        # The footer: an unindented line is a paragraph; an indented one an
        # indented paragraph, deeper lines continuing it.
        indent = len(line) - len(line.lstrip(" "))
        if indent == 0:
            out += [".PP", roff_text(line)]
        elif indent <= 2:
            out += [".IP \"\" 2", roff_text(line.strip())]
        else:
            out.append(roff_text(line.strip()))
    return "\n".join(out) + "\n"


def main():
    if len(sys.argv) != 1:
        sys.exit(__doc__)
    sys.stdout.write(convert(sys.stdin.readlines()))


if __name__ == "__main__":
    main()
