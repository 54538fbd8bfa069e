#!/usr/bin/env python3
"""Fails when a directory of the module or of orbitune-peer includes a header
from a floor above it.

The module's directories, lowest first:

    platform  <  protocol  <  module  <  net, position, route, control  <  gauge

A directory may include its own headers and those of any lower layer, never
one of a higher layer: there are no exceptions. module/ is the floor the parts
stand on: the host's panel services, the records the host reads, and the
module with every part's state. The four middle directories are one layer:
they call one another through that state. gauge/ is the roof, the update
cycle and the exported records that drive them all. Tools, tests, benchmarks
and fuzz targets sit above all of them; of those, orbitune-peer's folders are
floors of their own and checked too (see "the companion tool's rooms").

Usage: check_layering.py ROOT      check the tree at ROOT
       check_layering.py --self-test
"""

import os
import re
import sys
import tempfile

LAYERS = {
    "platform": 0,
    "protocol": 1,
    "module": 2,
    "net": 3,
    "position": 3,
    "route": 3,
    "control": 3,
    "gauge": 4,
}

SOURCE_SUFFIXES = (".h", ".cpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def violations(root):
    found = []
    for directory, rank in sorted(LAYERS.items()):
        base = os.path.join(root, directory)
        if not os.path.isdir(base):
            continue
        for parent, _, files in os.walk(base):
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(parent, name)
                with open(path, encoding="utf-8") as source:
                    for number, line in enumerate(source, 1):
                        match = INCLUDE.match(line)
                        if not match:
                            continue
                        header = match.group(1)
                        top = header.split("/", 1)[0]
                        if "/" not in header:
                            continue  # a header beside the file
                        target = LAYERS.get(top)
                        relative = os.path.relpath(path, root)
                        if target is None:
                            found.append(f"{relative}:{number}: includes {header}, "
                                         f"which is no part of the module")
                        elif target > rank:
                            found.append(f"{relative}:{number}: {directory}/ includes "
                                         f"{header} from a higher layer")
    return found


def failed_cases(cases, check):
    """Writes each case's one-line file into an empty tree and counts the cases
    for which `check` finds a different number of violations."""
    failures = 0
    for relative, line, expected in cases:
        with tempfile.TemporaryDirectory() as root:
            path = os.path.join(root, relative)
            os.makedirs(os.path.dirname(path))
            with open(path, "w", encoding="utf-8") as out:
                out.write("// case\n" + line + "\n")
            got = check(root)
            if len(got) != expected:
                failures += 1
                print(f"self-test: {relative} with {line!r}: expected {expected} "
                      f"violation(s), got {got}")
    return failures


def self_test():
    """The check must see a clean tree as clean and catch each kind of breach."""
    cases = [
        # (file, line, expected number of violations)
        ("position/ok.cpp", '#include "protocol/position_packet.h"', 0),
        ("position/ok2.cpp", '#include "module/module.h"', 0),
        ("net/ok.cpp", '#include "control/remote_control.h"', 0),
        ("gauge/ok.cpp", '#include "net/network.h"', 0),
        ("gauge/ok2.cpp", '#include "module/gauge_records.h"', 0),
        ("module/ok.h", '#include "protocol/messages.h"', 0),
        ("protocol/ok.h", '#include "platform/socket_address.h"', 0),
        ("protocol/bad.h", '#include "control/remote_control.h"', 1),
        ("protocol/bad2.h", '#include "net/network.h"', 1),
        ("protocol/bad3.h", '#include "module/module.h"', 1),
        ("platform/bad.h", '#include "protocol/messages.h"', 1),
        ("module/bad.h", '#include "net/network.h"', 1),
        ("module/bad2.h", '#include "gauge/update_cycle.h"', 1),
        ("position/bad.cpp", '#include "gauge/update_cycle.h"', 1),
        ("control/bad.cpp", '  #  include "gauge/update_cycle.h"', 1),
        ("route/bad.cpp", '#include "tools/peer/units.h"', 1),
        ("net/bad.cpp", '#include "tests/support/fake_host.h"', 1),
    ]
    return failed_cases(cases, violations)


# ---- the companion tool's rooms ----------------------------------------------
#
# orbitune-peer's folders, lowest first:
#
#     system  <  stream  <  command, capture  <  flightbag, log  <  map, mqtt  <  cli
#
# system is the sockets and the console; stream receives and decodes; the
# command message and the captures build on the stream's decoder; the flight
# bag describes an aircraft, which the MQTT output names by its tail number;
# log writes what the stream hears as flight logs (GPX, KML, CSV, GeoJSON);
# cli wires everything to the command line. A folder may include its own
# headers and those of a lower floor, never one beside it on the same floor:
# command and capture, or map and mqtt, stay independent of each other. Any
# folder may include the module's headers and tools/common/, which sit below
# the whole tool; every source of the tool lives in one of these folders.

PEER = "tools/peer"
PEER_ROOMS = {
    "system": 0,
    "stream": 1,
    "command": 2,
    "capture": 2,
    "flightbag": 3,
    "log": 3,
    "map": 4,
    "mqtt": 4,
    "cli": 5,
}
# What the tool may include besides its own rooms.
PEER_BELOW = set(LAYERS) | {"tools/common"}


def tool_violations(root):
    found = []
    base = os.path.join(root, PEER)
    if not os.path.isdir(base):
        return found
    for parent, _, files in os.walk(base):
        for name in sorted(files):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(parent, name)
            relative = os.path.relpath(path, root)
            room = os.path.relpath(parent, base).split(os.sep)[0]
            if room not in PEER_ROOMS:
                found.append(f"{relative}: is in no room of {PEER}/ "
                             f"({', '.join(sorted(PEER_ROOMS))})")
                continue
            rank = PEER_ROOMS[room]
            with open(path, encoding="utf-8") as source:
                for number, line in enumerate(source, 1):
                    match = INCLUDE.match(line)
                    if not match or "/" not in match.group(1):
                        continue
                    header = match.group(1)
                    where = f"{relative}:{number}: {room}/ includes {header}"
                    if header.startswith(PEER + "/"):
                        target = header[len(PEER) + 1:].split("/", 1)[0]
                        if target not in PEER_ROOMS:
                            found.append(f"{where}, which is in no room")
                        elif target != room and PEER_ROOMS[target] >= rank:
                            side = "beside it" if PEER_ROOMS[target] == rank else "above it"
                            found.append(f"{where} from a room {side}")
                    elif (header.split("/", 1)[0] not in PEER_BELOW
                          and "/".join(header.split("/", 2)[:2]) not in PEER_BELOW):
                        found.append(f"{where}, which is below neither the tool nor the module")
    return found


def tool_self_test():
    """The rooms' check sees the floors as they are and catches each breach."""
    cases = [
        # (file, line, expected number of violations)
        ("tools/peer/cli/ok.cpp", '#include "tools/peer/mqtt/outputs.h"', 0),
        ("tools/peer/cli/ok2.cpp", '#include "tools/peer/cli/subcommand.h"', 0),
        ("tools/peer/mqtt/ok.cpp", '#include "tools/peer/flightbag/ownship.h"', 0),
        ("tools/peer/command/ok.cpp", '#include "tools/peer/stream/datagram.h"', 0),
        ("tools/peer/stream/ok.h", '#include "tools/peer/system/peer_socket.h"', 0),
        ("tools/peer/flightbag/ok.cpp", '#include "protocol/position_packet.h"', 0),
        ("tools/peer/flightbag/ok2.cpp", '#include "tools/common/great_circle.h"', 0),
        ("tools/peer/system/ok.cpp", '#include <sys/socket.h>', 0),
        ("tools/peer/stream/bad.cpp", '#include "tools/peer/cli/subcommand.h"', 1),
        ("tools/peer/system/bad.h", '  #  include "tools/peer/stream/stream.h"', 1),
        ("tools/peer/capture/bad.cpp", '#include "tools/peer/command/command.h"', 1),
        ("tools/peer/map/bad.cpp", '#include "tools/peer/mqtt/outputs.h"', 1),
        ("tools/peer/flightbag/bad.cpp", '#include "tools/peer/map/map_server.h"', 1),
        ("tools/peer/log/ok.cpp", '#include "tools/peer/stream/stream.h"', 0),
        ("tools/peer/log/bad.cpp", '#include "tools/peer/flightbag/ownship.h"', 1),
        ("tools/peer/cli/bad.cpp", '#include "tools/peer/outputs.h"', 1),
        ("tools/peer/cli/bad2.cpp", '#include "tools/host/aircraft.h"', 1),
        ("tools/peer/stream/bad2.cpp", '#include "tests/support/fake_host.h"', 1),
        ("tools/peer/loose.cpp", '// nothing included', 1),
        ("tools/peer/hall/bad.cpp", '// nothing included', 1),
    ]
    return failed_cases(cases, tool_violations)


def main(argv):
    if argv[1:] == ["--self-test"]:
        failures = self_test() + tool_self_test()
        print("self-test: " + ("failed" if failures else "passed"))
        return 1 if failures else 0
    if len(argv) != 2:
        print(__doc__)
        return 2
    found = violations(argv[1]) + tool_violations(argv[1])
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} include(s) break the layering")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
