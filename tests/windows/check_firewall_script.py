#!/usr/bin/env python3
"""Runs firewall.bat as a pilot would, under Wine's cmd, and checks the rules it asks for.

    check_firewall_script.py WINE_SH CMD_EXE FAKE_COMMAND_EXE FIREWALL_BAT

FAKE_COMMAND_EXE stands in for netsh.exe and net.exe: copied beside the
script, it is what cmd finds first, and it writes down every command line the
script gives it. The script is run with Windows line ends, as the zip carries
it, in each situation a pilot meets (simulator path given, typed, not known,
missing; remove; a rule refused; not an administrator), and every rule it adds
must be UDP, port 2424 only, private networks only and for one program. Prints
every problem found and exits non-zero if there is any.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

RULES = ("OrbiTune simulator in", "OrbiTune simulator out", "OrbiTune companion in",
         "OrbiTune companion out")
# What earlier versions added for every kind of network: taken away too.
OLD_RULES = ("OrbiTune in", "OrbiTune out")


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def rule_words(line):
    """netsh's key=value words of one command line; quoted values unquoted."""
    return {key.lower(): value.strip('"')
            for key, value in re.findall(r'(\w+)=("[^"]*"|\S+)', line)}


def check_added_rule(problems, words, program):
    name = words.get("name", "?")
    expected = {"action": "allow", "protocol": "UDP", "profile": "private", "program": program}
    for key, value in expected.items():
        if words.get(key) != value:
            problems.append(f"rule {name!r}: {key}={words.get(key)!r}, expected {value!r}")
    ports = {k: v for k, v in words.items() if k.endswith("port")}
    wanted_port = "localport" if name == "OrbiTune simulator in" else "remoteport"
    if ports != {wanted_port: "2424"}:
        problems.append(f"rule {name!r} opens ports {ports}, expected {wanted_port}=2424 only")
    direction = "in" if name.endswith(" in") else "out"
    if words.get("dir") != direction:
        problems.append(f"rule {name!r}: dir={words.get('dir')!r}, expected {direction!r}")


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    wine, cmd, fake, script = sys.argv[1:]
    problems = []

    # The file itself: every rule any branch can add, read as text.
    with open(script, encoding="ascii") as f:
        text = f.read()
    added = [line for line in text.splitlines() if "add rule" in line]
    if not added:
        problems.append("firewall.bat adds no rule at all")
    for line in added:
        if "profile=private" not in line or "program=" not in line:
            problems.append(f"a rule not limited to private networks and one program: {line}")
    if re.search(r"\btcp\b", text, re.I):
        problems.append("firewall.bat mentions TCP")
    for port in re.findall(r"port=(\S+)", text):
        if port != "2424":
            problems.append(f"firewall.bat names port {port}")

    with tempfile.TemporaryDirectory() as folder:
        for name in ("netsh.exe", "net.exe"):
            shutil.copy(fake, os.path.join(folder, name))
        with open(os.path.join(folder, "firewall.bat"), "w", newline="\r\n") as f:
            f.write(text)
        open(os.path.join(folder, "orbitune-peer.exe"), "wb").close()
        simulator_dir = os.path.join(folder, "Flight Simulator 9 (x86)")
        os.mkdir(simulator_dir)
        simulator = os.path.join(simulator_dir, "fs9.exe")
        open(simulator, "wb").close()
        peer = windows_path(os.path.join(folder, "orbitune-peer.exe"))
        log = os.path.join(folder, "calls.txt")

        def run(arguments, typed="", fail=None):
            if os.path.exists(log):
                os.remove(log)
            env = dict(os.environ, ORBITUNE_FAKE_COMMAND_LOG=log)
            if fail:
                env["ORBITUNE_FAKE_COMMAND_FAIL"] = fail
            done = subprocess.run([wine, cmd, "/c", "firewall.bat", *arguments], cwd=folder,
                                  input=typed, env=env, capture_output=True, text=True, timeout=600)
            calls = []
            if os.path.exists(log):
                with open(log, encoding="utf-8", errors="replace") as f:
                    calls = [line.strip() for line in f if line.strip()]
            return done.returncode, done.stdout.replace("\r\n", "\n"), calls

        sim = windows_path(simulator)
        # (what, arguments, typed at the prompt, failing call, exit code,
        #  rules left added, words the pilot must read)
        cases = [
            ("simulator given", [sim], "", None, 0, RULES, [sim, "Private", "Public"]),
            ("simulator typed", [], sim + "\r\n", None, 0, RULES, [sim, "as you typed it"]),
            ("simulator unknown", [], "\r\n", None, 0, RULES[2:],
             ["not the simulator", 'firewall.bat "']),
            ("simulator missing", [windows_path(folder) + "\\fs9.exe"], "", None, 1, (),
             ["There is no file", "nothing was changed"]),
            ("remove", ["remove"], "", None, 0, (), ["gone"]),
            ("rule refused", [sim], "", "companion out", 1, (), ["refused"]),
            ("not an administrator", [sim], "", "session", 1, (), ["administrator"]),
        ]
        for what, arguments, typed, fail, code, kept, words in cases:
            status, out, calls = run(arguments, typed, fail)
            if status != code:
                problems.append(f"{what}: exit {status}, expected {code}\n{out}")
            for word in words:
                if word not in out:
                    problems.append(f"{what}: the output does not say {word!r}:\n{out}")
            present = set()
            for line in calls:
                words_of = rule_words(line)
                if " add rule " in line:
                    present.add(words_of.get("name"))
                    program = peer if "companion" in words_of.get("name", "") else sim
                    check_added_rule(problems, words_of, program)
                elif " delete rule " in line:
                    present.discard(words_of.get("name"))
                elif not line.startswith("net session"):
                    problems.append(f"{what}: unexpected command {line}")
            if present != set(kept):
                problems.append(f"{what}: rules left in place {sorted(present)}, "
                                f"expected {sorted(kept)}")
            if what == "not an administrator" and any("netsh" in line for line in calls):
                problems.append(f"{what}: netsh ran without an administrator: {calls}")
            if what != "not an administrator" and status == 0:
                deleted = {rule_words(line).get("name") for line in calls if " delete rule " in line}
                if not deleted >= set(RULES + OLD_RULES):
                    problems.append(f"{what}: did not take away {sorted(set(RULES + OLD_RULES) - deleted)}")

    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
