#!/usr/bin/env python3
"""docs/examples/orbitune_listen.py against the real module, loaded and driven
by orbitune-host inside the private network namespace: what the example prints
is what the module sampled from a parked aircraft whose every value is known.

    example_decoder_test.py HOST_PROGRAM MODULE_FILE EXAMPLE
"""

import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

from isolated_network import require_isolated_network

# Latitude 47.5 degrees is 5278701.3889 units of 40007000 a circle; longitude
# -122.25 degrees is -(122.25 / 360) * 2^48.
SCENARIO = {
    "aircraft": "static",
    "vars": {"0x47": 5278701.388888889, "0x48": -95584210841326.94, "0x4A": 4500.0,
             "0x56": 123.0, "0x6B": 90.0, "0x6D": 3000.0,
             "0x17": 6224, "0x18": 4992, "0x26": 30464, "0x318": 0.0, "0x7B": 0.0},
    "expressions": {"(A:ATC ID,string)": "N42PEER", "(A:ATC MODEL,string)": "B350",
                    "(A:AIRSPEED INDICATED,knots)": 180.0,
                    "(A:AIRSPEED TRUE,knots)": 190.0,
                    "(A:GROUND VELOCITY,knots)": 100.0,
                    "(A:KOHLSMAN SETTING HG, inHg)": 29.92,
                    "(A:ADF ACTIVE FREQUENCY:1, KHz)": 353.0,
                    "(A:GPS DRIVES NAV1,Bool)": 0},
    "gps": {"active": 1, "waypoints": [
        {"ident": "KSEA", "lat": 47.449, "lon": -122.309, "alt_m": 132.0},
        {"ident": "KPAE", "lat": 47.906, "lon": -122.282, "alt_m": 184.0}]},
}

# theta and phi are the host's pitch and bank negated: -0.0 for a level aircraft.
# gs and tas are 100 and 190 knots in m/s.
POSITION_LINE = (
    "position N42PEER B350 | lat 47.50000 deg, lon -122.25000 deg, elev 1371.6 m"
    " | psi 123.0 deg, theta -0.0 deg, phi -0.0 deg"
    " | ias 180.0 kt, gs 51.4 m/s, tas 97.7 m/s, vvifpm 0 ft/min"
    " | altdial 3000 ft, hdgdial 90 deg, alti 29.92 inHg"
    " | com1freq 118.50 MHz, nav1freq 113.80 MHz, adf1freq 353 kHz, xpderc 7700")

ROUTE_HEADER = "route segment 0: 2 of 2 waypoints, active waypoint 1"
# (index, NAME, kind, TYPE, lat, lon, feet): 132 m and 184 m in whole feet.
ROUTE_POINTS = [(0, "KSEA", "airport", 0x1, 47.449, -122.309, 433),
                (1, "KPAE", "airport", 0x1, 47.906, -122.282, 603)]
POINT_LINE = re.compile(r" +(\d+) (\S+) +(\S+) \(TYPE 0x([0-9A-F]+)\) lat (\S+) deg, "
                        r"lon (\S+) deg, elev (\d+) ft")

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what)



def wait_for_udp_port(port, seconds):
    """True once a UDP socket of this network namespace is bound to `port`,
    as the kernel lists them in /proc/net/udp; False after `seconds`."""
    wanted = f":{port:04X}"
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        with open("/proc/net/udp") as table:
            if any(line.split()[1].endswith(wanted) for line in list(table)[1:]):
                return True
        time.sleep(0.05)
    return False

def main():
    require_isolated_network()
    host_program, module_file, example = sys.argv[1:4]

    # The command line itself: --help, and a host that is no IPv4 address.
    help_run = subprocess.run([sys.executable, example, "--help"], capture_output=True, text=True)
    check(help_run.returncode == 0 and "--count" in help_run.stdout, "--help")
    bad = subprocess.run([sys.executable, example, "not-an-address", "--seconds", "1"],
                         capture_output=True, text=True)
    check(bad.returncode == 2 and "not an IPv4 address" in bad.stderr, "a bad host: exit 2")

    with tempfile.TemporaryDirectory() as workdir:
        scenario = os.path.join(workdir, "scenario.json")
        with open(scenario, "w") as f:
            json.dump(SCENARIO, f)
        host = {}

        def run_host():
            # About 17 s at the host's rate: time enough for 30 reports after
            # a slow start (a sanitizer build on a loaded machine).
            host["run"] = subprocess.run(
                [host_program, "--module", module_file, "--scenario", scenario,
                 "--updates", "300", "--workdir", workdir], capture_output=True, text=True)

        thread = threading.Thread(target=run_host)
        thread.start()
        # The example asks once and then every 30 s: it starts once the
        # module listens, or its one request would find no one.
        check(wait_for_udp_port(2424, 30), "the module never bound UDP port 2424")
        listen = subprocess.run([sys.executable, example, "127.0.0.1", "--count", "30",
                                 "--seconds", "6"], capture_output=True, text=True, timeout=60)
        thread.join()

    check(host["run"].returncode == 0, "orbitune-host exit 0: " + host["run"].stderr)
    check(listen.returncode == 0, f"example exit {listen.returncode}: {listen.stderr}")
    lines = listen.stdout.splitlines()
    check(bool(lines) and re.fullmatch(r"listening on UDP port \d+, asking 127\.0\.0\.1:2424",
                                       lines[0]), "first line: " + (lines[0] if lines else ""))
    positions = [line for line in lines if line.startswith("position ")]
    check(len(positions) == 30, f"{len(positions)} position lines, expected 30")
    for line in positions:
        check(line == POSITION_LINE, "position line:\n  " + line + "\nexpected\n  " + POSITION_LINE)
        if failures:
            break
    # A route report comes every 20th update; 30 reports span at least one.
    first = lines.index(ROUTE_HEADER) if ROUTE_HEADER in lines else -1
    check(first > 0, "a route report:\n" + listen.stdout)
    for expected, line in zip(ROUTE_POINTS, lines[first + 1:first + 3] if first > 0 else []):
        m = POINT_LINE.fullmatch(line)
        check(m is not None, "a route point line: " + line)
        if m is None:
            continue
        index, name, kind, type_code, lat, lon, feet = m.groups()
        # The module's coordinates are float32 from the host's fixed-point
        # units: within 1e-4 degrees of the plan's.
        check((int(index), name, kind, int(type_code, 16)) == expected[:4] and
              abs(float(lat) - expected[4]) < 1e-4 and abs(float(lon) - expected[5]) < 1e-4 and
              int(feet) == expected[6], f"route point {expected}: {line}")

    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    print("example decoder: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
