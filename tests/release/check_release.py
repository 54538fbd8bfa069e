#!/usr/bin/python3
"""Checks the release archives as a user meets them.

    check_release.py zip  DIST VERSION_HEADER HOST MODULE SCENARIO
    check_release.py deb  DIST VERSION_HEADER HOST MODULE SCENARIO
    check_release.py same DIST

zip: unpacks dist/orbitune-VERSION-windows.zip into an empty folder, compares
its files with the release's list and SHA256SUMS, runs the gauge's and the
program's PE checks on the files from the zip, and from that folder, under
64-bit Wine: orbitune-peer.exe --version, ini on the sample orbitune.ini, and
watch against the emulated host flying SCENARIO with the native MODULE.

deb: extracts dist/orbitune-peer_VERSION_amd64.deb, checks its files, control
fields and manual page, runs the orbitune-peer in it (--version, watch
against the emulated host), loads its Wireshark dissector into tshark over
the demo capture, and runs lintian on the package, which must report no
error.

same: packages the builds again (scripts/package.sh --no-build) into a
scratch folder and compares both archives byte for byte with DIST's.

The archives are those of this tree's build: their programs must print the
version line VERSION_HEADER holds. zip and deb open sockets, so they run only
in a private network namespace (scripts/isolated.sh). Exit status 0 when every
check passed, 77 (skipped) when DIST holds no release, 1 otherwise.
"""
import gzip
import hashlib
import json
import os
import re
import subprocess
import sys
import tempfile
import zipfile

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "docs"))
import isolated_network  # noqa: E402  (the Python tests' one guard)
WINE = os.path.join(SOURCE_DIR, "scripts", "wine.sh")
SKIPPED = 77

ZIP_FILES = {
    "orbituneFS2004.gau", "orbitune-peer.exe", "README-Windows.txt", "orbitune.ini",
    "firewall.bat", "orbitune.lua", "protocol.md", "LICENSE", "THIRD-PARTY-NOTICES",
    "SHA256SUMS",
}
DEB_FILES = {
    "usr/bin/orbitune-peer",
    "usr/share/man/man1/orbitune-peer.1.gz",
    "usr/lib/x86_64-linux-gnu/wireshark/plugins/orbitune.lua",
    "usr/share/doc/orbitune-peer/copyright",
    "usr/share/doc/orbitune-peer/changelog.gz",
    "usr/share/doc/orbitune-peer/README.md.gz",
    "usr/share/doc/orbitune-peer/protocol.md.gz",
    "usr/share/doc/orbitune-peer/peer-json.md.gz",
    "usr/share/doc/orbitune-peer/THIRD-PARTY-NOTICES.gz",
    "usr/share/doc/orbitune-peer/examples/ksea-demo.pcap",
    "usr/share/doc/orbitune-peer/examples/orbitune_listen.py",
}
DOC = "usr/share/doc/orbitune-peer"
# What the notices must name: every work compiled into the programs.
NOTICED = ["Leaflet", "cpp-httplib", "JSON for Modern C++", "CLI11", "Eclipse Mosquitto",
           "Eclipse Distribution License", "MinGW-w64", "winpthreads",
           "GCC Runtime Library Exception", "Natural Earth", "OurAirports"]


class Checks:
    def __init__(self):
        self.problems = []

    def expect(self, ok, what):
        if not ok:
            self.problems.append(what)
        return ok


def run(args, cwd=None, timeout=600, **kwargs):
    done = subprocess.run(args, cwd=cwd, capture_output=True, text=True, timeout=timeout, **kwargs)
    return done.returncode, done.stdout.replace("\r\n", "\n"), done.stderr.replace("\r\n", "\n")


def version_line(header):
    with open(header, encoding="utf-8") as f:
        text = f.read()
    return (re.search(r'^#define ORBITUNE_VERSION "(.*)"$', text, re.M).group(1),
            re.search(r'^#define ORBITUNE_VERSION_LINE "(.*)"$', text, re.M).group(1))


