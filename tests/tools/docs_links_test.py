#!/usr/bin/env python3
"""README.md and the pages of docs/ hold together: links and code fences.

    docs_links_test.py SOURCE_DIR
    docs_links_test.py --self-test

Every relative link or image, [text](path) or [text](path#anchor) or
[text](#anchor), must lead to a file or folder that exists, and its anchor to
a heading of that page as GitHub names it (lower case, punctuation dropped,
spaces made hyphens, a second heading of one name given -1). Every code
fence must be closed, and a closing fence must be the backticks alone: a
fence with text after it ("``` A 10-second trial") does not close the block,
and the rest of the page renders as code.

--self-test runs the checks on made-up pages with one fault of each kind and
fails unless each is caught, and a sound page passes.
"""

import re
import sys
import tempfile
from pathlib import Path

LINK = re.compile(r"!?\[(?:[^\[\]]|\[[^\]]*\])*\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)")


def slug(heading):
    text = heading.strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(page):
    names, seen = set(), {}
    in_block = False
    for line in page.read_text(encoding="utf-8").splitlines():
        if line.strip().startswith("```"):
            in_block = not in_block
            continue
        m = None if in_block else re.match(r"^#{1,6}\s+(.*?)\s*#*\s*$", line)
        if m:
            base = slug(m.group(1))
            n = seen.get(base, 0)
            seen[base] = n + 1
            names.add(base if n == 0 else f"{base}-{n}")
    return names


def check_page(page):
    problems = []
    text = page.read_text(encoding="utf-8")
    in_block, opened = False, 0
    prose = []
    for number, line in enumerate(text.splitlines(), 1):
        stripped = line.strip()
        if stripped.startswith("```"):
            if not in_block:
                in_block, opened = True, number
            elif stripped == "```" or re.fullmatch(r"`{3,}", stripped):
                in_block = False
            else:
                problems.append(f"{page}:{number}: a closing fence with text after it: {stripped[:40]!r}")
            continue
        if not in_block:
            prose.append((number, line))
    if in_block:
        problems.append(f"{page}:{opened}: a code fence never closed")
    for number, line in prose:
        # Inline code is not a link.
        line = re.sub(r"`[^`]*`", "", line)
        for target in LINK.findall(line):
            if re.match(r"^[a-z][a-z0-9+.-]*:", target):
                continue  # http:, https:, mailto:
            path, _, anchor = target.partition("#")
            dest = (page.parent / path).resolve() if path else page
            if not dest.exists():
                problems.append(f"{page}:{number}: {target}: no file {path}")
                continue
            if anchor:
                if dest.is_dir() or dest.suffix != ".md":
                    problems.append(f"{page}:{number}: {target}: an anchor into a page that is not markdown")
                elif anchor not in anchors(dest):
                    problems.append(f"{page}:{number}: {target}: no heading #{anchor} in {dest.name}")
    return problems


def pages(source):
    return [source / "README.md", *sorted((source / "docs").glob("*.md"))]


def self_test():
    with tempfile.TemporaryDirectory() as work:
        root = Path(work)
        (root / "docs").mkdir()
        (root / "docs" / "other.md").write_text(
            "# Other\n\n## The instructor station: `--control`\n\n## Twice\n\n## Twice\n",
            encoding="utf-8",
        )
        (root / "README.md").write_text(
            "# Sound\n\nSee [other](docs/other.md#the-instructor-station---control),\n"
            "[again](docs/other.md#twice-1), [here](#sound), ![a folder](docs/),\n"
            "[a site](https://example.org/x), and `[not a link](nowhere.md)`.\n\n"
            "```sh\necho fine\n```\n",
            encoding="utf-8",
        )
        sound = [p for page in pages(root) for p in check_page(page)]
        (root / "docs" / "bad.md").write_text(
            "# Bad\n\n[gone](gone.md) and [no heading](other.md#no-such-heading)\n"
            "and [twice too often](other.md#twice-2).\n\n"
            "```text\nsome text\n``` A 10-second trial\n\nmore\n",
            encoding="utf-8",
        )
        bad = check_page(root / "docs" / "bad.md")
    expected = ["no file gone.md", "no heading #no-such-heading", "no heading #twice-2",
                "a closing fence with text after it", "a code fence never closed"]
    ok = True
    if sound:
        print("FAILED: a sound page gave", sound)
        ok = False
    for what in expected:
        if not any(what in p for p in bad):
            print(f"FAILED: not caught: {what}; found {bad}")
            ok = False
    if len(bad) != len(expected):
        print(f"FAILED: {len(bad)} problems found in the faulty page, {len(expected)} made: {bad}")
        ok = False
    if ok:
        print(f"self-test: {len(expected)} faults caught, the sound pages passed")
    return 0 if ok else 1


def main(argv):
    if len(argv) == 2 and argv[1] == "--self-test":
        return self_test()
    if len(argv) != 2 or argv[1] == "--help":
        print(__doc__)
        return 0 if len(argv) == 2 else 2
    source = Path(argv[1])
    problems, links = [], 0
    for page in pages(source):
        problems += check_page(page)
        links += sum(len(LINK.findall(line)) for line in page.read_text(encoding="utf-8").splitlines())
    for p in problems:
        print(p)
    print(f"{len(pages(source))} pages, {links} links, {len(problems)} problems")
    if links == 0:
        print("FAILED: no link found")
        return 1
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
