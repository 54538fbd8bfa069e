#!/usr/bin/env python3
"""tools/wireshark/orbitune.lua under tshark: known datagrams are sent to
127.0.0.1:2424 inside the private network namespace while dumpcap captures
loopback, and every field tshark decodes must equal what was sent, set-word
bits and route points included; datagrams whose length or version does not
fit their ID must carry the matching expert warning, and good ones none.

The layout the datagrams are built from is read from docs/protocol.md, whose
tables protocol_doc_test checks against the code.

A second capture is of the real module, loaded by orbitune-host, answering a
request: every field of its reports and route messages, as tshark shows it,
must equal the bytes that travelled, decoded by the same layout.

A third is `orbitune-peer watch --record` of the module's reports while
dumpcap captures the same traffic: tshark reads the recording with the same
addresses, ports, lengths and payloads as the real capture, a good IPv4
checksum, and every field decoded as above. The shipped recording
(docs/captures/ksea-demo.pcap) decodes without a warning.

    dissector_test.py DISSECTOR PROTOCOL_DOC HOST_PROGRAM MODULE_FILE PEER_PROGRAM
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
            # tshark prints 15 significant digits: a float32 shown with fewer
            # (such as Wireshark's own 6 for float fields) fails here.
            ok = math.isclose(got, want, rel_tol=1e-12, abs_tol=1e-300)
        if not ok:
            self.failures += 1
            print(f"FAIL: {what}: tshark {got!r}, sent {want!r}")


def number(text, code):
    if text == "":
        return None
    if code in ("i", "I"):
        return int(text, 0)
    return float(text)


def decode_position(layout, datagram):
    """Every field that fits in the datagram, by the document's layout."""
    values = {}
    for offset, name, code in layout:
        size = code[1] if isinstance(code, tuple) else struct.calcsize(code)
        if offset + size > len(datagram):
            continue
        if isinstance(code, tuple):
            values[name] = datagram[offset:offset + size].split(b"\0")[0].decode()
        else:
            values[name] = struct.unpack_from("<" + code, datagram, offset)[0]
    return values


