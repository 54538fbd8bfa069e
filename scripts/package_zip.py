#!/usr/bin/python3
"""Writes a zip archive whose bytes depend only on the files' contents.

    package_zip.py OUT.zip FOLDER NAME

Archives FOLDER/NAME as NAME/... with every entry in byte order of its path,
dated SOURCE_DATE_EPOCH (clamped to 1980, the earliest time a zip can hold),
with fixed permissions (0755 for .exe, .gau and .bat, 0644 for the rest) and
no extra fields: packaging the same files twice gives the same archive.
"""
import os
import sys
import time
import zipfile


def main() -> int:
    if len(sys.argv) != 4:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    out, folder, name = sys.argv[1:]
    epoch = max(int(os.environ.get("SOURCE_DATE_EPOCH", "0")), 315532800)
    stamp = time.gmtime(epoch)[:6]
    top = os.path.join(folder, name)
    paths = []
    for base, dirs, files in os.walk(top):
        dirs.sort()
        paths += [os.path.join(base, f) for f in files]
    paths.sort(key=lambda p: os.path.relpath(p, folder).encode())
    partial = out + ".partial"
    with zipfile.ZipFile(partial, "w") as archive:
        folder_entry = zipfile.ZipInfo(name + "/", stamp)
        folder_entry.external_attr = (0o40755 << 16) | 0x10
        archive.writestr(folder_entry, b"")
        for path in paths:
            entry = zipfile.ZipInfo(os.path.relpath(path, folder).replace(os.sep, "/"), stamp)
            entry.compress_type = zipfile.ZIP_DEFLATED
            executable = path.endswith((".exe", ".gau", ".bat"))
            entry.external_attr = (0o100755 if executable else 0o100644) << 16
            entry.create_system = 3
            with open(path, "rb") as f:
                archive.writestr(entry, f.read(), compresslevel=9)
    os.replace(partial, out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
