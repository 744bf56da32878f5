#!/usr/bin/env python3
"""Writes a Lambda deployment zip holding one executable as `bootstrap`, byte for byte the
same for the same input: a fixed entry time (1980-01-01 00:00), Unix attributes 0755, no
extra fields, deflate at level 9.

Usage: mkzip.py OUTPUT.zip EXECUTABLE
"""
import os
import sys
import zipfile


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip())
    out, executable = sys.argv[1], sys.argv[2]
    with open(executable, "rb") as f:
        data = f.read()
    info = zipfile.ZipInfo("bootstrap", date_time=(1980, 1, 1, 0, 0, 0))
    info.create_system = 3  # Unix, so the mode below is read
    info.external_attr = (0o100755 << 16)
    info.compress_type = zipfile.ZIP_DEFLATED
    os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
    tmp = out + ".tmp"
    with zipfile.ZipFile(tmp, "w") as z:
        z.writestr(info, data, compress_type=zipfile.ZIP_DEFLATED, compresslevel=9)
    os.replace(tmp, out)


if __name__ == "__main__":
    main()
