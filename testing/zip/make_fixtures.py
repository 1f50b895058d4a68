"""Writes the ZIP fixtures of the reader tests: python zipfile archives, a few hand-made ones
(zstd entries, CP437 names) and a table of hostile archives.

usage: make_fixtures.py <source folder> <output folder>
"""
import io
import os
import struct
import subprocess
import sys
import zipfile
import zlib

src, out = sys.argv[1], sys.argv[2]


def save(name, data):
    with open(os.path.join(out, name), "wb") as f:
        f.write(bytes(data))


def source_files():
    names = []
    for root, _, files in os.walk(src):
        for f in files:
            names.append(os.path.relpath(os.path.join(root, f), src))
    return sorted(names)


def make(name, method, files, force_zip64=False):
    with zipfile.ZipFile(os.path.join(out, name), "w", method) as z:
        for rel in files:
            info = zipfile.ZipInfo.from_file(os.path.join(src, rel), rel)
            info.compress_type = method
            with open(os.path.join(src, rel), "rb") as f, z.open(info, "w", force_zip64=force_zip64) as dest:
                dest.write(f.read())


files = source_files()
make("py_deflate.zip", zipfile.ZIP_DEFLATED, files)
make("py_bzip2.zip", zipfile.ZIP_BZIP2, files)
make("py_lzma.zip", zipfile.ZIP_LZMA, files)
# UTF-8 names (python sets flag bit 11 for them).
with zipfile.ZipFile(os.path.join(out, "py_utf8.zip"), "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("技能/说明.md", "技能说明\n")
    z.writestr("café.txt", "café\n")
# Low limits make python write ZIP64 extra fields and the ZIP64 end records.
saved = zipfile.ZIP64_LIMIT, zipfile.ZIP_FILECOUNT_LIMIT
zipfile.ZIP64_LIMIT, zipfile.ZIP_FILECOUNT_LIMIT = 1, 1
make("py_zip64.zip", zipfile.ZIP_DEFLATED, files, force_zip64=True)
zipfile.ZIP64_LIMIT, zipfile.ZIP_FILECOUNT_LIMIT = saved


def raw_zip(entries):
    """entries: (stored name bytes, flags, method, compressed data, crc, size[, extra field bytes])"""
    data, cd = bytearray(), bytearray()
    for name, flags, method, comp, crc, size, *more in entries:
        extra = more[0] if more else b""
        off = len(data)
        data += struct.pack("<IHHHHHIIIHH", 0x04034B50, 63, flags, method, 0, 0, crc, len(comp), size, len(name), 0)
        data += name + comp
        cd += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 63, 63, flags, method, 0, 0, crc, len(comp), size,
                          len(name), len(extra), 0, 0, 0, 0, off) + name + extra
    n = len(entries)
    cd_off = len(data)
    data += cd + struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, n, n, len(cd), cd_off, 0)
    return data


entries = []
for rel in files:
    raw = open(os.path.join(src, rel), "rb").read()
    comp = subprocess.run(["zstd", "-q", "-c", "-3"], input=raw, capture_output=True, check=True).stdout
    entries.append((rel.encode(), 0, 93, comp, zlib.crc32(raw), len(raw)))
save("zstd.zip", raw_zip(entries))
text = b"code page 437\n"
save("cp437.zip", raw_zip([(b"caf\x82 \x9b.txt", 0, 0, text, zlib.crc32(text), len(text))]))


def unicode_path(raw, name, version=1, crc=None):
    """An Info-ZIP Unicode Path extra field (0x7075) naming `name` for the stored name `raw`."""
    body = struct.pack("<BI", version, zlib.crc32(raw) if crc is None else crc) + name
    return struct.pack("<HH", 0x7075, len(body)) + body


# The Unicode Path field stands for the stored name only while its CRC matches that name, its
# version is 1 and it holds UTF-8; the UTF-8 flag (bit 11) outranks it.
save("unicode_path.zip", raw_zip([
    (b"caf\x82.txt", 0, 0, text, zlib.crc32(text), len(text), unicode_path(b"caf\x82.txt", "naïve/café.txt".encode())),
    (b"stale\x82.txt", 0, 0, text, zlib.crc32(text), len(text), unicode_path(b"renamed", "other.txt".encode())),
    (b"v2\x82.txt", 0, 0, text, zlib.crc32(text), len(text), unicode_path(b"v2\x82.txt", b"two.txt", version=2)),
    (b"bad\x82.txt", 0, 0, text, zlib.crc32(text), len(text), unicode_path(b"bad\x82.txt", b"\xff\xfe.txt")),
    ("flagged-é.txt".encode(), 0x800, 0, text, zlib.crc32(text), len(text),
     unicode_path("flagged-é.txt".encode(), b"ignored.txt")),
]))

# Hostile archives, each a small change to a good one.
def base(method=zipfile.ZIP_STORED):
    b = io.BytesIO()
    with zipfile.ZipFile(b, "w", method) as z:
        z.writestr("a.txt", b"hello world " * 50)
        z.writestr("b.txt", b"second entry " * 40)
    return bytearray(b.getvalue())


def eocd(d):
    return d.rfind(b"PK\x05\x06")


def central(d):
    e = eocd(d)
    off, = struct.unpack_from("<I", d, e + 16)
    n, = struct.unpack_from("<H", d, e + 10)
    res, p = [], off
    for _ in range(n):
        res.append(p)
        nl, xl, cl = struct.unpack_from("<HHH", d, p + 28)
        p += 46 + nl + xl + cl
    return res


def patch(d, at, fmt, value):
    struct.pack_into(fmt, d, at, value)
    return d


d = base()
save("bad_crc.zip", d.replace(b"hello world", b"hello WORLD", 1))
d = base(zipfile.ZIP_DEFLATED)
c = central(d)[0]
size, = struct.unpack_from("<I", d, c + 24)
save("size_too_small.zip", patch(bytearray(d), c + 24, "<I", size - 10))
save("size_too_large.zip", patch(bytearray(d), c + 24, "<I", size + 10))
csize, = struct.unpack_from("<I", d, c + 20)
save("compressed_cut.zip", patch(bytearray(d), c + 20, "<I", csize - 5))
save("method_implode.zip", patch(bytearray(d), c + 10, "<H", 6))
d = base()
c = central(d)
csize, = struct.unpack_from("<I", d, c[0] + 20)
save("into_next_entry.zip", patch(patch(bytearray(d), c[0] + 20, "<I", csize + 40), c[0] + 24, "<I", csize + 40))
save("same_offset.zip", patch(bytearray(d), c[1] + 42, "<I", 0))
e = eocd(d)
off, = struct.unpack_from("<I", d, e + 16)
save("cut_central_directory.zip", d[: off + 30] + d[e:])
save("no_eocd.zip", d[:-22])
save("not_a_zip.zip", b"this is not a zip archive at all\n" * 4)
d = base(zipfile.ZIP_LZMA)
nl, xl = struct.unpack_from("<HH", d, 26)
save("lzma_4gib_dictionary.zip", patch(d, 30 + nl + xl + 5, "<I", 0xFFFFFFFF))
