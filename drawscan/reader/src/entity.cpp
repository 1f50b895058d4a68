/*
 * Gives the display name of an entity kind by using the enum value as an index into a table.
 */
#include "drawscan/entity.hpp"

#include <array>

namespace drawscan {

namespace {
// The order must match the enumerators of EntityKind, since only the position links a name to its
// kind. A missing name would compile and leave an empty string at the end.
constexpr std::array<std::string_view, kEntityKindCount> kNames = {
    "Point",       "Line",         "Circle",     "Arc",      "Ellipse",   "Polyline",
    "Polyline2D",  "Polyline3D",   "LwPolyline", "Text",     "MText",     "Spline",
    "Dimension",   "Hatch",        "Solid",      "Face3D",   "Insert",    "Block",
    "BlockEnd",    "Ray",          "XLine",      "Viewport", "AttributeDefinition",
    "AttributeEntity", "Leader",   "MultiLeader", "MLine",   "Mesh",      "RasterImage",
    "Solid3D",     "Region",       "Body",       "Table",    "Tolerance", "PolyfaceMesh",
    "Wipeout",     "Shape",        "Underlay",   "Seqend",   "Ole2Frame", "PolygonMesh",
    "Unknown",
};
}  // namespace

std::string_view entity_kind_name(EntityKind kind) {
  // A value outside the table, such as one cast from a bad number, also reads as "Unknown".
  const auto index = static_cast<std::size_t>(kind);
  return index < kNames.size() ? kNames[index] : std::string_view("Unknown");
}

}  // namespace drawscan
