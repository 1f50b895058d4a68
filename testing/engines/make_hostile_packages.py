"""Writes the hostile packages of the package-limit tests: compression bombs by ratio and by total
size in every method the ZIP reader reads, a package with too many entries, and names smuggled
in through the Info-ZIP Unicode Path field. Every entry carries its true CRC and sizes.

usage: make_hostile_packages.py <output folder>

Bombs hold zeros. Each distinct piece of data is compressed once and its bytes reused for every
entry; stored bombs are sparse files (their data is a hole), so nothing here is slow or large on
disk.
"""
import bz2
import lzma
import os
import struct
import subprocess
import sys
import tempfile
import zipfile
import zlib

out = sys.argv[1]
MIB = 1 << 20

STORED, DEFLATE, DEFLATE64, BZIP2, LZMA, ZSTD, XZ = 0, 8, 9, 12, 14, 93, 95
METHODS = {"stored": STORED, "deflate": DEFLATE, "deflate64": DEFLATE64, "bzip2": BZIP2, "lzma": LZMA,
           "xz": XZ, "zstd": ZSTD}


def zeros_crc(n):
    crc, chunk = 0, bytes(16 * MIB)
    while n > 0:
        crc = zlib.crc32(chunk[: min(n, len(chunk))], crc)
        n -= min(n, len(chunk))
    return crc


def seven_zip_deflate64(data):
    """7-Zip is the one common tool that writes Deflate64: its entry's compressed bytes."""
    with tempfile.TemporaryDirectory() as tmp:
        src, archive = os.path.join(tmp, "data"), os.path.join(tmp, "a.zip")
        with open(src, "wb") as f:
            f.write(data)
        subprocess.run(["7zz", "a", "-bd", "-bso0", "-tzip", "-mm=Deflate64", "-mx=9", archive, src], check=True)
        with zipfile.ZipFile(archive) as z:
            info = z.infolist()[0]
        raw = open(archive, "rb").read()
        nl, xl = struct.unpack_from("<HH", raw, info.header_offset + 26)
        start = info.header_offset + 30 + nl + xl
        return raw[start : start + info.compress_size]


def compress(method, data):
    if method == STORED:
        return data
    if method == DEFLATE:
        c = zlib.compressobj(9, zlib.DEFLATED, -15)
        return c.compress(data) + c.flush()
    if method == DEFLATE64:
        return seven_zip_deflate64(data)
    if method == BZIP2:
        return bz2.compress(data, 9)
    if method == LZMA:
        c = zipfile.LZMACompressor()
        return c.compress(data) + c.flush()
    if method == XZ:
        return lzma.compress(data, format=lzma.FORMAT_XZ)
    if method == ZSTD:
        return subprocess.run(["zstd", "-q", "-c", "-19"], input=data, capture_output=True, check=True).stdout
    raise ValueError(method)


class Entry:
    """name: stored name bytes; data: compressed bytes, or an int for a hole of that many zero
    bytes (stored only); extra: central and local extra field bytes."""

    def __init__(self, name, method, data, crc, size, flags=0x800, extra=b""):
        self.name, self.method, self.data, self.crc, self.size = name, method, data, crc, size
        # LZMA entries say that their stream ends with an end marker (python writes one).
        self.flags, self.extra = flags | (2 if method == LZMA else 0), extra

    def packed_size(self):
        return self.data if isinstance(self.data, int) else len(self.data)


