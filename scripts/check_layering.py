#!/usr/bin/env python3
"""Fails when a directory of the module includes a header from a layer above it.

The module's directories, lowest first:

    platform  <  protocol  <  host  <  net, position, route, control  <  gauge

A directory may include its own headers and those of any lower layer, never
one of a higher layer: there are no exceptions. host/ is the floor the parts
stand on: the host's panel services, the records the host reads, and the
module with every part's state. The four middle directories are one layer:
they call one another through that state. gauge/ is the roof, the update
cycle and the exported records that drive them all. Tools, tests, benchmarks
and fuzz targets sit above all of them and are not checked.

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
    "host": 2,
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


def self_test():
    """The check must see a clean tree as clean and catch each kind of breach."""
    cases = [
        # (file, line, expected number of violations)
        ("position/ok.cpp", '#include "protocol/position_packet.h"', 0),
        ("position/ok2.cpp", '#include "host/module.h"', 0),
        ("net/ok.cpp", '#include "control/remote_control.h"', 0),
        ("gauge/ok.cpp", '#include "net/network.h"', 0),
        ("gauge/ok2.cpp", '#include "host/gauge_records.h"', 0),
        ("host/ok.h", '#include "protocol/messages.h"', 0),
        ("protocol/ok.h", '#include "platform/socket_address.h"', 0),
        ("protocol/bad.h", '#include "control/remote_control.h"', 1),
        ("protocol/bad2.h", '#include "net/network.h"', 1),
        ("protocol/bad3.h", '#include "host/module.h"', 1),
        ("platform/bad.h", '#include "protocol/messages.h"', 1),
        ("host/bad.h", '#include "net/network.h"', 1),
        ("host/bad2.h", '#include "gauge/update_cycle.h"', 1),
        ("position/bad.cpp", '#include "gauge/update_cycle.h"', 1),
        ("control/bad.cpp", '  #  include "gauge/update_cycle.h"', 1),
        ("route/bad.cpp", '#include "tools/peer/units.h"', 1),
        ("net/bad.cpp", '#include "tests/support/fake_host.h"', 1),
    ]
    failures = 0
    for relative, line, expected in cases:
        with tempfile.TemporaryDirectory() as root:
            path = os.path.join(root, relative)
            os.makedirs(os.path.dirname(path))
            with open(path, "w", encoding="utf-8") as out:
                out.write("// case\n" + line + "\n")
            got = violations(root)
            if len(got) != expected:
                failures += 1
                print(f"self-test: {relative} with {line!r}: expected {expected} "
                      f"violation(s), got {got}")
    return failures


def main(argv):
    if argv[1:] == ["--self-test"]:
        failures = self_test()
        print("self-test: " + ("failed" if failures else "passed"))
        return 1 if failures else 0
    if len(argv) != 2:
        print(__doc__)
        return 2
    found = violations(argv[1])
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} include(s) break the layering")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
