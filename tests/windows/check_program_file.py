#!/usr/bin/env python3
"""Checks a built Windows program (orbitune-peer.exe) as a user's PC sees it.

    check_program_file.py PROGRAM.exe

It must be a 32-bit console program that runs as a lone file: it imports from
system libraries only, none of the toolchain's runtime DLLs (libstdc++,
libgcc, winpthread). Prints every problem found and exits non-zero if there
is any.
"""
import re
import sys

try:
    import pefile
except ImportError:
    sys.exit("check_program_file.py: needs python3-pefile (scripts/install-deps.sh installs it)")

# Libraries every Windows since 7 has in System32.
SYSTEM_DLLS = {"kernel32.dll", "user32.dll", "advapi32.dll", "ws2_32.dll", "iphlpapi.dll",
               "msvcrt.dll", "shell32.dll", "ole32.dll"}
# The universal C runtime's forwarders are system libraries too.
UCRT_FORWARDER = re.compile(r"api-ms-win-crt-[a-z0-9-]+\.dll")


def check(path):
    problems = []
    pe = pefile.PE(path)
    if pe.FILE_HEADER.Machine != pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_I386"]:
        problems.append("not a 32-bit x86 image")
    if pe.is_dll() or not pe.is_exe():
        problems.append("not a program")
    if pe.OPTIONAL_HEADER.Subsystem != pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_CUI"]:
        problems.append("not a console program: Ctrl-C and output to the console would not work")
    imports = [entry.dll.decode("ascii").lower() for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])]
    for dll in imports:
        if dll not in SYSTEM_DLLS and not UCRT_FORWARDER.fullmatch(dll):
            problems.append(f"imports {dll}: a user would have to install it beside the program")
    for needed in ("kernel32.dll", "ws2_32.dll"):
        if needed not in imports:
            problems.append(f"does not import {needed} (imports: {imports})")
    return problems


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    problems = check(sys.argv[1])
    for problem in problems:
        print(f"{sys.argv[1]}: {problem}")
    if not problems:
        print(f"{sys.argv[1]}: a 32-bit console program importing system DLLs only")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
