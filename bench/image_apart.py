#!/usr/bin/env python3
"""Writes a disk image of an application release the way Mac image makers
lay them out, with no code of the tests' own image writer, so that the
installer is also measured and tried on images it was not written against.

    image_apart.py OUT.dmg [--payload-mb N] [--files N] [--chunk-sectors N]
                           [--codec zlib|bzip2] [--level N] [--layout gpt|apm|none]
                           [--seed N] [--volume NAME] [--free ignore|zero]
                           [--comments] [--keep-volume]

The volume (HFS+, made by xorriso; the Apple_HFS partition of its hybrid
image is the volume) is named --volume ("Example") and holds:
  Example.app              a bundle: executable, Info.plist, resources in
                           nested folders and language folders, frameworks
                           with Versions/Current and top-level relative links,
                           a helper application, a code signature folder, one
                           or two large files
  Applications             a link to /Applications
  .background/, .DS_Store, .VolumeIcon.icns
--payload-mb is about the bundle's size, --files its number of files.

The image: a UDIF device image (the "koly" trailer, an XML property list
whose resource-fork/blkx holds one "mish" table per partition) of a disk
with a GUID partition map (protective MBR, primary header and table, free
space, the HFS+ partition, free space, backup table and header), with an
Apple partition map (--layout apm), or of the bare volume (--layout none).
Chunks of --chunk-sectors sectors (2048 = 1 MiB, what makers write)
compressed with --codec; a chunk that does not shrink is stored raw, runs
of all-zero sectors are "ignore" (or "zero") chunks, and every table ends
with a 0xFFFFFFFF entry; --comments brackets each table's chunks with
"+beg" and "+end" comment entries, as some makers do. CRC32 checksums of
every partition, of the data fork and over the partitions (the master
checksum), and the plst and cSum resources makers add.
"""
import argparse
import bz2
import os
import plistlib
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import uuid
import zlib

SECTOR = 512

CHUNK_ZERO, CHUNK_RAW, CHUNK_IGNORE = 0x00000000, 0x00000001, 0x00000002
CHUNK_ZLIB, CHUNK_BZIP2, CHUNK_COMMENT, CHUNK_END = 0x80000005, 0x80000006, 0x7FFFFFFE, 0xFFFFFFFF

HFS_TYPE_GUID = uuid.UUID("48465300-0000-11AA-AA11-00306543ECAC")


# ---------------------------------------------------------------- contents

class Bytes:
    """Deterministic file bodies of three kinds: 'random' (images, compressed
    assets), 'code' (about half as compressible as machine code is) and
    'text' (strings files, property lists)."""

    LOW = bytes(b & 0x1F for b in range(256))  # 5 bits of every random byte

    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.words = [bytes(self.rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(self.rng.randint(2, 9)))
                      for _ in range(800)]

    def random(self, n):
        return self.rng.randbytes(n)

    def code(self, n):
        out = bytearray()
        while len(out) < n:
            piece = self.rng.randbytes(4096)
            kind = self.rng.random()
            if kind < 0.35:
                out += piece
            elif kind < 0.85:
                out += piece.translate(self.LOW)
            else:
                out += bytes(4096)
        return bytes(out[:n])

    def text(self, n):
        out = []
        size = 0
        while size < n:
            line = b'"' + b" ".join(self.rng.choices(self.words, k=6)) + b'" = "' + \
                b" ".join(self.rng.choices(self.words, k=8)) + b'";\n'
            out.append(line)
            size += len(line)
        return b"".join(out)[:n]


