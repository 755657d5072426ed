"""Writes a zip archive of a folder's top entry the way Python's zipfile does.

usage: zip_writers.py utf8|unicode-path FOLDER ARCHIVE

utf8: names as UTF-8 with the UTF-8 flag, links as links, modes kept.
unicode-path: names as Latin-1 bytes without the flag, each carrying the
Info-ZIP Unicode Path field (0x7075) with its UTF-8 name, as Info-ZIP's zip
writes names outside ASCII.
"""
import os
import stat
import struct
import sys
import zipfile
import zlib


def entries(folder):
    parent = os.path.dirname(os.path.abspath(folder))
    top = os.path.abspath(folder)
    yield top, os.path.relpath(top, parent)
    for root, dirs, files in os.walk(top):
        dirs.sort()
        for name in sorted(dirs) + sorted(files):
            path = os.path.join(root, name)
            yield path, os.path.relpath(path, parent)


def main():
    mode, folder, archive = sys.argv[1:4]
    patches = []
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
        for path, name in entries(folder):
            st = os.lstat(path)
            if stat.S_ISDIR(st.st_mode):
                name += "/"
            info = zipfile.ZipInfo(name, date_time=(2026, 1, 2, 3, 4, 5))
            info.create_system = 3
            info.external_attr = (st.st_mode & 0xFFFF) << 16
            if mode == "unicode-path" and not name.isascii():
                main_name = name.encode("latin-1")
                placeholder = "".join(c if c.isascii() else "\x01" for c in name)
                utf8 = name.encode("utf-8")
                field = struct.pack("<BI", 1, zlib.crc32(main_name)) + utf8
                info.extra = struct.pack("<HH", 0x7075, len(field)) + field
                info.filename = placeholder
                patches.append((placeholder.encode("ascii"), main_name))
            if stat.S_ISLNK(st.st_mode):
                z.writestr(info, os.readlink(path))
            elif stat.S_ISDIR(st.st_mode):
                z.writestr(info, b"")
            else:
                with open(path, "rb") as f:
                    z.writestr(info, f.read())
    if patches:
        with open(archive, "rb") as f:
            data = f.read()
        for old, new in patches:
            data = data.replace(old, new)
        with open(archive, "wb") as f:
            f.write(data)


main()
