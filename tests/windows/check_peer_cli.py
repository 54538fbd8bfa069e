#!/usr/bin/env python3
"""Runs orbitune-peer.exe's command line under Wine, where nothing opens a socket.

    check_peer_cli.py WINE_SH ORBITUNE-PEER.EXE VERSION_HEADER

VERSION_HEADER is the orbitune_version.h the build wrote the program's version
and commit into.

Checks the version line (that header's), that `watch --help` names Windows' adapters (so the
Windows socket file is the one built in) and offers --record, that a bad option ends with the
usage exit code and its reason on standard error, that each output this build
lacks says so in --help and refuses to run, that the map is in, that
`ini` reads a seed file written with Windows line ends as the module does, and
that `replay` refuses a file that is no capture by name. Prints every problem found
and exits non-zero if there is any.
"""
import os
import re
import subprocess
import sys
import tempfile

EXIT_USAGE = 2


def run(wine, program, *args):
    done = subprocess.run([wine, program, *args], capture_output=True, text=True, timeout=600)
    # A Windows program ends its lines with CR LF.
    return done.returncode, done.stdout.replace("\r\n", "\n"), done.stderr.replace("\r\n", "\n")


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    wine, program, version_header = sys.argv[1:]
    problems = []
    # The line the build wrote into the program: its version and commit.
    with open(version_header, encoding="utf-8") as header:
        version = re.search(r'^#define ORBITUNE_VERSION_LINE "(.*)"$', header.read(), re.M).group(1)

    code, out, err = run(wine, program, "--version")
    if code != 0 or out != f"orbitune-peer {version}\n":
        problems.append(f"--version: exit {code}, output {out!r}, errors {err!r}")

    code, out, err = run(wine, program, "watch", "--help")
    if code != 0:
        problems.append(f"watch --help: exit {code}, errors {err!r}")
    for expected in ("--interface NAME", "(e.g. Ethernet, Wi-Fi or an IPv4 address of this PC)",
                     "--json", "Exit codes: 0 done", "--record FILE"):
        if expected not in " ".join(out.split()):
            problems.append(f"watch --help does not say {expected!r}:\n{out}")
    # Captures are the program's own code on Windows too: --record is there.
    if "needs libpcap" in out:
        problems.append(f"watch --help says recording needs libpcap:\n{out}")

    code, out, err = run(wine, program, "watch", "--count", "0")
    if code != EXIT_USAGE or "--count" not in err or out:
        problems.append(f"watch --count 0: exit {code} (expected {EXIT_USAGE}), output {out!r}, "
                        f"errors {err!r}")

    # Outputs whose library the Windows build lacks: marked in --help, and a
    # usage error naming the library when given, before anything is opened.
    for subcommand, option, arguments, library in (
            ("relay", "--mqtt", ["mqtt://127.0.0.1"], "libmosquitto"),):
        code, out, err = run(wine, program, subcommand, "--help")
        help_text = " ".join(out.split())
        if code != 0 or f"[not in this build: needs {library}]" not in help_text:
            problems.append(f"{subcommand} --help does not mark {option} as missing {library}:\n"
                            f"{out}")
        given = arguments if option == "FILE" else [option, *arguments]
        code, out, err = run(wine, program, subcommand, *given)
        if code != EXIT_USAGE or f"built without {library}" not in err or out:
            problems.append(f"{subcommand} {' '.join(given)}: exit {code} (expected {EXIT_USAGE}), "
                            f"output {out!r}, errors {err!r}")

    code, out, err = run(wine, program, "map", "--help")
    if code != 0 or "--listen ADDRESS:PORT" not in out:
        problems.append(f"map --help: exit {code}, output {out!r}, errors {err!r}")

    # A seed file as Notepad saves it, named as Windows programs see the
    # machine's files (Wine's Z: drive): CR LF ends no address, and the
    # warning and exit code are those of Linux.
    with tempfile.TemporaryDirectory() as directory:
        seed = os.path.join(directory, "orbitune.ini")
        with open(seed, "wb") as f:
            f.write(b"127.0.0.6 ; the tablet\r\n127.0.0.010\r\n")
        code, out, err = run(wine, program, "ini", "Z:" + seed.replace("/", "\\"))
    for expected in ('line 1: peer 1 127.0.0.6   "127.0.0.6 ; the tablet"',
                     'line 2: peer 2 127.0.0.8   "127.0.0.010"',
                     "2 addresses for the module's seed table; 1 warning above"):
        if code != 1 or expected not in out:
            problems.append(f"ini: exit {code} (expected 1), no {expected!r} in {out!r}, "
                            f"errors {err!r}")

    # A file that is no capture: replay reads it before it opens a socket, and
    # names it with the reason, as on Linux.
    with tempfile.TemporaryDirectory() as directory:
        notes = os.path.join(directory, "notes.pcap")
        with open(notes, "wb") as f:
            f.write(b"192.168.1.20\r\n")
        code, out, err = run(wine, program, "replay", "Z:" + notes.replace("/", "\\"), "--to",
                             "127.0.0.1")
    if code != EXIT_USAGE or "notes.pcap" not in err or \
            "cannot read it as a pcap capture" not in err or out:
        problems.append(f"replay of a file that is no capture: exit {code} (expected {EXIT_USAGE}), "
                        f"output {out!r}, errors {err!r}")

    for problem in problems:
        print(f"{program}: {problem}")
    if not problems:
        print(f"{program}: version, help and a usage error as expected under Wine")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
