#!/usr/bin/env python3
"""tools/wireshark/orbitune.lua under tshark: known datagrams are sent to
127.0.0.1:2424 inside the private network namespace while dumpcap captures
loopback, and every field tshark decodes must equal what was sent, set-word
bits and route points included; datagrams whose length or version does not
fit their ID must carry the matching expert warning, and good ones none.

The layout the datagrams are built from is read from docs/protocol.md, whose
tables protocol_doc_test checks against the code.

    dissector_test.py DISSECTOR PROTOCOL_DOC
"""

import math
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

from isolated_network import require_isolated_network

VERSION = 0x10020310
CODES = {"int32": "i", "uint32": "I", "float32": "f", "float64": "d"}


def doc_tables(path):
    """{heading: [rows]} for the field and set-word tables, backticks removed."""
    tables, heading, rows = {}, None, None
    for line in open(path, encoding="utf-8"):
        line = line.rstrip("\n")
        if line.startswith("#"):
            heading = line.lstrip("#").strip().replace("`", "")
        if line.startswith("|"):
            cells = [c.strip().replace("`", "") for c in line.strip("|").split("|")]
            if rows is None:
                rows = []
                tables.setdefault(heading, []).append(rows)
            elif not set(line) <= set("|-: "):
                rows.append(cells)
        else:
            rows = None
    return tables


def position_layout(tables):
    """[(offset, name, struct code or ('text', size))] of the 460-byte record."""
    layout = []
    for offset, name, type_, *_ in tables["The position record"][0]:
        m = re.fullmatch(r"char\[(\d+)\]", type_)
        layout.append((int(offset), name, ("text", int(m.group(1))) if m else CODES[type_]))
    return layout


def set_word_bits(tables):
    return {word: [(int(r[0]), r[2]) for r in tables[word][0]]
            for word in ("pos_set", "ap_set", "rad_set")}


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def position_datagram(layout, message_id, seed, version=VERSION, set_words=None):
    """A record with a distinct value in every field; returns (bytes, values)."""
    data = bytearray(460)
    values = {}
    for i, (offset, name, code) in enumerate(layout):
        if name == "message_id":
            value = message_id
        elif name == "version":
            value = version
        elif name.endswith("_set"):
            value = set_words[name]
        elif isinstance(code, tuple):
            size = code[1]
            # The first text fills its field: no terminator on the wire.
            value = ("ABCDEFGHIJKLMNOP"[:size] if i == 2 else f"{name[:3]}{seed}")[:size]
            data[offset:offset + size] = value.encode().ljust(size, b"\0")
            values[name] = value
            continue
        elif code == "i":
            value = (seed * 1000 + i * 37) * (-1 if i % 3 == 0 else 1)
        elif code == "I":
            value = (0x9E3779B9 * (i + seed)) & 0xFFFFFFFF
        elif code == "f":
            value = f32((i + 1) * 1.375 - 40.0 + seed / 8.0)
        else:
            value = 10.123456789012 * (i + 1) + seed
        struct.pack_into("<" + code, data, offset, value)
        values[name] = value
    return bytes(data), values


def route_datagram(header, points, length=None):
    data = struct.pack("<6i", *header)
    for type_code, name, lat, lon, elev in points:
        data += struct.pack("<i8s3fi", type_code, name.encode(), lat, lon, elev, 0)
    return data[:length] if length is not None else data


class Checks:
    def __init__(self):
        self.failures = 0

    def equal(self, got, want, what):
        ok = got == want
        if isinstance(want, float) and got is not None:
            ok = math.isclose(got, want, rel_tol=1e-6, abs_tol=1e-9)
        if not ok:
            self.failures += 1
            print(f"FAIL: {what}: tshark {got!r}, sent {want!r}")


def number(text, code):
    if text == "":
        return None
    if code in ("i", "I"):
        return int(text, 0)
    return float(text)


