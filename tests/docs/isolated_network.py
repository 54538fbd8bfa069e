"""The Python tests' guard: they open real sockets and capture on loopback, so
they run only inside the private network namespace of scripts/isolated.sh."""

import fcntl
import os
import socket
import struct
import sys

SIOCGIFFLAGS = 0x8913
IFF_UP = 0x1
IFF_LOOPBACK = 0x8


def interface_flags(name):
    # /sys/class/net shows the namespace sysfs was mounted in, not this one;
    # the ioctl asks the process's own network namespace.
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack("16sH14x", name.encode(), 0)
        return struct.unpack("16sH14x", fcntl.ioctl(s.fileno(), SIOCGIFFLAGS, request))[1]


def problem():
    """Empty when the process is isolated; otherwise what is wrong."""
    if os.environ.get("ORBITUNE_ISOLATED") != "1":
        return "ORBITUNE_ISOLATED is not 1"
    up = []
    for _, name in socket.if_nameindex():
        flags = interface_flags(name)
        if flags & IFF_UP and not flags & IFF_LOOPBACK:
            up.append(name)
    if up:
        return "interfaces other than loopback are up: " + ", ".join(sorted(up))
    with open("/proc/net/route") as f:
        # Destination 224.0.0.0 is 000000E0 in the kernel's little-endian hex.
        if not any(line.startswith("lo\t000000E0") for line in f):
            return "no route for 224.0.0.0/4 on loopback"
    return ""


def require_isolated_network():
    why = problem()
    if why:
        sys.exit("refusing to open sockets outside the isolated test network: " + why +
                 "\nRun the suite through scripts/test.sh, which makes a private namespace.")