def write_zip(path, entries):
    """Local headers, data (holes for int data), central directory, ZIP64 end records when an
    offset needs them."""
    with open(path, "wb") as f:
        central = bytearray()
        for e in entries:
            offset = f.tell()
            csize = e.packed_size()
            f.write(struct.pack("<IHHHHHIIIHH", 0x04034B50, 45, e.flags, e.method, 0, 0, e.crc, csize, e.size,
                                len(e.name), len(e.extra)))
            f.write(e.name + e.extra)
            if isinstance(e.data, int):
                f.seek(e.data, os.SEEK_CUR)
            else:
                f.write(e.data)
            extra = e.extra
            cd_offset = offset
            if offset >= 0xFFFFFFFF:
                extra = struct.pack("<HHQ", 1, 8, offset) + extra
                cd_offset = 0xFFFFFFFF
            central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, (3 << 8) | 45, 45, e.flags, e.method, 0, 0,
                                   e.crc, csize, e.size, len(e.name), len(extra), 0, 0, 0, 0o100644 << 16,
                                   cd_offset) + e.name + extra
        cd_start = f.tell()
        f.write(central)
        n = len(entries)
        if cd_start >= 0xFFFFFFFF or n >= 0xFFFF:
            z64 = f.tell()
            f.write(struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, n, n, len(central), cd_start))
            f.write(struct.pack("<IIQI", 0x07064B50, 0, z64, 1))
            f.write(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, len(central), 0xFFFFFFFF, 0))
        else:
            f.write(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, n, n, len(central), cd_start, 0))
        f.truncate()


skill_md = b"# bomb\n"
head = [Entry(b"SKILL.md", STORED, skill_md, zlib.crc32(skill_md), len(skill_md))]

for label, method in METHODS.items():
    # By ratio: one entry of 2 MiB of zeros (stored: packed size declared far below it).
    if method == STORED:
        data, size = bytes(4096), 2 * MIB
        ratio = Entry(b"bomb.bin", STORED, data, zeros_crc(size), size)
    else:
        ratio = Entry(b"bomb.bin", method, compress(method, bytes(2 * MIB)), zeros_crc(2 * MIB), 2 * MIB)
    write_zip(os.path.join(out, f"ratio_{label}.zip"), head + [ratio])

    # By total size: entries no larger than 1 MiB (below the ratio rule), or stored holes; the
    # one piece is compressed once for both packages.
    if method == STORED:
        piece, packed = 64 * MIB, 64 * MIB
    else:
        piece, packed = MIB, compress(method, bytes(MIB))
    piece_crc = zeros_crc(piece)

    def by_size(name, limit_mib):
        count = limit_mib * MIB // piece + 1
        entries = [Entry(b"part%05d.bin" % i, method, packed, piece_crc, piece) for i in range(count)]
        write_zip(os.path.join(out, name), head + entries)

    by_size(f"size_skill_{label}.zip", 256)
    by_size(f"size_engine_{label}.zip", 4096)

# Many entries: one more than a skill package may hold, all empty.
empty_crc = zlib.crc32(b"")
write_zip(os.path.join(out, "many_entries.zip"),
          head + [Entry(b"e/%05d" % i, STORED, b"", empty_crc, 0) for i in range(20000)])

# A stream that runs past its declared size: 2 MiB of zeros declared as 1 KiB. The CRC is that of
# the declared first KiB, so only the size check can stop it.
packed = compress(DEFLATE, bytes(2 * MIB))
write_zip(os.path.join(out, "lying_size.zip"), head + [Entry(b"lie.bin", DEFLATE, packed, zlib.crc32(bytes(1024)), 1024)])


def unicode_path(raw, name, crc=None):
    """An Info-ZIP Unicode Path extra field (0x7075) naming `name` for the stored name `raw`."""
    body = struct.pack("<BI", 1, zlib.crc32(raw) if crc is None else crc) + name
    return struct.pack("<HH", 0x7075, len(body)) + body


# Names smuggled in through the Unicode Path field: the stored name is harmless, the name in the
# field (its CRC matching) is the one that counts.
for label, name in {"unicode_parent": b"../evil.txt", "unicode_drive": b"C:/evil.txt",
                    "unicode_backslash": b"dir\\evil.txt", "unicode_nul": b"evil\0.txt"}.items():
    text = b"smuggled"
    write_zip(os.path.join(out, f"{label}.zip"),
              head + [Entry(b"safe.txt", STORED, text, zlib.crc32(text), len(text), flags=0,
                            extra=unicode_path(b"safe.txt", name))])
