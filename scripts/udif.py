#!/usr/bin/python3
"""Writes disk images as releases ship them, for the tests, the demo and the bench.

    udif.py volume FOLDER OUT [NAME]
        an HFS+ volume holding FOLDER's contents (NAME, default "Example"):
        xorriso writes it into a hybrid image without any mount, and the
        Apple_HFS partition of that image's partition map is the volume
    udif.py image VOLUME OUT [--kind KIND] [--gpt] [--chunk-sectors N[,N...]] [--xml-first]
        a UDIF image of VOLUME: the data fork of chunks, the property list of
        block tables and the koly trailer. KIND says how chunks are stored:
        raw, zero (all-zero chunks as zero-fill entries), zlib, bzip2, lzfse
        (single uncompressed "bvx-" blocks and LZVN "bvxn" blocks in turn),
        lzvn (LZFSE chunks of "bvxn" blocks only) or mixed (every kind in
        turn). All-zero chunks are stored as no data. --gpt wraps the volume in a GUID partition
        map with a block table per part, as images made for today's systems
        are. --chunk-sectors gives the sectors per chunk, or a list of them
        taken in turn (small and large chunks mixed). --xml-first puts the
        property list before the data fork, as the trailer's offsets allow.
        Prints how many chunks of each kind it wrote.
"""
import base64
import binascii
import bz2
import io
import os
import struct
import subprocess
import sys
import tempfile
import uuid
import zlib
from pathlib import Path

SECTOR = 512
ZERO_FILL, RAW, IGNORE, ZLIB, BZIP2, LZFSE, END = 0, 1, 2, 0x80000005, 0x80000006, 0x80000007, 0xFFFFFFFF
LABELS = {ZERO_FILL: "zero", IGNORE: "ignore", RAW: "raw", ZLIB: "zlib", BZIP2: "bzip2", LZFSE: "lzfse"}
APPLE_HFS_GUID = uuid.UUID("48465300-0000-11AA-AA11-00306543ECAC")


