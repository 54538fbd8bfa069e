#!/usr/bin/env python3
"""Checks a built Windows program (orbitune-peer.exe) as a user's PC sees it.

    check_program_file.py PROGRAM.exe

It must be a 64-bit (x86-64) console program that runs as a lone file: it imports from
system libraries only, none of the toolchain's runtime DLLs (libstdc++,
libgcc, winpthread). Prints every problem found and exits non-zero if there
is any.
"""
import sys

from pe_checks import check_imports, main, pefile

# Libraries every Windows since 7 has in System32.
SYSTEM_DLLS = {"kernel32.dll", "user32.dll", "advapi32.dll", "ws2_32.dll", "iphlpapi.dll",
               "msvcrt.dll", "shell32.dll", "ole32.dll"}


def check(path):
    problems = []
    pe = pefile.PE(path)
    if pe.FILE_HEADER.Machine != pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"]:
        problems.append("not a 64-bit x86-64 image")
    if pe.is_dll() or not pe.is_exe():
        problems.append("not a program")
    if pe.OPTIONAL_HEADER.Subsystem != pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_CUI"]:
        problems.append("not a console program: Ctrl-C and output to the console would not work")
    problems += check_imports(pe, SYSTEM_DLLS, ("kernel32.dll", "ws2_32.dll"), "program")
    return problems


if __name__ == "__main__":
    sys.exit(main(check, __doc__, "a 64-bit console program importing system DLLs only"))
