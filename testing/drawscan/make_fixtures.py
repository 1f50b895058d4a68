"""Builds DXF test drawings with ezdxf: several versions, ASCII and binary, several code pages.

    python3 make_fixtures.py <out-dir>

Each drawing holds lines (one with z values), circles, arcs, polylines of every kind, texts
and multi-line texts (quotes, backslashes, Chinese, formatting codes, more than 50 of them),
block references with attributes, dimensions, hatches on a layer of their own, a paper-space
entity and a block definition whose contents must not be counted.
"""
import os
import sys

import ezdxf

VERSIONS = ["R12", "R2000", "R2004", "R2007", "R2010", "R2013", "R2018"]
# (version, code page, texts in that code page's script)
CODEPAGE_CASES = [
    ("R12", "ANSI_936", ["中文标注", "墙体 A-1"]),
    ("R2000", "ANSI_936", ["中文标注", "墙体 A-1", "混凝土\\P强度"]),
    ("R2004", "ANSI_936", ["楼梯间"]),
    ("R2000", "ANSI_1251", ["Стена", "Дверь"]),
    ("R2000", "ANSI_932", ["壁", "ドア"]),
    # Chinese in a Western code page: ezdxf writes "\U+XXXX" escapes.
    ("R2000", "ANSI_1252", ["中文 in cp1252", "Straße"]),
]


def build(version, codepage=None, extra_texts=()):
    doc = ezdxf.new(version)
    if codepage:
        doc.header["$DWGCODEPAGE"] = codepage
    for name in ("Walls", "walls", "Text", "Hatch", "墙"):
        try:
            doc.layers.add(name)
        except ezdxf.DXFValueError:
            pass
    block_a = doc.blocks.new("A")
    block_a.add_line((0, 0), (1, 1))
    block_a.add_text("inside block A")  # block contents are not part of the entity list
    block_a.add_attdef("TAG", (0, 0))
    block_b = doc.blocks.new("B-2")
    block_b.add_circle((0, 0), 1)

    msp = doc.modelspace()
    msp.add_line((0, 0, 5), (3, 4, 9), dxfattribs={"layer": "Walls"})
    msp.add_line((1.5, 2.25), (-7.125, 11.0), dxfattribs={"layer": "walls"})
    msp.add_line((0.1, 0.2), (0.3, 0.4))
    msp.add_circle((0, 0), 2, dxfattribs={"layer": "墙"})
    msp.add_arc((0, 0), 3, 0, 90)
    msp.add_point((5, 5))
    msp.add_polyline2d([(0, 0), (1, 0), (1, 1)])
    msp.add_polyline3d([(0, 0, 0), (1, 1, 1), (2, 0, 3)])
    mesh = msp.add_polymesh(size=(3, 3))
    for m in range(3):
        for n in range(3):
            mesh.set_mesh_vertex((m, n), (m, n, m * n))
    face = msp.add_polyface()
    face.append_face([(0, 0, 0), (1, 0, 0), (1, 1, 0)])
    msp.add_3dface([(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)])
    msp.add_solid([(0, 0), (1, 0), (0, 1)])
    if version != "R12":
        hatch = msp.add_hatch(dxfattribs={"layer": "Hatch"})
        hatch.paths.add_polyline_path([(0, 0), (1, 0), (1, 1)])
        msp.add_lwpolyline([(0, 0), (4, 0), (4, 3)], dxfattribs={"layer": "Walls"})
        msp.add_ellipse((0, 0), major_axis=(2, 0), ratio=0.5)
        msp.add_spline([(0, 0), (1, 2), (3, 1), (4, 4)])
        msp.add_mtext("Line one\\PLine two {\\fArial;styled} " + "long " * 80, dxfattribs={"layer": "Text"})
        msp.add_xline((0, 0), (1, 1))
        msp.add_ray((0, 0), (1, 0))
    msp.add_text('He said "hi" \\ back', dxfattribs={"layer": "Text"})
    if codepage in ("ANSI_936", None) and version >= "R2000":
        doc.blocks.new("门-M1").add_line((0, 0), (1, 0))
        msp.add_blockref("门-M1", (40, 10))
    for text in extra_texts:
        msp.add_text(text, dxfattribs={"layer": "墙"})
        if version != "R12":
            msp.add_mtext(text, dxfattribs={"layer": "Text"})
    for i in range(60):
        msp.add_text(f"note {i}", dxfattribs={"layer": "Text" if i % 2 else "0"})
    insert = msp.add_blockref("A", (10, 10))
    insert.add_attrib("TAG", "value", (10, 10))
    msp.add_blockref("A", (20, 10))
    msp.add_blockref("B-2", (30, 10))
    dim = msp.add_linear_dim(base=(0, 3), p1=(0, 0), p2=(3, 0))
    dim.render()
    if version != "R12":
        dim2 = msp.add_aligned_dim(p1=(0, 0), p2=(3, 4), distance=1)
        dim2.render()
    doc.active_layout().add_line((0, 0), (10, 0))
    return doc


def write_all(out_dir):
    os.makedirs(out_dir, exist_ok=True)
    paths = []
    for version in VERSIONS:
        doc = build(version)
        for fmt in ("asc", "bin"):
            path = os.path.join(out_dir, f"sample_{version}_{fmt}.dxf")
            doc.saveas(path, fmt=fmt)
            paths.append(path)
    for version, codepage, texts in CODEPAGE_CASES:
        doc = build(version, codepage, texts)
        for fmt in ("asc", "bin"):
            path = os.path.join(out_dir, f"codepage_{version}_{codepage}_{fmt}.dxf")
            doc.saveas(path, fmt=fmt)
            paths.append(path)
    # Chinese text in a UTF-8 drawing (AC1021 and later store UTF-8).
    doc = build("R2018", None, ["中文标注", "墙体 A-1"])
    for fmt in ("asc", "bin"):
        path = os.path.join(out_dir, f"utf8_R2018_{fmt}.dxf")
        doc.saveas(path, fmt=fmt)
        paths.append(path)
    return paths


if __name__ == "__main__":
    for p in write_all(sys.argv[1]):
        print(p)
