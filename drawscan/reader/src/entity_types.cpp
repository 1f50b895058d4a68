/*
 * Looks up the entity kind for a DXF type name in a fixed table, comparing row by row until one
 * matches exactly. Case and blanks count, so "line" or "LINE " gives Unknown. Several names may
 * share a kind, as MLEADER and MULTILEADER do.
 */
#include "entity_types.hpp"

#include <array>

namespace drawscan::detail {

// DXF entity type -> kind, by their plain correspondence.
EntityKind kind_of_dxf_type(std::string_view type) {
  struct Entry {
    std::string_view type;
    EntityKind kind;
  };
  // The size must equal the number of rows: more rows do not compile, while fewer leave entries
  // with an empty type that would match an empty name. POLYLINE always gives Polyline2D, because
  // the name alone does not tell 2D, 3D and mesh polylines apart.
  static constexpr std::array<Entry, 47> kTable = {{
      {"3DFACE", EntityKind::Face3D},
      {"3DSOLID", EntityKind::Solid3D},
      {"ACAD_TABLE", EntityKind::Table},
      {"ARC", EntityKind::Arc},
      {"ARC_DIMENSION", EntityKind::Dimension},
      {"ATTDEF", EntityKind::AttributeDefinition},
      {"ATTRIB", EntityKind::AttributeEntity},
      {"BLOCK", EntityKind::Block},
      {"BODY", EntityKind::Body},
      {"CIRCLE", EntityKind::Circle},
      {"DGNUNDERLAY", EntityKind::Underlay},
      {"DIMENSION", EntityKind::Dimension},
      {"DWFUNDERLAY", EntityKind::Underlay},
      {"ELLIPSE", EntityKind::Ellipse},
      {"ENDBLK", EntityKind::BlockEnd},
      {"HATCH", EntityKind::Hatch},
      {"IMAGE", EntityKind::RasterImage},
      {"INSERT", EntityKind::Insert},
      {"LARGE_RADIAL_DIMENSION", EntityKind::Dimension},
      {"LEADER", EntityKind::Leader},
      {"LINE", EntityKind::Line},
      {"LWPOLYLINE", EntityKind::LwPolyline},
      {"MESH", EntityKind::Mesh},
      {"MLEADER", EntityKind::MultiLeader},
      {"MLINE", EntityKind::MLine},
      {"MTEXT", EntityKind::MText},
      {"MULTILEADER", EntityKind::MultiLeader},
      {"OLE2FRAME", EntityKind::Ole2Frame},
      {"PDFUNDERLAY", EntityKind::Underlay},
      {"POINT", EntityKind::Point},
      {"POLYLINE", EntityKind::Polyline2D},
      {"RAY", EntityKind::Ray},
      {"REGION", EntityKind::Region},
      {"SEQEND", EntityKind::Seqend},
      {"SHAPE", EntityKind::Shape},
      {"SOLID", EntityKind::Solid},
      {"SPLINE", EntityKind::Spline},
      {"TABLE", EntityKind::Table},
      {"TEXT", EntityKind::Text},
      {"TOLERANCE", EntityKind::Tolerance},
      {"UNDERLAY", EntityKind::Underlay},
      {"VIEWPORT", EntityKind::Viewport},
      {"WIPEOUT", EntityKind::Wipeout},
      {"XLINE", EntityKind::XLine},
      {"PDFREFERENCE", EntityKind::Underlay},
      {"DGNREFERENCE", EntityKind::Underlay},
      {"DWFREFERENCE", EntityKind::Underlay},
  }};
  // The scan does not rely on sorted rows, and the last three are out of order; a binary search
  // would need them sorted first.
  for (const auto& entry : kTable) {
    if (entry.type == type) return entry.kind;
  }
  return EntityKind::Unknown;
}

}  // namespace drawscan::detail
