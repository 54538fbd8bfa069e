#!/usr/bin/env python3
"""Runs clang-tidy over the product files of a build's compile commands.

    scripts/lint_tidy.py BUILD_DIR [--jobs N] [--no-cache] [FILE...]

A file that clang-tidy passed is remembered by what clang-tidy would read: the
file preprocessed with its compile command (every header it includes, ours,
the libraries' and the system's), the checks in .clang-tidy, the header filter
and clang-tidy's version. A later run, in this tree or in any clone of it,
checks again only the files whose key it has not seen pass, so a change is
linted in seconds and a fresh clone still lints everything it has not linted
before. Findings are never remembered: a file with one is checked every run.
The keys live in $ORBITUNE_LINT_CACHE, else $XDG_CACHE_HOME/orbitune/clang-tidy
(~/.cache/orbitune/clang-tidy).

Exit status: 0 when no file has a finding, 1 when one has, 2 for bad usage.
"""
import argparse
import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys
import time

# Folders that hold no product code; anything else in the tree is checked.
NOT_PRODUCT = ("tests", "benchmarks", "fuzz", "third_party", "build")
SUMMARY_NOISE = re.compile(r"^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$")


def cache_dir():
    if os.environ.get("ORBITUNE_LINT_CACHE"):
        return os.environ["ORBITUNE_LINT_CACHE"]
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "orbitune", "clang-tidy")


def product_entries(database, root):
    skip = tuple(os.path.join(root, folder) + os.sep for folder in NOT_PRODUCT)
    entries = {}
    for entry in json.load(open(database)):
        path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
        if path.startswith(root + os.sep) and not path.startswith(skip):
            entries[path] = entry
    return [entries[path] | {"path": path} for path in sorted(entries)]


def preprocess_command(entry, root):
    """The file's compile command turned into one that writes the preprocessed
    text to standard output, by clang as clang-tidy reads it, with the tree's
    path taken out of __FILE__ so that clones in other folders share keys."""
    argv = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    out = ["clang++"]
    skip_next = False
    for arg in argv[1:]:
        if skip_next:
            skip_next = False
            continue
        if arg == "-o":
            skip_next = True
            continue
        if arg == "-c" or arg.startswith("-fcolor-diagnostics") or arg.startswith("-fdiagnostics-color"):
            continue
        out.append(arg)
    return out + ["-E", "-P", "-w", f"-fmacro-prefix-map={root}/="]


def key_of(entry, root, fixed):
    result = subprocess.run(preprocess_command(entry, root), cwd=entry["directory"],
                            capture_output=True)
    if result.returncode != 0:
        return None  # clang-tidy will say why the file does not compile
    digest = hashlib.sha256(fixed)
    digest.update(os.path.relpath(entry["path"], root).encode())
    digest.update(b"\0")
    digest.update(result.stdout.replace(root.encode(), b""))
    return digest.hexdigest()


def tidy(entry, build_dir, header_filter):
    result = subprocess.run(
        ["clang-tidy", "-p", build_dir, "--quiet", f"--header-filter={header_filter}",
         entry["path"]], capture_output=True, text=True)
    lines = [line for line in (result.stdout + result.stderr).splitlines()
             if not SUMMARY_NOISE.match(line)]
    return result.returncode == 0, lines


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build_dir")
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--no-cache", action="store_true", help="check every file")
    parser.add_argument("files", nargs="*", metavar="FILE",
                        help="only these of the build's product files (default: all)")
    args = parser.parse_args()

    root = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
    build_dir = os.path.realpath(args.build_dir)
    database = os.path.join(build_dir, "compile_commands.json")
    if not os.path.isfile(database):
        print(f"lint: {database} is missing: configure that build first", file=sys.stderr)
        return 2
    entries = product_entries(database, root)
    if args.files:
        wanted = {os.path.realpath(f) for f in args.files}
        entries = [e for e in entries if e["path"] in wanted]
    if not entries:
        print(f"clang-tidy: FAILED, no product file in {database}"
              " (a unity build lists its batches, not its files)")
        return 1

    # The header filter is anchored at this tree, so third_party/ is never
    # reported whatever folder the tree sits in.
    folders = sorted(name for name in os.listdir(root)
                     if os.path.isdir(os.path.join(root, name)) and not name.startswith(".")
                     and name not in NOT_PRODUCT)
    header_filter = f"^{re.escape(root)}/({'|'.join(folders)})/"
    version = subprocess.run(["clang-tidy", "--version"], capture_output=True).stdout
    config = open(os.path.join(root, ".clang-tidy"), "rb").read()
    fixed = b"\0".join([version, config, "|".join(folders).encode(), b""])

    start = time.monotonic()
    cache = None if args.no_cache else cache_dir()
    if cache:
        os.makedirs(cache, exist_ok=True)
    remembered = 0
    findings = 0
    failed = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        keys = (list(pool.map(lambda e: key_of(e, root, fixed), entries)) if cache
                else [None] * len(entries))
        todo = []
        for entry, key in zip(entries, keys):
            if key and os.path.exists(os.path.join(cache, key)):
                remembered += 1
            else:
                todo.append((entry, key))
        results = pool.map(lambda item: tidy(item[0], build_dir, header_filter), todo)
        for (entry, key), (clean, lines) in zip(todo, results):
            if lines:
                print("\n".join(lines))
            findings += sum(1 for line in lines if re.search(r": (warning|error): ", line))
            if not clean:
                failed.append(entry["path"])
            elif cache and key:
                with open(os.path.join(cache, key), "w") as mark:
                    mark.write(os.path.relpath(entry["path"], root) + "\n")

    seconds = round(time.monotonic() - start)
    checked = f"{len(entries)} files, {len(todo)} checked, {remembered} passed before unchanged"
    if failed:
        print(f"clang-tidy: FAILED, {findings} finding(s) in {len(failed)} of {checked} ({seconds} s)")
        return 1
    print(f"clang-tidy: no findings in {checked} ({seconds} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