def write(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


def info_plist(name, identifier, executable):
    return plistlib.dumps({
        "CFBundleDevelopmentRegion": "en",
        "CFBundleExecutable": executable,
        "CFBundleIdentifier": identifier,
        "CFBundleInfoDictionaryVersion": "6.0",
        "CFBundleName": name,
        "CFBundlePackageType": "APPL",
        "CFBundleShortVersionString": "1.0",
        "CFBundleVersion": "1.0",
        "LSMinimumSystemVersion": "11.0",
        "NSHighResolutionCapable": True,
    })


def make_bundle(volume, payload_mb, files, seed):
    """Fills `volume` with the bundle and the usual volume-root entries."""
    gen = Bytes(seed)
    rng = gen.rng
    app = os.path.join(volume, "Example.app")
    contents = os.path.join(app, "Contents")
    budget = payload_mb << 20
    made = [0]

    def put(rel, data, mode=0o644):
        write(os.path.join(contents, rel), data, mode)
        made[0] += 1

    put("Info.plist", info_plist("Example", "org.example.Example", "Example"))
    put("PkgInfo", b"APPL????")
    # The large ones: the executable and a compiled asset catalog.
    put("MacOS/Example", gen.code(budget * 30 // 100), 0o755)
    put("Resources/Assets.car", gen.random(budget * 15 // 100) + gen.code(budget * 10 // 100))
    put("Resources/AppIcon.icns", gen.random(300 << 10))

    # Frameworks, each with its version folder, Versions/Current and the
    # top-level links into it.
    frameworks = max(2, files // 150)
    framework_bytes = budget * 25 // 100 // frameworks
    for f in range(frameworks):
        name = "Kit%d" % f
        fw = os.path.join(contents, "Frameworks", name + ".framework")
        version = os.path.join(fw, "Versions", "A")
        write(os.path.join(version, name), gen.code(framework_bytes), 0o755)
        write(os.path.join(version, "Resources", "Info.plist"), info_plist(name, "org.example." + name, name))
        for h in range(rng.randint(3, 12)):
            write(os.path.join(version, "Headers", "%s%d.h" % (name, h)), gen.text(rng.randint(300, 9000)))
        for r in range(rng.randint(2, 8)):
            write(os.path.join(version, "Resources", "res%d.dat" % r), gen.random(rng.randint(200, 40000)))
        made[0] += 2
        os.symlink("A", os.path.join(fw, "Versions", "Current"))
        os.symlink("Versions/Current/" + name, os.path.join(fw, name))
        os.symlink("Versions/Current/Resources", os.path.join(fw, "Resources"))
        os.symlink("Versions/Current/Headers", os.path.join(fw, "Headers"))
    for d in range(3):
        put("Frameworks/libhelper%d.dylib" % d, gen.code(rng.randint(50 << 10, 600 << 10)), 0o755)

    # A helper application, as multi-process applications ship one.
    helper = "Frameworks/Example Helper.app/Contents/"
    put(helper + "Info.plist", info_plist("Example Helper", "org.example.Example.helper", "Example Helper"))
    put(helper + "MacOS/Example Helper", gen.code(200 << 10), 0o755)

    # Localized resources and the many small files of a real bundle.
    languages = ["en", "de", "fr", "es", "it", "ja", "ko", "zh_CN", "zh_TW", "pt_BR", "ru", "nl", "sv", "pl"]
    for lang in languages:
        for s in ("Localizable", "InfoPlist", "Main", "Menu"):
            put("Resources/%s.lproj/%s.strings" % (lang, s), gen.text(rng.randint(200, 12000)))
        put("Resources/%s.lproj/MainMenu.nib" % lang, gen.code(rng.randint(2000, 30000)))
    # Sizes spread from a hundred bytes to a hundred KiB, scaled to a tenth
    # of the payload in all.
    rest = max(0, files - made[0])
    sizes = [2.0 ** rng.uniform(7, 17) for _ in range(rest)]
    scale = min(1.0, budget / 10 / max(1.0, sum(sizes)))
    for i, size in enumerate(sizes):
        folder = rng.choice(["Resources/images", "Resources/images/toolbar", "Resources/sounds",
                             "Resources/web/js", "Resources/web/css", "Resources/web/fonts", "Resources/nib",
                             "Resources/themes/dark", "Resources/themes/light", "SharedSupport/plugins"])
        ext, body = rng.choice([(".png", gen.random), (".js", gen.text), (".css", gen.text), (".nib", gen.code),
                                (".caf", gen.random), (".json", gen.text)])
        put("%s/item%04d%s" % (folder, i, ext), body(max(16, int(size * scale))))
    # Names as localized bundles have them, and a folder's custom icon file.
    put("Resources/Acknowledgements/Informaci\u00f3n legal.rtf", gen.text(3000))
    put("Resources/ja.lproj/\u30d8\u30eb\u30d7.html", gen.text(5000))
    put("Resources/de.lproj/\u00dcber Example.html", gen.text(2000))
    write(os.path.join(app, "Icon\r"), b"")
    # A code signature's resource list: one long property list.
    put("_CodeSignature/CodeResources", gen.text(200 << 10))

    os.symlink("/Applications", os.path.join(volume, "Applications"))
    write(os.path.join(volume, ".background", "background.png"), gen.random(120 << 10))
    write(os.path.join(volume, ".background", "background@2x.png"), gen.random(300 << 10))
    write(os.path.join(volume, ".DS_Store"), gen.code(12 << 10))
    write(os.path.join(volume, ".VolumeIcon.icns"), gen.random(200 << 10))


def hfs_volume(folder, label, work):
    """The HFS+ volume of `folder`: the Apple_HFS partition that xorriso's
    hybrid image maps in its Apple partition map."""
    iso = os.path.join(work, "hybrid.iso")
    subprocess.run(["xorriso", "-as", "mkisofs", "-quiet", "-hfsplus", "-R", "-V", label, "-o", iso, folder],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    with open(iso, "rb") as f:
        data = f.read()
    if data[:2] != b"ER":
        sys.exit("image_apart: xorriso wrote no Apple partition map")
    block = struct.unpack(">H", data[2:4])[0]
    for i in range(1, 64):
        entry = data[block * i:block * i + 512]
        if entry[:2] != b"PM":
            break
        start, count = struct.unpack(">II", entry[8:16])
        if entry[48:80].rstrip(b"\0") == b"Apple_HFS":
            return data[start * block:(start + count) * block]
    sys.exit("image_apart: no Apple_HFS partition in xorriso's image")


# ---------------------------------------------------------------- the disk

def gpt_disk(volume):
    """Partitions of a GUID-partitioned disk around `volume`, as
    (name, kind, sector count, bytes or None for free space)."""
    volume_sectors = len(volume) // SECTOR
    first = 40  # the partition begins on a 4 KiB boundary, as makers place it
    after = 8  # free sectors behind it
    total = first + volume_sectors + after + 33
    disk_guid = uuid.uuid4()
    part_guid = uuid.uuid4()
    entry = struct.pack("<16s16sQQQ72s", HFS_TYPE_GUID.bytes_le, part_guid.bytes_le, first,
                        first + volume_sectors - 1, 0, "disk image".encode("utf-16-le"))
    table = entry + bytes(128 * 128 - len(entry))
    table_crc = zlib.crc32(table)

    def header(current, backup, table_lba):
        h = struct.pack("<8sIIIIQQQQ16sQIII", b"EFI PART", 0x00010000, 92, 0, 0, current, backup, 34,
                        total - 34, disk_guid.bytes_le, table_lba, 128, 128, table_crc)
        h = h[:16] + struct.pack("<I", zlib.crc32(h)) + h[20:]
        return h + bytes(SECTOR - len(h))

    mbr = bytearray(SECTOR)
    mbr[446:462] = struct.pack("<B3sB3sII", 0, b"\0\2\0", 0xEE, b"\xff\xff\xff", 1, min(total - 1, 0xFFFFFFFF))
    mbr[510:512] = b"\x55\xaa"
    return total, [
        ("Protective Master Boot Record (MBR : 0)", "MBR", 1, bytes(mbr)),
        ("GPT Header (Primary GPT Header : 1)", "Primary GPT Header", 1, header(1, total - 1, 2)),
        ("GPT Partition Data (Primary GPT Table : 2)", "Primary GPT Table", 32, table),
        (" (Apple_Free : 3)", "Apple_Free", first - 34, None),
        ("disk image (Apple_HFS : 4)", "Apple_HFS", volume_sectors, volume),
        (" (Apple_Free : 5)", "Apple_Free", after, None),
        ("GPT Partition Data (Backup GPT Table : 6)", "Backup GPT Table", 32, table),
        ("GPT Header (Backup GPT Header : 7)", "Backup GPT Header", 1, header(total - 1, 1, total - 33)),
    ]


def apm_disk(volume):
    """The same with an Apple partition map, as older makers write it: the
    driver descriptor map, the map of 63 sectors, the volume, free space."""
    volume_sectors = len(volume) // SECTOR
    after = 10
    total = 64 + volume_sectors + after
    ddm = struct.pack(">2sHI", b"ER", SECTOR, total) + bytes(SECTOR - 8)
    entries = [("Apple", "Apple_partition_map", 1, 63, 0x03), ("disk image", "Apple_HFS", 64, volume_sectors, 0x40000033),
               ("", "Apple_Free", 64 + volume_sectors, after, 0)]
    pmap = b""
    for name, kind, start, count, status in entries:
        e = struct.pack(">2sHIII32s32sIII", b"PM", 0, len(entries), start, count, name.encode(), kind.encode(), 0,
                        count, status)
        pmap += e + bytes(SECTOR - len(e))
    pmap += bytes(63 * SECTOR - len(pmap))
    return total, [
        ("Driver Descriptor Map (DDM : 0)", "DDM", 1, ddm),
        ("Apple (Apple_partition_map : 1)", "Apple_partition_map", 63, pmap),
        ("disk image (Apple_HFS : 2)", "Apple_HFS", volume_sectors, volume),
        (" (Apple_Free : 3)", "Apple_Free", after, None),
    ]


def compress(codec, level, data):
    if codec == "zlib":
        return CHUNK_ZLIB, zlib.compress(data, level)
    return CHUNK_BZIP2, bz2.compress(data, level)


def block_table(partition_data, sectors, first_sector, fork, chunk_sectors, codec, level, index, free, comments):
    """Appends the partition's chunks to `fork` and returns its mish table."""
    chunks = []
    if partition_data is None:
        chunks.append((free, 0, sectors, len(fork), 0))
    else:
        step = chunk_sectors * SECTOR
        zero_run = None  # (first sector, count) of all-zero chunks not yet written
        for at in range(0, len(partition_data), step):
            piece = partition_data[at:at + step]
            sector = at // SECTOR
            count = len(piece) // SECTOR
            if piece.count(0) == len(piece):
                zero_run = (zero_run[0], zero_run[1] + count) if zero_run else (sector, count)
                continue
            if zero_run:
                chunks.append((free, zero_run[0], zero_run[1], len(fork), 0))
                zero_run = None
            kind, packed = compress(codec, level, piece)
            if len(packed) >= len(piece):
                kind, packed = CHUNK_RAW, piece
            chunks.append((kind, sector, count, len(fork), len(packed)))
            fork += packed
        if zero_run:
            chunks.append((free, zero_run[0], zero_run[1], len(fork), 0))
    if comments:
        chunks.insert(0, (CHUNK_COMMENT, 0, 0, chunks[0][3], 0, b"+beg"))
        chunks.append((CHUNK_COMMENT, sectors, 0, len(fork), 0, b"+end"))
    chunks.append((CHUNK_END, sectors, 0, len(fork), 0))
    crc = zlib.crc32(partition_data if partition_data is not None else bytes(sectors * SECTOR))
    head = struct.pack(">4sIQQQII24sII128sI", b"mish", 1, first_sector, sectors, 0, chunk_sectors + 8, index,
                       bytes(24), 2, 32, struct.pack(">I", crc), len(chunks))
    body = b"".join(struct.pack(">I4sQQQQ", c[0], c[5] if len(c) > 5 else bytes(4), *c[1:5]) for c in chunks)
    return head + body, crc, chunks


def write_udif(out, partitions, total_sectors, chunk_sectors, codec, level, free, comments):
    fork = bytearray()
    blkx, crcs, counts = [], [], {}
    first = 0
    for index, (name, _kind, sectors, data) in enumerate(partitions):
        mish, crc, chunks = block_table(data, sectors, first, fork, chunk_sectors, codec, level, index, free,
                                        comments)
        first += sectors
        crcs.append(crc)
        for c in chunks:
            counts[c[0]] = counts.get(c[0], 0) + 1
        blkx.append({"Attributes": "0x0050", "CFName": name, "Data": mish, "ID": str(index - 1), "Name": name})
    if first != total_sectors:
        sys.exit("image_apart: partitions do not cover the disk")
    master = zlib.crc32(b"".join(struct.pack(">I", c) for c in crcs))
    resources = {
        "resource-fork": {
            "blkx": blkx,
            "cSum": [{"Attributes": "0x0000", "Data": struct.pack(">HII", 1, 2, zlib.crc32(bytes(fork))),
                      "ID": "0", "Name": ""}],
            "plst": [{"Attributes": "0x0050", "Data": bytes(0x334), "ID": "0", "Name": ""}],
        }
    }
    xml = plistlib.dumps(resources, fmt=plistlib.FMT_XML)
    koly = struct.pack(">4sIIIQQQQQII16sII128sQQ120sII128sIQ12s", b"koly", 4, 512, 1, 0, 0, len(fork), 0, 0, 1, 1,
                       uuid.uuid4().bytes, 2, 32, struct.pack(">I", zlib.crc32(bytes(fork))), len(fork), len(xml),
                       bytes(120), 2, 32, struct.pack(">I", master), 1, total_sectors, bytes(12))
    assert len(koly) == 512
    with open(out, "wb") as f:
        f.write(fork)
        f.write(xml)
        f.write(koly)
    names = {CHUNK_ZERO: "zero", CHUNK_RAW: "raw", CHUNK_IGNORE: "ignore", CHUNK_ZLIB: "zlib",
             CHUNK_BZIP2: "bzip2", CHUNK_COMMENT: "comment", CHUNK_END: "end"}
    return " ".join("%s=%d" % (names[k], v) for k, v in sorted(counts.items()))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("out")
    p.add_argument("--payload-mb", type=int, default=16)
    p.add_argument("--files", type=int, default=1500)
    p.add_argument("--chunk-sectors", type=int, default=2048)
    p.add_argument("--codec", choices=["zlib", "bzip2"], default="zlib")
    p.add_argument("--level", type=int, default=1)  # makers' default for zlib chunks
    p.add_argument("--layout", choices=["gpt", "apm", "none"], default="gpt")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--volume", default="Example", help="the volume's name")
    p.add_argument("--free", choices=["ignore", "zero"], default="ignore", help="the chunk type of all-zero runs")
    p.add_argument("--comments", action="store_true", help="mark each table's chunks with +beg/+end comments")
    p.add_argument("--keep-volume", action="store_true", help="leave the HFS+ volume as OUT.hfs")
    a = p.parse_args()
    work = tempfile.mkdtemp(prefix="image-apart-")
    try:
        root = os.path.join(work, "Example")
        os.mkdir(root)
        make_bundle(root, a.payload_mb, a.files, a.seed)
        volume = hfs_volume(root, a.volume, work)
        if a.keep_volume:
            with open(a.out + ".hfs", "wb") as f:
                f.write(volume)
        if a.layout == "gpt":
            total, partitions = gpt_disk(volume)
        elif a.layout == "apm":
            total, partitions = apm_disk(volume)
        else:
            total = len(volume) // SECTOR
            partitions = [("whole disk (Apple_HFS : 0)", "Apple_HFS", total, volume)]
        # bzip2 chunks are made at its best level unless another is asked for.
        level = a.level if a.codec == "zlib" or a.level > 1 else 9
        print(write_udif(a.out, partitions, total, a.chunk_sectors, a.codec, level,
                         CHUNK_ZERO if a.free == "zero" else CHUNK_IGNORE, a.comments))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
