#!/usr/bin/env python3
"""Runs orbitune-peer.exe's command line under Wine, where nothing opens a socket.

    check_peer_cli.py WINE_SH ORBITUNE-PEER.EXE VERSION_HEADER

VERSION_HEADER is the orbitune_version.h the build wrote the program's version
and commit into.

Checks the version line (that header's), that `watch --help` names Windows' adapters (so the
Windows socket file is the one built in) and offers --record, that a bad option ends with the
usage exit code and its reason on standard error, that MQTT is in but TLS to the
broker is refused with its reason, that the map is in, that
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
    # The release line, then what the build can do: MQTT without TLS here.
    if code != 0 or not out.startswith(f"orbitune-peer {version}\nbuilt with: ") or \
            "MQTT (libmosquitto 2.0.11; no TLS" not in out:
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

    # MQTT is in: the broker options carry no mark of a missing library. TLS
    # is not, since its libmosquitto has no OpenSSL: mqtts:// and --mqtt-ca
    # are marked, and refused at once with that reason.
    tls = "TLS to the broker is not in this build of orbitune-peer (built without OpenSSL)"
    for subcommand in ("relay", "watch"):
        code, out, err = run(wine, program, subcommand, "--help")
        help_text = " ".join(out.split())
        for option in ("--mqtt-source URL", "--mqtt-user NAME", "--mqtt-prefix PREFIX") + (
                ("--mqtt URL", "--mqtt-rate HZ") if subcommand == "relay" else ()):
            if option not in help_text:
                problems.append(f"{subcommand} --help does not list {option}:\n{out}")
        for marked in ("[mqtts://... not in this build: needs OpenSSL]",
                       "(TLS; with mqtts:// and none given, the system's) "
                       "[not in this build: needs OpenSSL]"):
            if code != 0 or marked not in help_text:
                problems.append(f"{subcommand} --help does not say {marked!r}:\n{out}")
        if "libmosquitto" in help_text:
            problems.append(f"{subcommand} --help still says MQTT needs libmosquitto:\n{out}")
    for given in (["relay", "--mqtt", "mqtts://127.0.0.1"],
                  ["watch", "--mqtt-source", "mqtts://127.0.0.1:8883"],
                  ["relay", "--mqtt", "mqtt://127.0.0.1", "--mqtt-ca", "ca.pem"],
                  ["watch", "--mqtt-source", "mqtt://127.0.0.1", "--mqtt-ca", "ca.pem"]):
        code, out, err = run(wine, program, *given)
        if code != EXIT_USAGE or tls not in err or out:
            problems.append(f"{' '.join(given)}: exit {code} (expected {EXIT_USAGE}), "
                            f"output {out!r}, errors {err!r}")
    # Plain mqtt:// gets past the command line to the MQTT code's own checks
    # of the URLs, which refuse these before anything is opened.
    for given, reason in ((["watch", "--mqtt-source", "mqtt://127.0.0.1:99999"],
                           "--mqtt-source: not a port in the broker URL"),
                          (["relay", "--mqtt", "mqtt://127.0.0.1", "--mqtt-source",
                            "mqtt://127.0.0.1"], "are the same broker")):
        code, out, err = run(wine, program, *given)
        if code != EXIT_USAGE or reason not in err or out:
            problems.append(f"{' '.join(given)}: exit {code} (expected {EXIT_USAGE}, {reason!r}), "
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
