"""Writes the DWG reader's fixed corpus of bad input into a folder, one file per case.

    python3 make_dwg_bad_corpus.py <fixtures/dwg> <output folder>

For each version's sample: copies cut at several points, a flipped byte in the file header,
in the section or page map and in the middle (object data); plus a zero-length file, a DXF
drawing and an R12 header. The fuzz build runs them once through the DWG fuzz target.
"""
import os
import struct
import sys

SAMPLES = [
    "acadsharp-2022/sample_AC1014.dwg", "acadsharp-2022/sample_AC1015.dwg", "acadsharp-2022/sample_AC1018.dwg",
    "acadsharp-2022/sample_AC1021.dwg", "acadsharp-2022/sample_AC1024.dwg", "acadsharp-2022/sample_AC1027.dwg",
    "acadsharp-2022/sample_AC1032.dwg",
]


def map_position(data):
    """The section map of R13-R2000 (the object map) or the page map of the 2004 family."""
    if data[:6] in (b"AC1012", b"AC1014", b"AC1015"):
        count = struct.unpack("<I", data[0x15:0x19])[0]
        for i in range(count):
            number, address, _ = struct.unpack("<BII", data[0x19 + 9 * i:0x19 + 9 * i + 9])
            if number == 2:
                return address + 10
    if data[:6] == b"AC1021":
        return 0x80 + 0x100
    header = bytearray(data[0x80:0x80 + 0x6C])
    seed = 1
    for i in range(len(header)):
        seed = (seed * 0x343FD + 0x269EC3) & 0xFFFFFFFF
        header[i] ^= (seed >> 16) & 0xFF
    return struct.unpack("<Q", header[0x54:0x5C])[0] + 0x100 + 24


def flipped(data, position, mask):
    out = bytearray(data)
    out[position] ^= mask
    return bytes(out)


def main():
    fixtures, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    cases = {"zero-length.dwg": b"", "r12-header.dwg": b"AC1009" + bytes(200)}
    with open(os.path.join(fixtures, "acadsharp-small", "xdata.dxf"), "rb") as f:
        cases["dxf-named.dwg"] = f.read()
    for sample in SAMPLES:
        with open(os.path.join(fixtures, sample), "rb") as f:
            data = f.read()
        name = os.path.basename(sample)[:-4]
        for fraction in (0.001, 0.1, 0.5, 0.9):
            cases[f"{name}-cut-{fraction}.dwg"] = data[:int(len(data) * fraction)]
        cases[f"{name}-cut-last.dwg"] = data[:-1]
        cases[f"{name}-flip-header.dwg"] = flipped(data, 0x80 + 0x54 if data[:6] >= b"AC1018" else 0x19 + 11, 0x04)
        cases[f"{name}-flip-map.dwg"] = flipped(data, map_position(data), 0x20)
        cases[f"{name}-flip-object.dwg"] = flipped(data, len(data) // 2, 0x01)
    for name, data in cases.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