def hfs_volume(folder, out, name="Example"):
    with tempfile.TemporaryDirectory(dir=Path(out).parent) as tmp:  # beside the volume, with room for it
        hybrid = Path(tmp) / "hybrid.iso"
        made = subprocess.run(["xorriso", "-as", "mkisofs", "-quiet", "-hfsplus", "-R", "-V", name, "-o",
                               str(hybrid), str(folder)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if made.returncode != 0:
            raise SystemExit("xorriso failed: " + made.stderr.decode(errors="replace"))
        with open(hybrid, "rb") as f:
            head = f.read(SECTOR)
            if head[:2] != b"ER":
                raise SystemExit("xorriso wrote no partition map")
            block = struct.unpack(">H", head[2:4])[0]
            f.seek(block)
            count = struct.unpack(">I", f.read(8)[4:8])[0]
            for i in range(count):
                f.seek(block * (1 + i))
                entry = f.read(block)
                start, blocks = struct.unpack(">II", entry[8:16])
                if entry[48:80].rstrip(b"\0") == b"Apple_HFS":
                    f.seek(start * block)
                    with open(out, "wb") as o:
                        left = blocks * block
                        while left:
                            piece = f.read(min(left, 1 << 20))
                            if not piece:
                                raise SystemExit("partition map leads past the image")
                            o.write(piece)
                            left -= len(piece)
                    return
    raise SystemExit("no Apple_HFS partition in xorriso's image")


def lzvn_literals(data):
    """LZVN of literals only: runs of up to 271 bytes, then the end of stream."""
    out = bytearray()
    i = 0
    while i < len(data):
        n = min(271, len(data) - i)
        if n >= 16:
            out += bytes([0xE0, n - 16])
        else:
            out.append(0xE0 | n)
        out += data[i:i + n]
        i += n
    return bytes(out + b"\x06" + b"\0" * 7)


def lzfse_chunk(data, uncompressed):
    if uncompressed:
        return b"bvx-" + struct.pack("<I", len(data)) + data + b"bvx$"
    payload = lzvn_literals(data)
    return b"bvxn" + struct.pack("<II", len(data), len(payload)) + payload + b"bvx$"


def encode(data, kind, index):
    """(chunk type, stored bytes) of one chunk."""
    if data.count(0) == len(data):
        return (ZERO_FILL if kind in ("zero", "mixed") and index % 2 == 0 else IGNORE), b""
    mixed = kind == "mixed"
    if mixed:
        kind = ("raw", "zlib", "bzip2", "lzfse")[index % 4]
    if kind in ("raw", "zero"):
        return RAW, data
    if kind == "zlib":
        return ZLIB, zlib.compress(data, 6)
    if kind == "bzip2":
        return BZIP2, bz2.compress(data, 9)
    if kind == "lzfse":
        return LZFSE, lzfse_chunk(data, uncompressed=(index // 4 if mixed else index) % 2 == 0)
    if kind == "lzvn":
        return LZFSE, lzfse_chunk(data, uncompressed=False)
    raise SystemExit(f"unknown chunk kind {kind}")


def checksum(crc):
    return struct.pack(">II", 2, 32) + struct.pack(">I", crc) + b"\0" * 124


class Writer:
    def __init__(self, out, kind, chunk_sectors):
        self.out, self.kind = out, kind
        self.sizes = chunk_sectors if isinstance(chunk_sectors, list) else [chunk_sectors]
        self.chunk_sectors = max(self.sizes)
        self.offset = 0
        self.fork_crc = 0
        self.counts = {}
        self.chunk_index = 0
        self.tables = []  # (name, mish bytes, data crc)

    def table(self, name, start_sector, source):
        """One block table of the sectors read from `source` (a callable giving up to n bytes)."""
        chunks = []
        crc = 0
        sector = 0
        while True:
            data = source(self.sizes[self.chunk_index % len(self.sizes)] * SECTOR)
            if not data:
                break
            if len(data) % SECTOR:
                data += b"\0" * (SECTOR - len(data) % SECTOR)
            crc = binascii.crc32(data, crc)
            ctype, stored = encode(data, self.kind, self.chunk_index)
            self.chunk_index += 1
            key = LABELS[ctype]
            if ctype == LZFSE:
                key += "-uncompressed" if stored[:4] == b"bvx-" else "-lzvn"
            self.counts[key] = self.counts.get(key, 0) + 1
            chunks.append(struct.pack(">IIQQQQ", ctype, 0, sector, len(data) // SECTOR, self.offset, len(stored)))
            self.out.write(stored)
            self.fork_crc = binascii.crc32(stored, self.fork_crc)
            self.offset += len(stored)
            sector += len(data) // SECTOR
        chunks.append(struct.pack(">IIQQQQ", END, 0, sector, 0, self.offset, 0))
        header = struct.pack(">IQQQII", 1, start_sector, sector, 0, self.chunk_sectors, len(self.tables))
        mish = (b"mish" + header + b"\0" * 24 + checksum(crc) + struct.pack(">I", len(chunks)) + b"".join(chunks))
        self.tables.append((name, mish, crc))
        return sector

    def finish(self, total_sectors, xml_first=False):
        entries = []
        for i, (name, mish, _) in enumerate(self.tables):
            entries.append("\t\t\t<dict>\n\t\t\t\t<key>Attributes</key>\n\t\t\t\t<string>0x0050</string>\n"
                           f"\t\t\t\t<key>CFName</key>\n\t\t\t\t<string>{name}</string>\n"
                           f"\t\t\t\t<key>Data</key>\n\t\t\t\t<data>{base64.b64encode(mish).decode()}</data>\n"
                           f"\t\t\t\t<key>ID</key>\n\t\t\t\t<string>{i - 1}</string>\n"
                           f"\t\t\t\t<key>Name</key>\n\t\t\t\t<string>{name}</string>\n\t\t\t</dict>\n")
        xml = ('<?xml version="1.0" encoding="UTF-8"?>\n'
               '<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">\n'
               '<plist version="1.0">\n<dict>\n\t<key>resource-fork</key>\n\t<dict>\n\t\t<key>blkx</key>\n'
               "\t\t<array>\n" + "".join(entries) + "\t\t</array>\n\t</dict>\n</dict>\n</plist>\n").encode()
        if xml_first:
            # The chunks' offsets are the data fork's own: the fork moves behind the list whole.
            fork_offset, xml_offset = len(xml), 0
            self.out.seek(0)
            fork = self.out.read()
            self.out.seek(0)
            self.out.truncate()
            self.out.write(xml)
            self.out.write(fork)
        else:
            fork_offset, xml_offset = 0, self.offset
            self.out.write(xml)
        master = binascii.crc32(b"".join(struct.pack(">I", crc) for _, _, crc in self.tables))
        koly = (b"koly" + struct.pack(">III", 4, 512, 1) + struct.pack(">QQQQQ", 0, fork_offset, self.offset, 0, 0) +
                struct.pack(">II", 1, 1) + uuid.uuid4().bytes + checksum(self.fork_crc) +
                struct.pack(">QQ", xml_offset, len(xml)) + b"\0" * 120 + checksum(master) +
                struct.pack(">IQ", 1, total_sectors) + b"\0" * 12)
        assert len(koly) == 512
        self.out.write(koly)


def gpt_parts(volume_sectors, disk_guid, part_guid):
    """Protective MBR, primary header, the entry table and the backup header and table."""
    first = 40
    last = first + volume_sectors - 1
    total = last + 1 + 32 + 1
    entry = (APPLE_HFS_GUID.bytes_le + part_guid.bytes_le + struct.pack("<QQQ", first, last, 0) +
             "disk image".encode("utf-16-le").ljust(72, b"\0"))
    table = entry.ljust(128 * 128, b"\0")
    table_crc = binascii.crc32(table)

    def header(current, backup, entries_at):
        h = bytearray(b"EFI PART" + struct.pack("<IIII", 0x10000, 92, 0, 0) +
                      struct.pack("<QQQQ", current, backup, 34, total - 34) + disk_guid.bytes_le +
                      struct.pack("<QIII", entries_at, 128, 128, table_crc))
        h[16:20] = struct.pack("<I", binascii.crc32(bytes(h)))
        return bytes(h).ljust(SECTOR, b"\0")

    mbr = bytearray(SECTOR)
    mbr[446:462] = struct.pack("<B3sB3sII", 0, b"\0\x02\0", 0xEE, b"\xff\xff\xff", 1, min(total - 1, 0xFFFFFFFF))
    mbr[510:512] = b"\x55\xaa"
    return first, total, bytes(mbr), header(1, total - 1, 2), table, header(total - 1, 1, last + 1)


def reader(f, limit=None):
    left = [limit]

    def read(n):
        if left[0] is not None:
            n = min(n, left[0])
            left[0] -= n
        return f.read(n) if n else b""
    return read


def from_bytes(data):
    return reader(io.BytesIO(data))


def udif_image(volume, out, kind="zlib", gpt=False, chunk_sectors=2048, xml_first=False):
    size = os.path.getsize(volume)
    volume_sectors = (size + SECTOR - 1) // SECTOR
    with open(volume, "rb") as v, open(out, "w+b") as o:
        w = Writer(o, kind, chunk_sectors)
        if not gpt:
            w.table("disk image (Apple_HFS : 0)", 0, reader(v))
            total = volume_sectors
        else:
            first, total, mbr, primary, table, backup = gpt_parts(volume_sectors, uuid.uuid4(), uuid.uuid4())
            w.table("Protective Master Boot Record (MBR : 0)", 0, from_bytes(mbr))
            w.table("GPT Header (Primary GPT Header : 1)", 1, from_bytes(primary))
            w.table("GPT Partition Data (Primary GPT Table : 2)", 2, from_bytes(table))
            w.table(" (Apple_Free : 3)", 34, from_bytes(b"\0" * (first - 34) * SECTOR))
            w.table("disk image (Apple_HFS : 4)", first, reader(v))
            w.table("GPT Partition Data (Backup GPT Table : 5)", first + volume_sectors, from_bytes(table))
            w.table("GPT Header (Backup GPT Header : 6)", total - 1, from_bytes(backup))
        w.finish(total, xml_first)
    return w.counts


def main(argv):
    if len(argv) >= 3 and argv[0] == "volume":
        hfs_volume(argv[1], argv[2], *(argv[3:4]))
        return
    if len(argv) >= 3 and argv[0] == "image":
        kind, gpt, chunk_sectors, xml_first = "zlib", False, 2048, False
        rest = argv[3:]
        while rest:
            flag = rest.pop(0)
            if flag == "--kind":
                kind = rest.pop(0)
            elif flag == "--gpt":
                gpt = True
            elif flag == "--chunk-sectors":
                chunk_sectors = [int(n) for n in rest.pop(0).split(",")]
            elif flag == "--xml-first":
                xml_first = True
            else:
                raise SystemExit(f"unknown option {flag}")
        counts = udif_image(argv[1], argv[2], kind, gpt, chunk_sectors, xml_first)
        print(" ".join(f"{k}={v}" for k, v in sorted(counts.items())))
        return
    raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
