#!/usr/bin/env python3
"""Listen to an OrbiTune module: ask it for unicast reports and print the
aircraft's position and flight plan with their units.

Standard library only (socket, struct); see docs/protocol.md for the format.

    python3 orbitune_listen.py 192.0.2.10              # until Ctrl-C
    python3 orbitune_listen.py 192.0.2.10 --count 20   # 20 position reports
"""

import argparse
import socket
import struct
import sys
import time

PORT = 2424                      # the module's UDP port
REQUEST = struct.pack("<i", 16)  # message ID 16: send me unicast reports
REQUEST_EVERY_S = 30.0           # a peer lives 1200 updates (about 67 s) per request

MSG_POSITION = 1
MSG_ROUTE = 2

# The 460-byte position record, in wire order: (name, struct code).
# Little-endian, no padding: "<" in struct.
POSITION_FIELDS = (
    [("message_id", "i"), ("version", "i"),
     ("Tailno", "8s"), ("ICAO", "8s"), ("CallSign", "8s"), ("Source", "16s"),
     ("LandingG", "i"), ("PBreak", "f"), ("Flaps", "f"), ("SBreak", "f"),
     ("lat", "d"), ("lon", "d"), ("elev", "d")]
    + [(n, "f") for n in (
        "theta phi psi free mvar alpha beta gs ias mach tas alti vvifpm wspeed wdir otemp "
        "altdial holddial vnavdial speeddial hdgdial vspeeddial").split()]
    + [(n, "i") for n in (
        "fdmode speedismach speedst lnavst vnavst hdgst locst altst vsst gsst").split()]
    + [("obs1p", "f"), ("lcst", "i"), ("obs2p", "f"), ("n1status", "i"),
       ("apsource", "i"), ("mfdmode", "i"), ("mfdshow", "i"), ("mfdrange", "f")]
    + [(n, "i") for n in (
        "nav1pwr nav2pwr com1pwr com2pwr adf1pwr adf2pwr dmepwr gpspwr "
        "nav1freq nav2freq com1freq com2freq adf1freq adf2freq dmefreq "
        "nav1sfreq nav2sfreq com1sfreq com2sfreq adf1sfreq adf2sfreq dmesfreq "
        "xpderc xpdermode xpdersqk radaux1 radaux2").split()]
    + [(n, "I") for n in "acf_set pos_set ap_set rad_set".split()]
    + [("reserved1", "i"), ("reserved2", "i")]
    + [(n, "f") for n in (
        "vso vs vfe vno vne mmo zulusecs localsecs maxfuel totfuel payloadweight "
        "totalweight fdpitch fdroll msl agl rho sigma speed_sound_ms ihg").split()]
)
POSITION = struct.Struct("<" + "".join(code for _, code in POSITION_FIELDS))
assert POSITION.size == 460

ROUTE_HEADER = struct.Struct("<6i")  # message_id version nopoints cleg segment segpoints
ROUTE_POINT = struct.Struct("<i8s3fi")  # TYPE NAME LAT LON ELEV reserved
POINT_TYPES = {0x1: "airport", 0x4: "VOR/NDB", 0x200: "intersection", 0x800: "coordinates"}


def text(raw):
    """A fixed text field: up to its first zero byte."""
    return raw.split(b"\0", 1)[0].decode("ascii", "replace")


def decode_position(data):
    """The record as a dict of wire names; a short datagram reads as zeros."""
    values = POSITION.unpack(data[:POSITION.size].ljust(POSITION.size, b"\0"))
    record = dict(zip((name for name, _ in POSITION_FIELDS), values))
    for name in ("Tailno", "ICAO", "CallSign", "Source"):
        record[name] = text(record[name])
    return record


def mhz(hundredths):
    return f"{hundredths // 100}.{hundredths % 100:02d} MHz"


def print_position(p):
    print(f"position {p['Tailno']} {p['ICAO']}"
          f" | lat {p['lat']:.5f} deg, lon {p['lon']:.5f} deg, elev {p['elev']:.1f} m"
          f" | psi {p['psi']:.1f} deg, theta {p['theta']:.1f} deg, phi {p['phi']:.1f} deg"
          f" | ias {p['ias']:.1f} kt, gs {p['gs']:.1f} m/s, tas {p['tas']:.1f} m/s,"
          f" vvifpm {p['vvifpm']:.0f} ft/min"
          f" | altdial {p['altdial']:.0f} ft, hdgdial {p['hdgdial']:.0f} deg, alti {p['alti']:.2f} inHg"
          f" | com1freq {mhz(p['com1freq'])}, nav1freq {mhz(p['nav1freq'])},"
          f" adf1freq {p['adf1freq']} kHz, xpderc {p['xpderc']:04d}")


def print_route(data):
    if len(data) < ROUTE_HEADER.size:
        return
    _, _, nopoints, cleg, segment, segpoints = ROUTE_HEADER.unpack_from(data)
    print(f"route segment {segment}: {segpoints} of {nopoints} waypoints, active waypoint {cleg}")
    for k in range(max(0, min(segpoints, 50))):
        at = ROUTE_HEADER.size + k * ROUTE_POINT.size
        if at + ROUTE_POINT.size > len(data):
            break
        type_code, name, lat, lon, elev, _ = ROUTE_POINT.unpack_from(data, at)
        kind = POINT_TYPES.get(type_code, "unknown")
        print(f"  {50 * segment + k:3d} {text(name):7s} {kind} (TYPE 0x{type_code:X})"
              f" lat {lat:.5f} deg, lon {lon:.5f} deg, elev {elev:.0f} ft")


def main():
    parser = argparse.ArgumentParser(
        description="Ask an OrbiTune module for unicast reports and print position and route "
                    "fields with their units.")
    parser.add_argument("host", help="IPv4 address of the machine running the module")
    parser.add_argument("--port", type=int, default=0,
                        help="local UDP port to listen on (default: one the system chooses; "
                             "never 2424 on the module's own machine)")
    parser.add_argument("--count", type=int, default=0,
                        help="stop after this many position reports (default: no limit)")
    parser.add_argument("--seconds", type=float, default=0,
                        help="stop after this many seconds (default: no limit)")
    args = parser.parse_args()

    try:
        module = (socket.inet_ntoa(socket.inet_aton(args.host)), PORT)
    except OSError:
        parser.error(f"not an IPv4 address: {args.host}")

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("0.0.0.0", args.port))
    sock.settimeout(0.5)
    print(f"listening on UDP port {sock.getsockname()[1]}, asking {module[0]}:{PORT}",
          flush=True)

    start = time.monotonic()
    last_request = None
    positions = 0
    try:
        while not args.count or positions < args.count:
            now = time.monotonic()
            if args.seconds and now - start >= args.seconds:
                break
            if last_request is None or now - last_request >= REQUEST_EVERY_S:
                sock.sendto(REQUEST, module)
                last_request = now
            try:
                data, sender = sock.recvfrom(2048)
            except socket.timeout:
                continue
            if sender[0] != module[0] or len(data) < 4:
                continue
            message_id = struct.unpack_from("<i", data)[0]
            if message_id == MSG_POSITION:
                print_position(decode_position(data))
                positions += 1
            elif message_id == MSG_ROUTE:
                print_route(data)
            sys.stdout.flush()
    except KeyboardInterrupt:
        pass
    finally:
        sock.close()
    # 3, as orbitune-peer: fewer reports than --count asked for.
    return 3 if args.count and positions < args.count else 0


if __name__ == "__main__":
    sys.exit(main())