def decode_route_points(datagram):
    segpoints = struct.unpack_from("<i", datagram, 20)[0]
    carried = max(0, min(segpoints, 50, (len(datagram) - 24) // 28))
    points = []
    for k in range(carried):
        type_code, name, lat, lon, elev, _ = struct.unpack_from("<i8s3fi", datagram, 24 + 28 * k)
        points.append((type_code, name.split(b"\0")[0].decode(), lat, lon, elev))
    return points


class Capture:
    """dumpcap on loopback for the duration of a `with` block."""

    def __init__(self, path, capture_filter):
        self.path = path
        self.log_path = path + ".log"
        self.filter = capture_filter

    def __enter__(self):
        self.log = open(self.log_path, "w")
        self.process = subprocess.Popen(["dumpcap", "-q", "-i", "lo", "-f", self.filter,
                                         "-w", self.path],
                                        stdout=subprocess.DEVNULL, stderr=self.log)
        # dumpcap says when it captures; datagrams sent before are lost.
        deadline = time.monotonic() + 20
        while "Capturing on" not in open(self.log_path).read():
            if time.monotonic() > deadline or self.process.poll() is not None:
                self.process.kill()
                sys.exit("dumpcap did not start capturing on lo:\n" + open(self.log_path).read())
            time.sleep(0.05)
        # "Capturing on" comes just before the capture filter is in place: on a
        # loaded machine the first datagram sent right after it was seen to be
        # missing from the file. Half a second covers that gap.
        time.sleep(0.5)
        return self

    def __exit__(self, *exc):
        time.sleep(0.3)  # the last datagrams reach the capture file
        self.process.terminate()
        self.process.wait(timeout=20)
        self.log.close()


class Decoder:
    def __init__(self, dissector, layout, bits):
        self.dissector = dissector
        self.layout = layout
        self.bits = bits
        self.experts = ["orbitune.bad_length", "orbitune.bad_version", "orbitune.unknown_id"]
        self.columns = (
            ["udp.payload", "orbitune.message_id"]
            + [f"orbitune.{name}" for _, name, _ in layout if name != "message_id"]
            + [f"orbitune.{w}.{f}" for w, bs in bits.items() for _, f in bs]
            + [f"orbitune.{n}" for n in ("nopoints", "cleg", "segment", "segpoints")]
            + [f"orbitune.point.{f}" for f in ("TYPE", "NAME", "LAT", "LON", "ELEV")]
            + self.experts)

    def rows(self, capture):
        """One dict of tshark's fields per packet, with the payload as bytes."""
        args = ["tshark", "-X", f"lua_script:{self.dissector}", "-r", capture, "-T", "fields",
                "-E", "occurrence=a", "-E", "aggregator=|"]
        for c in self.columns:
            args += ["-e", c]
        run = subprocess.run(args, capture_output=True, text=True, timeout=120)
        if run.returncode != 0 or "Lua" in run.stderr:
            sys.exit("tshark failed:\n" + run.stderr)
        rows = []
        for line in run.stdout.splitlines():
            row = dict(zip(self.columns, line.split("\t")))
            row["udp.payload"] = bytes.fromhex(row["udp.payload"].replace(":", ""))
            rows.append(row)
        return rows

    def check(self, check, what, row, datagram, experts):
        """tshark's fields for one packet against the datagram that was sent."""
        check.equal(row["udp.payload"], datagram, f"{what}: bytes captured")
        for field in self.experts:
            check.equal(row[field] != "", field in experts, f"{what}: {field} present")
        message_id = struct.unpack("<i", datagram[:4].ljust(4, b"\0"))[0]
        check.equal(number(row["orbitune.message_id"], "i"), message_id, f"{what}: message_id")
        if message_id in (1, 4):
            values = decode_position(self.layout, datagram)
            for offset, name, code in self.layout:
                got = row[f"orbitune.{name}"]
                if name not in values:
                    # Fields beyond a short datagram are not shown.
                    check.equal(got, "", f"{what}: {name} beyond the datagram")
                elif isinstance(code, tuple):
                    check.equal(got, values[name], f"{what}: {name}")
                else:
                    check.equal(number(got, code), values[name], f"{what}: {name}")
            for word, bs in self.bits.items():
                for bit, field in bs:
                    want = str((values[word] >> bit) & 1) if word in values else ""
                    check.equal(row[f"orbitune.{word}.{field}"], want,
                                f"{what}: {word} bit {bit} ({field})")
        if message_id == 2 and len(datagram) >= 24:
            header = struct.unpack_from("<6i", datagram)
            check.equal(number(row["orbitune.version"], "i"), header[1], f"{what}: version")
            for i, name in enumerate(["nopoints", "cleg", "segment", "segpoints"]):
                check.equal(number(row[f"orbitune.{name}"], "i"), header[i + 2], f"{what}: {name}")
            got = {f: (row[f"orbitune.point.{f}"].split("|") if row[f"orbitune.point.{f}"] else [])
                   for f in ("TYPE", "NAME", "LAT", "LON", "ELEV")}
            sent = decode_route_points(datagram)
            check.equal(len(got["NAME"]), len(sent), f"{what}: points shown")
            for k, (type_code, name, lat, lon, elev) in enumerate(sent[:len(got["NAME"])]):
                check.equal(int(got["TYPE"][k], 0), type_code, f"{what}: point {k} TYPE")
                check.equal(got["NAME"][k], name, f"{what}: point {k} NAME")
                for f, v in (("LAT", lat), ("LON", lon), ("ELEV", elev)):
                    check.equal(float(got[f][k]), v, f"{what}: point {k} {f}")


def known_datagrams(layout, check, decoder, tmp):
    ones = {"acf_set": 0xFFFFFFFF, "pos_set": 0xFFFFFFFF, "ap_set": 0xFFFFFFFF,
            "rad_set": 0xFFFFFFFF}
    command_words = {"acf_set": 0, "pos_set": 0x00004018, "ap_set": 0x00A10851,
                     "rad_set": 0x06401400}
    report, report_values = position_datagram(layout, 1, 1, set_words=ones)
    command, command_values = position_datagram(layout, 4, 2, set_words=command_words)
    points = [(0x1, "KSEA", 47.449, -122.309, 433.0), (0x4, "SEA", 47.435, -122.31, 354.0),
              (0x800, "48N122W", 48.25, -121.75, 5000.0)]
    # (what, datagram, expert fields expected)
    cases = [
        ("report", report, set()),
        ("command", command, set()),
        ("route", route_datagram([2, VERSION, 53, 51, 1, 3], points), set()),
        ("empty route", route_datagram([2, VERSION, 0, 0, 0, 0], []), set()),
        ("request of 1 byte", b"\x10", set()),
        ("short command", command[:459], {"orbitune.bad_length"}),
        ("route shorter than segpoints", route_datagram([2, VERSION, 3, 0, 0, 3], points, 80),
         {"orbitune.bad_length"}),
        ("route with 51 points", route_datagram([2, VERSION, 51, 0, 0, 51], []),
         {"orbitune.bad_length"}),
        ("report with another version",
         position_datagram(layout, 1, 3, version=0x10020311, set_words=ones)[0],
         {"orbitune.bad_version"}),
        ("request of 8 bytes", b"\x10\0\0\0\0\0\0\0", {"orbitune.bad_length"}),
        ("unknown ID", struct.pack("<i", 99), {"orbitune.unknown_id"}),
    ]
    capture = os.path.join(tmp, "known.pcapng")
    with Capture(capture, "udp dst port 2424"), \
            socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sink, \
            socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
        sink.bind(("127.0.0.1", 2424))
        for _, datagram, _ in cases:
            sender.sendto(datagram, ("127.0.0.1", 2424))
            time.sleep(0.02)
    rows = decoder.rows(capture)
    check.equal(len(rows), len(cases), "known datagrams decoded")
    for (what, datagram, experts), row in zip(cases, rows):
        decoder.check(check, what, row, datagram, experts)
    # The values put in, not only the bytes, come out: a spot check per kind.
    if len(rows) >= 3:
        check.equal(rows[0]["orbitune.Tailno"], report_values["Tailno"], "report: full text")
        check.equal(float(rows[0]["orbitune.lat"]), report_values["lat"], "report: lat")
        check.equal(rows[1]["orbitune.ap_set"], f"0x{command_words['ap_set']:08x}", "command: ap_set")
        check.equal(rows[2]["orbitune.point.NAME"], "KSEA|SEA|48N122W", "route: point names")


def module_run(host_program, module_file, check, decoder, tmp):
    """The real module's datagrams, as orbitune-host runs it, decoded."""
    capture = os.path.join(tmp, "module.pcapng")
    scenario = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                            "demo", "ksea_flight.json")
    with Capture(capture, "udp port 2424"), \
            socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as peer:
        host = subprocess.Popen([host_program, "--module", module_file, "--scenario", scenario,
                                 "--updates", "80", "--workdir", tmp],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        peer.bind(("127.0.0.1", 0))
        peer.settimeout(0.2)
        received = 0
        deadline = time.monotonic() + 20
        # Requests until the module, once its receiver is bound, answers; then
        # 40 reports, which span at least one route report.
        while received < 40 and time.monotonic() < deadline:
            if received == 0:
                peer.sendto(b"\x10\0\0\0", ("127.0.0.1", 2424))
            try:
                peer.recvfrom(2048)
                received += 1
            except socket.timeout:
                pass
        _, err = host.communicate(timeout=60)
    check.equal(host.returncode, 0, "orbitune-host exit: " + err.decode())
    rows = decoder.rows(capture)
    kinds = {}
    for i, row in enumerate(rows):
        message_id = struct.unpack("<i", row["udp.payload"][:4].ljust(4, b"\0"))[0]
        kinds[message_id] = kinds.get(message_id, 0) + 1
        decoder.check(check, f"module packet {i + 1} (ID {message_id})", row,
                      row["udp.payload"], set())
    check.equal(sorted(kinds), [1, 2, 16], f"message kinds captured {kinds}")


def packet_fields(capture):
    """Per packet: addresses, ports, lengths, checksum status, time, payload."""
    fields = ["ip.src", "ip.dst", "udp.srcport", "udp.dstport", "ip.len", "udp.length",
              "ip.checksum.status", "frame.time_epoch", "udp.payload"]
    args = ["tshark", "-o", "ip.check_checksum:TRUE", "-r", capture, "-T", "fields"]
    for f in fields:
        args += ["-e", f]
    run = subprocess.run(args, capture_output=True, text=True, timeout=120)
    if run.returncode != 0:
        sys.exit("tshark failed:\n" + run.stderr)
    return [dict(zip(fields, line.split("\t"))) for line in run.stdout.splitlines()]


def recorded_run(host_program, module_file, peer_program, check, decoder, tmp):
    """watch --record of the module against dumpcap's capture of the same run."""
    capture = os.path.join(tmp, "wire.pcapng")
    recording = os.path.join(tmp, "recorded.pcap")
    scenario = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                            "demo", "ksea_flight.json")
    with Capture(capture, "udp src port 2424"):
        host = subprocess.Popen([host_program, "--module", module_file, "--scenario", scenario,
                                 "--updates", "70", "--workdir", tmp, "--quiet"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        watch = subprocess.run([peer_program, "watch", "--request", "127.0.0.1", "--json",
                                "--seconds", "3", "--record", recording],
                               capture_output=True, text=True, timeout=60)
        _, err = host.communicate(timeout=60)
    check.equal(host.returncode, 0, "orbitune-host exit: " + err.decode())
    check.equal(watch.returncode, 0, "watch --record exit: " + watch.stderr)
    port = re.search(r"listening on UDP port (\d+)", watch.stderr)
    if port is None:
        check.equal(watch.stderr, "a listening port", "watch --record notes")
        return
    wire = [p for p in packet_fields(capture) if p["udp.dstport"] == port.group(1)]
    recorded = packet_fields(recording)
    check.equal(len(recorded) > 20, True, f"{len(recorded)} datagrams recorded")
    # The module goes on sending to the port after the watch has ended; the
    # recording is the start of what was captured.
    check.equal(len(wire) >= len(recorded), True,
                f"{len(recorded)} datagrams recorded, {len(wire)} captured")
    last_time = 0.0
    for i, (r, w) in enumerate(zip(recorded, wire)):
        for field in ("ip.src", "ip.dst", "udp.srcport", "udp.dstport", "ip.len", "udp.length",
                      "udp.payload"):
            check.equal(r[field], w[field], f"recorded datagram {i + 1}: {field}")
        check.equal(r["ip.checksum.status"], "1", f"recorded datagram {i + 1}: IPv4 checksum")
        # Received after it was sent, within a second, and in order.
        t = float(r["frame.time_epoch"])
        check.equal(0 <= t - float(w["frame.time_epoch"]) < 1.0, True,
                    f"recorded datagram {i + 1}: time {t} against {w['frame.time_epoch']}")
        check.equal(t >= last_time, True, f"recorded datagram {i + 1}: time goes on")
        last_time = t
    for i, row in enumerate(decoder.rows(recording)):
        decoder.check(check, f"recorded datagram {i + 1}", row, row["udp.payload"], set())


def shipped_capture(check, decoder, capture):
    rows = decoder.rows(capture)
    check.equal(len(rows) > 200, True, f"{len(rows)} datagrams in {capture}")
    for i, row in enumerate(rows):
        decoder.check(check, f"shipped datagram {i + 1}", row, row["udp.payload"], set())


def main():
    require_isolated_network()
    dissector, doc, host_program, module_file, peer_program = sys.argv[1:6]
    for tool in ("tshark", "dumpcap"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is not installed (scripts/install-deps.sh installs it)")
    tables = doc_tables(doc)
    layout = position_layout(tables)
    decoder = Decoder(dissector, layout, set_word_bits(tables))
    check = Checks()
    with tempfile.TemporaryDirectory() as tmp:
        known_datagrams(layout, check, decoder, tmp)
        module_run(host_program, module_file, check, decoder, tmp)
        recorded_run(host_program, module_file, peer_program, check, decoder, tmp)
        shipped_capture(check, decoder, os.path.join(os.path.dirname(doc), "captures",
                                                     "ksea-demo.pcap"))
    if check.failures:
        print(f"{check.failures} check(s) failed")
        return 1
    print("dissector: every field as sent, known datagrams and the module's own")
    return 0


if __name__ == "__main__":
    sys.exit(main())