def main():
    require_isolated_network()
    dissector, doc = sys.argv[1:3]
    for tool in ("tshark", "dumpcap"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is not installed (scripts/install-deps.sh installs it)")
    tables = doc_tables(doc)
    layout = position_layout(tables)
    bits = set_word_bits(tables)
    ones = {"acf_set": 0xFFFFFFFF, "pos_set": 0xFFFFFFFF, "ap_set": 0xFFFFFFFF,
            "rad_set": 0xFFFFFFFF}
    command_words = {"acf_set": 0, "pos_set": 0x00004018, "ap_set": 0x00A10851,
                     "rad_set": 0x06401400}

    report, report_values = position_datagram(layout, 1, 1, set_words=ones)
    command, command_values = position_datagram(layout, 4, 2, set_words=command_words)
    points = [(0x1, "KSEA", 47.449, -122.309, 433.0), (0x4, "SEA", 47.435, -122.31, 354.0),
              (0x800, "48N122W", 48.25, -121.75, 5000.0)]
    # (name, datagram, expected values, expected expert fields)
    cases = [
        ("report", report, report_values, set()),
        ("command", command, command_values, set()),
        ("route", route_datagram([2, VERSION, 53, 51, 1, 3], points), None, set()),
        ("empty route", route_datagram([2, VERSION, 0, 0, 0, 0], []), None, set()),
        ("request of 1 byte", b"\x10", None, set()),
        ("short command", command[:459], command_values, {"orbitune.bad_length"}),
        ("route shorter than segpoints", route_datagram([2, VERSION, 3, 0, 0, 3], points, 80),
         None, {"orbitune.bad_length"}),
        ("route with 51 points", route_datagram([2, VERSION, 51, 0, 0, 51], []), None,
         {"orbitune.bad_length"}),
        ("report with another version",
         position_datagram(layout, 1, 3, version=0x10020311, set_words=ones)[0], None,
         {"orbitune.bad_version"}),
        ("request of 8 bytes", b"\x10\0\0\0\0\0\0\0", None, {"orbitune.bad_length"}),
        ("unknown ID", struct.pack("<i", 99), None, {"orbitune.unknown_id"}),
    ]

    with tempfile.TemporaryDirectory() as tmp:
        capture = os.path.join(tmp, "orbitune.pcapng")
        log_path = os.path.join(tmp, "dumpcap.log")
        log = open(log_path, "w")
        dumpcap = subprocess.Popen(
            ["dumpcap", "-q", "-i", "lo", "-f", "udp dst port 2424", "-c", str(len(cases)),
             "-w", capture], stdout=subprocess.DEVNULL, stderr=log)
        try:
            # dumpcap says when it captures; datagrams sent before are lost.
            deadline = time.monotonic() + 20
            while "Capturing on" not in open(log_path).read():
                if time.monotonic() > deadline or dumpcap.poll() is not None:
                    sys.exit("dumpcap did not start capturing on lo:\n" + open(log_path).read())
                time.sleep(0.05)
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sink, \
                    socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
                sink.bind(("127.0.0.1", 2424))
                for _, datagram, _, _ in cases:
                    sender.sendto(datagram, ("127.0.0.1", 2424))
                    time.sleep(0.02)
            dumpcap.wait(timeout=20)
        except subprocess.TimeoutExpired:
            sys.exit("dumpcap did not capture every datagram:\n" + open(log_path).read())
        finally:
            log.close()
            if dumpcap.poll() is None:
                dumpcap.kill()
                dumpcap.wait()

        position_fields = [f"orbitune.{name}" for _, name, _ in layout]
        bit_fields = [f"orbitune.{word}.{field}" for word, bs in bits.items() for _, field in bs]
        route_fields = ["orbitune.nopoints", "orbitune.cleg", "orbitune.segment",
                        "orbitune.segpoints"]
        point_fields = [f"orbitune.point.{f}" for f in ("TYPE", "NAME", "LAT", "LON", "ELEV")]
        expert_fields = ["orbitune.bad_length", "orbitune.bad_version", "orbitune.unknown_id"]
        columns = ["udp.length"] + position_fields + bit_fields + route_fields + point_fields + \
            expert_fields
        args = ["tshark", "-X", f"lua_script:{dissector}", "-r", capture, "-T", "fields",
                "-E", "occurrence=a", "-E", "aggregator=|"]
        for c in columns:
            args += ["-e", c]
        run = subprocess.run(args, capture_output=True, text=True, timeout=120)
        if run.returncode != 0 or "Lua" in run.stderr and "rror" in run.stderr:
            sys.exit("tshark failed:\n" + run.stderr)

    rows = [dict(zip(columns, line.split("\t"))) for line in run.stdout.splitlines()]
    check = Checks()
    check.equal(len(rows), len(cases), "packets decoded")
    codes = {name: code for _, name, code in layout}
    for (what, datagram, values, experts), row in zip(cases, rows):
        check.equal(int(row["udp.length"]) - 8, len(datagram), f"{what}: length")
        for field in expert_fields:
            check.equal(row[field] != "", field in experts, f"{what}: {field} present")
        message_id = struct.unpack("<i", datagram[:4].ljust(4, b"\0"))[0]
        check.equal(number(row["orbitune.message_id"], "i"), message_id, f"{what}: message_id")
        if values is not None:
            for offset, name, code in layout:
                got = row[f"orbitune.{name}"]
                size = code[1] if isinstance(code, tuple) else struct.calcsize(code)
                if offset + size > len(datagram):
                    # Fields beyond a short datagram are not shown.
                    check.equal(got, "", f"{what}: {name} beyond the datagram")
                elif isinstance(code, tuple):
                    check.equal(got, values[name], f"{what}: {name}")
                else:
                    check.equal(number(got, code), values[name], f"{what}: {name}")
            for word, bs in bits.items():
                for bit, field in bs:
                    check.equal(row[f"orbitune.{word}.{field}"], str((values[word] >> bit) & 1),
                                f"{what}: {word} bit {bit} ({field})")
        if message_id == 2 and len(datagram) >= 24:
            header = struct.unpack_from("<6i", datagram)
            for i, name in enumerate(["nopoints", "cleg", "segment", "segpoints"]):
                check.equal(number(row[f"orbitune.{name}"], "i"), header[i + 2], f"{what}: {name}")
            carried = max(0, min(header[5], 50, (len(datagram) - 24) // 28))
            sent = points[:carried]
            got = {f: (row[f"orbitune.point.{f}"].split("|") if row[f"orbitune.point.{f}"] else [])
                   for f in ("TYPE", "NAME", "LAT", "LON", "ELEV")}
            check.equal(len(got["NAME"]), len(sent), f"{what}: points shown")
            for k, (type_code, name, lat, lon, elev) in enumerate(sent[:len(got["NAME"])]):
                check.equal(int(got["TYPE"][k], 0), type_code, f"{what}: point {k} TYPE")
                check.equal(got["NAME"][k], name, f"{what}: point {k} NAME")
                for f, v in (("LAT", lat), ("LON", lon), ("ELEV", elev)):
                    check.equal(float(got[f][k]), f32(v), f"{what}: point {k} {f}")

    if check.failures:
        print(f"{check.failures} check(s) failed")
        return 1
    print(f"dissector: {len(cases)} datagrams decoded as sent")
    return 0


if __name__ == "__main__":
    sys.exit(main())
