"""What ezdxf reports for a drawing, in the take-off report's terms.

Shared by the side-by-side comparison and the benchmark. The entity list is the one drawscan
walks: model space, then the active paper space (the two halves of the ENTITIES section).
"""
import math
import re

import ezdxf

# DXF type -> drawscan's kind name, by their plain correspondence.
KIND_OF_TYPE = {
    "3DFACE": "Face3D", "3DSOLID": "Solid3D", "ACAD_TABLE": "Table", "TABLE": "Table",
    "ARC": "Arc", "ARC_DIMENSION": "Dimension", "ATTDEF": "AttributeDefinition",
    "ATTRIB": "AttributeEntity", "BLOCK": "Block", "BODY": "Body", "CIRCLE": "Circle",
    "DIMENSION": "Dimension", "ELLIPSE": "Ellipse", "ENDBLK": "BlockEnd", "HATCH": "Hatch",
    "IMAGE": "RasterImage", "INSERT": "Insert", "LEADER": "Leader", "LINE": "Line",
    "LWPOLYLINE": "LwPolyline", "MESH": "Mesh", "MLEADER": "MultiLeader",
    "MULTILEADER": "MultiLeader", "MLINE": "MLine", "MTEXT": "MText", "OLE2FRAME": "Ole2Frame",
    "POINT": "Point", "RAY": "Ray", "REGION": "Region", "SEQEND": "Seqend", "SHAPE": "Shape",
    "SOLID": "Solid", "SPLINE": "Spline", "TEXT": "Text", "TOLERANCE": "Tolerance",
    "PDFUNDERLAY": "Underlay", "DWFUNDERLAY": "Underlay", "DGNUNDERLAY": "Underlay",
    "PDFREFERENCE": "Underlay", "DWFREFERENCE": "Underlay", "DGNREFERENCE": "Underlay",
    "UNDERLAY": "Underlay", "VIEWPORT": "Viewport", "WIPEOUT": "Wipeout", "XLINE": "XLine",
}
LAYER_KINDS = {"Line", "Circle", "Arc", "LwPolyline", "Text", "MText", "Insert"}
_ESCAPE = re.compile(r"\\[Uu]\+([0-9A-Fa-f]{4})")


def decode_escapes(text):
    """Resolves "\\U+XXXX" escapes, as drawscan does (ezdxf.readfile keeps them)."""
    return _ESCAPE.sub(lambda m: chr(int(m.group(1), 16)), text)


def kind_of(entity):
    dxftype = entity.dxftype()
    if dxftype == "POLYLINE":
        flags = entity.dxf.get("flags", 0)
        if flags & 64:
            return "PolyfaceMesh"
        if flags & 16:
            return "PolygonMesh"
        if flags & 8:
            return "Polyline3D"
        return "Polyline2D"
    return KIND_OF_TYPE.get(dxftype, "Unknown")


def take_off(path):
    doc = ezdxf.readfile(path)
    entities = list(doc.modelspace()) + list(doc.active_layout())
    stats, blocks, layers, texts = {}, {}, set(), []
    total = 0.0
    text_count = 0
    for entity in entities:
        kind = kind_of(entity)
        stats[kind] = stats.get(kind, 0) + 1
        if kind in LAYER_KINDS:
            layer = decode_escapes(entity.dxf.get("layer", "0"))
            layers.add(layer)
        if kind == "Line":
            s, e = entity.dxf.start, entity.dxf.end
            total += math.sqrt((e.x - s.x) ** 2 + (e.y - s.y) ** 2)
        elif kind == "Insert":
            name = decode_escapes(entity.dxf.name)
            blocks[name] = blocks.get(name, 0) + 1
        elif kind in ("Text", "MText"):
            text_count += 1
            content = entity.dxf.text if kind == "Text" else entity.text
            if len(texts) < 50:
                texts.append({"content": decode_escapes(content), "layer": layer})
    return {
        "entity_count": len(entities),
        "layer_count": len(layers),
        "entity_stats": stats,
        "block_refs": {name: {"count": n} for name, n in blocks.items()},
        "texts": texts,
        "text_note_count": text_count,
        "block_instance_count": sum(blocks.values()),
        "dimension_count": stats.get("Dimension", 0),
        "line_total_length": total,
    }