def watch_host(checks, peer_command, host, module, scenario, workdir, what):
    """Runs PEER_COMMAND + watch against the emulated host; checks its reports."""
    host_process = subprocess.Popen(
        [host, "--module", module, "--scenario", scenario, "--updates", "0", "--workdir", workdir,
         "--quiet"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        code, out, err = run(peer_command + ["watch", "--request", "127.0.0.1", "--json",
                                             "--count", "5", "--seconds", "60"], cwd=workdir)
    finally:
        host_process.terminate()
        host_process.wait(timeout=30)
    if not checks.expect(code == 0, f"{what} watch: exit {code}, {err.strip()!r}"):
        return
    positions = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
    positions = [p for p in positions if p.get("message_id") == 1]
    checks.expect(len(positions) == 5, f"{what} watch: {len(positions)} position reports, not 5")
    for p in positions:
        # The demo flight starts near Seattle and stays within a degree of it.
        near = abs(p["lat"] - 47.45) < 1.5 and abs(p["lon"] + 122.3) < 1.5
        checks.expect(near and p["from"] == "127.0.0.1:2424",
                      f"{what} watch: report {p.get('from')} at {p.get('lat')}, {p.get('lon')}")


def check_zip(checks, dist, header, host, module, scenario):
    version, line = version_line(header)
    path = os.path.join(dist, f"orbitune-{version}-windows.zip")
    if not os.path.exists(path):
        return None
    top = f"orbitune-{version}-windows"
    with tempfile.TemporaryDirectory() as empty:
        with zipfile.ZipFile(path) as archive:
            names = archive.namelist()
            checks.expect(all(n == top + "/" or n.startswith(top + "/") for n in names),
                          f"entries outside {top}/: {names}")
            archive.extractall(empty)
        folder = os.path.join(empty, top)
        files = set(os.listdir(folder))
        checks.expect(files == ZIP_FILES, f"the zip holds {sorted(files)}; missing "
                      f"{sorted(ZIP_FILES - files)}, unexpected {sorted(files - ZIP_FILES)}")
        with open(os.path.join(folder, "SHA256SUMS"), encoding="utf-8") as f:
            sums = dict(reversed(line.split("  ", 1)) for line in f.read().splitlines())
        checks.expect(set(sums) == ZIP_FILES - {"SHA256SUMS"}, f"SHA256SUMS lists {sorted(sums)}")
        for name, digest in sums.items():
            if name not in files:
                continue
            with open(os.path.join(folder, name), "rb") as f:
                checks.expect(hashlib.sha256(f.read()).hexdigest() == digest,
                              f"{name} does not match its SHA256SUMS line")
        for text in ("README-Windows.txt", "SHA256SUMS", "firewall.bat"):
            with open(os.path.join(folder, text), "rb") as f:
                content = f.read()
            checks.expect(b"\r\n" in content and b"\n" not in content.replace(b"\r\n", b""),
                          f"{text} has not Windows line ends throughout")
        with open(os.path.join(folder, "README-Windows.txt"), "rb") as f:
            readme = f.read()
        # A program without its symbols: no COFF symbol table, no debug sections.
        with open(os.path.join(folder, "orbitune-peer.exe"), "rb") as f:
            exe = f.read()
        pe = int.from_bytes(exe[0x3C:0x40], "little")
        symbols = int.from_bytes(exe[pe + 12:pe + 20], "little")
        checks.expect(symbols == 0 and b".debug_" not in exe,
                      "the zip's orbitune-peer.exe still carries its symbols")
        for needed in [f"OrbiTune {version}".encode(), b"gauge12=orbituneFS2004!OrbiTune",
                       b"firewall.bat", b"orbitune-peer.exe ini orbitune.ini", b"Gauges"]:
            checks.expect(needed in readme, f"README-Windows.txt does not say {needed!r}")
        check_notices(checks, os.path.join(folder, "THIRD-PARTY-NOTICES"))

        tests = os.path.join(SOURCE_DIR, "tests", "windows")
        for script, program in [("check_module_file.py", "orbituneFS2004.gau"),
                                ("check_program_file.py", "orbitune-peer.exe")]:
            code, out, err = run([sys.executable, os.path.join(tests, script),
                                  os.path.join(folder, program)])
            checks.expect(code == 0, f"{script} on the zip's {program}: {out}{err}")

        exe = [WINE, os.path.join(folder, "orbitune-peer.exe")]
        code, out, err = run(exe + ["--version"], cwd=folder)
        checks.expect(code == 0 and out.startswith(f"orbitune-peer {line}\nbuilt with: ") and
                      "MQTT (libmosquitto" in out and "no TLS" in out,
                      f"orbitune-peer.exe --version: exit {code}, {out!r}, {err!r}; "
                      f"this tree's build is {line!r}")
        code, out, err = run(exe + ["ini", "orbitune.ini"], cwd=folder)
        checks.expect(code == 0 and "192.168.1.20" in out,
                      f"the sample orbitune.ini: exit {code}, {out}{err}")
        watch_host(checks, exe, host, module, scenario, folder, "orbitune-peer.exe from the zip")
    return path


def check_notices(checks, path):
    with open(path, encoding="utf-8", errors="replace") as f:
        notices = f.read()
    for work in NOTICED:
        checks.expect(work in notices, f"THIRD-PARTY-NOTICES does not name {work}")


def check_deb(checks, dist, header, host, module, scenario):
    version, line = version_line(header)
    path = os.path.join(dist, f"orbitune-peer_{version}_amd64.deb")
    if not os.path.exists(path):
        return None
    with tempfile.TemporaryDirectory() as root:
        code, _, err = run(["dpkg-deb", "-x", path, root])
        if not checks.expect(code == 0, f"dpkg-deb -x: {err}"):
            return path
        files = set()
        for base, _, names in os.walk(root):
            files |= {os.path.relpath(os.path.join(base, n), root) for n in names}
        checks.expect(DEB_FILES <= files, f"the package lacks {sorted(DEB_FILES - files)}")

        code, control, err = run(["dpkg-deb", "-f", path])
        fields = dict(re.findall(r"^([A-Za-z-]+): (.*)$", control, re.M))
        checks.expect(fields.get("Package") == "orbitune-peer" and
                      fields.get("Version") == version and
                      fields.get("Architecture") == "amd64", f"control: {control}")
        depends = fields.get("Depends", "")
        for library in ["libc6", "libstdc++6", "libmosquitto1"]:
            checks.expect(re.search(rf"(^|, ){re.escape(library)}( |,|$)", depends),
                          f"Depends does not name {library}: {depends!r}")
        # Captures are read and written by the program's own code.
        checks.expect("libpcap" not in depends, f"Depends names libpcap: {depends!r}")

        peer = os.path.join(root, "usr", "bin", "orbitune-peer")
        code, out, err = run([peer, "--version"])
        checks.expect(code == 0 and out.startswith(f"orbitune-peer {line}\nbuilt with: ") and
                      ", TLS)" in out,
                      f"orbitune-peer --version from the package: {out!r} {err!r}; "
                      f"this tree's build is {line!r}")
        # The manual page holds every subcommand's help.
        code, page, err = run(["man", "-l", "-P", "cat", os.path.join(
            root, "usr/share/man/man1/orbitune-peer.1.gz")], env={**os.environ, "MANWIDTH": "100"})
        checks.expect(code == 0, f"man -l: {err}")
        # Filled for the terminal a reader has: nothing runs past 80 columns.
        code, narrow, err = run(["man", "-l", "-P", "cat", os.path.join(
            root, "usr/share/man/man1/orbitune-peer.1.gz")], env={**os.environ, "MANWIDTH": "80"})
        wide = [line for line in narrow.splitlines() if len(line) > 80]
        checks.expect(code == 0 and not wide,
                      f"{len(wide)} lines of the manual page are wider than 80 columns: {wide[:3]}")
        check_deb_readme(checks, root, peer)
        code, helptext, _ = run([peer, "--help"])
        subcommands = re.findall(r"^  ([a-z][a-z0-9-]*) ", helptext.split("Subcommands:")[1], re.M)
        checks.expect(len(subcommands) >= 7, f"subcommands in --help: {subcommands}")
        for s in subcommands:
            checks.expect(f"SUBCOMMAND {s.upper()}" in page, f"the manual page lacks {s}")
        with tempfile.TemporaryDirectory() as workdir:
            watch_host(checks, [peer], host, module, scenario, workdir, "orbitune-peer from the package")

        # The dissector goes where tshark looks for every user's Lua plugins,
        # and decodes the demo capture from there.
        code, folders, _ = run(["tshark", "-G", "folders"])
        lua = re.search(r"^Global Lua Plugins:\s*(\S+)", folders, re.M)
        if checks.expect(lua is not None, f"tshark -G folders: {folders}"):
            checks.expect(os.path.relpath(lua.group(1), "/") + "/orbitune.lua" in files,
                          f"the dissector is not in {lua.group(1)}")
        dissector = os.path.join(root, "usr/lib/x86_64-linux-gnu/wireshark/plugins/orbitune.lua")
        code, out, err = run(["tshark", "-n", "-X", f"lua_script:{dissector}", "-r",
                              os.path.join(SOURCE_DIR, "docs/captures/ksea-demo.pcap"),
                              "-c", "5", "-T", "fields", "-e", "orbitune.lat"])
        checks.expect(code == 0 and re.search(r"^4\d\.\d+", out, re.M),
                      f"tshark with the package's dissector: exit {code}, {out!r}, {err[-500:]!r}")

        with tempfile.TemporaryDirectory() as scratch:
            code, out, err = run(["lintian", "--fail-on", "error", "--tag-display-limit", "0", path],
                                 env={**os.environ, "HOME": scratch}, timeout=900)
        checks.expect(code == 0 and not re.search(r"^E: ", out, re.M),
                      f"lintian: exit {code}\n{out}{err}")
        with open(os.path.join(root, "usr/share/doc/orbitune-peer/copyright"), encoding="utf-8") as f:
            checks.expect("Expat" in f.read(), "the copyright file names no licence")
    return path


def check_deb_readme(checks, root, peer):
    """The package's README names only what the package holds, and its
    examples that need no simulator work on the package's own files."""
    with gzip.open(os.path.join(root, DOC, "README.md.gz"), "rt", encoding="utf-8") as f:
        readme = f.read()
    for named in sorted(set(re.findall(r"/usr/share/doc/orbitune-peer/[\w./-]*\w", readme))):
        checks.expect(os.path.exists(os.path.join(root, named.lstrip("/"))),
                      f"the package's README names {named}, which the package does not hold")
    checks.expect("scripts/" not in readme and "docs/" not in readme,
                  "the package's README speaks of a checkout")
    example = re.search(r"^    orbitune-peer (export \S+ flight\.gpx)$", readme, re.M)
    if not checks.expect(example is not None, "the package's README has no export example"):
        return
    with tempfile.TemporaryDirectory() as workdir:
        args = example.group(1).replace("/usr/", os.path.join(root, "usr") + "/").split()
        code, out, err = run([peer, *args], cwd=workdir)
        gpx = os.path.join(workdir, "flight.gpx")
        checks.expect(code == 0 and os.path.exists(gpx),
                      f"the README's export example: exit {code}, {out}{err}")
        if os.path.exists(gpx):
            code, points, err = run(["gpsbabel", "-t", "-i", "gpx", "-f", gpx, "-o", "unicsv", "-F", "-"])
            checks.expect(code == 0 and len(points.splitlines()) > 10,
                          f"gpsbabel on the example's GPX: exit {code}, {err}")


def check_same(checks, dist):
    archives = sorted(n for n in os.listdir(dist) if n.endswith((".zip", ".deb"))) \
        if os.path.isdir(dist) else []
    if not archives:
        return None
    with tempfile.TemporaryDirectory() as again:
        code, out, err = run([os.path.join(SOURCE_DIR, "scripts", "package.sh"), "--no-build",
                              "--out", again], cwd=SOURCE_DIR, timeout=900)
        if not checks.expect(code == 0, f"package.sh again: {out}{err}"):
            return dist
        for name in archives:
            second = os.path.join(again, name)
            if not checks.expect(os.path.exists(second), f"the second run made no {name}"):
                continue
            with open(os.path.join(dist, name), "rb") as a, open(second, "rb") as b:
                checks.expect(a.read() == b.read(), f"{name} differs between two runs")
    return dist


def main():
    if len(sys.argv) < 3 or sys.argv[1] not in ("zip", "deb", "same"):
        sys.exit(__doc__)
    mode, dist = sys.argv[1], sys.argv[2]
    checks = Checks()
    if mode == "same":
        found = check_same(checks, dist)
    else:
        if len(sys.argv) != 7:
            sys.exit(__doc__)
        isolated_network.require_isolated_network()
        found = (check_zip if mode == "zip" else check_deb)(checks, dist, *sys.argv[3:])
    if found is None:
        print(f"no release in {dist}: scripts/package.sh makes one")
        return SKIPPED
    for p in checks.problems:
        print("problem:", p)
    if checks.problems:
        return 1
    print(f"{found}: as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main())
