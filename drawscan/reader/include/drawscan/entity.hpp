#pragma once
// The drawing model that every drawing reader (DXF now, DWG later) feeds: a stream of
// entities in document order, each with the little that the take-off report reads of it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "orv/result.hpp"

namespace drawscan {

enum class EntityKind : std::uint8_t {
  Point,
  Line,
  Circle,
  Arc,
  Ellipse,
  Polyline,
  Polyline2D,
  Polyline3D,
  LwPolyline,
  Text,
  MText,
  Spline,
  Dimension,
  Hatch,
  Solid,
  Face3D,
  Insert,
  Block,
  BlockEnd,
  Ray,
  XLine,
  Viewport,
  AttributeDefinition,
  AttributeEntity,
  Leader,
  MultiLeader,
  MLine,
  Mesh,
  RasterImage,
  Solid3D,
  Region,
  Body,
  Table,
  Tolerance,
  PolyfaceMesh,
  Wipeout,
  Shape,
  Underlay,
  Seqend,
  Ole2Frame,
  PolygonMesh,
  Unknown,
};

inline constexpr std::size_t kEntityKindCount = static_cast<std::size_t>(EntityKind::Unknown) + 1;

// The name by which a kind is counted ("Line", "MText", "Unknown" ...).
std::string_view entity_kind_name(EntityKind kind);

struct Point3 {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
};

// One entity. All texts are UTF-8. Fields a kind does not have stay at their defaults.
struct Entity {
  EntityKind kind = EntityKind::Unknown;
  std::string layer = "0";  // the drawing's default layer when the entity names none
  Point3 start;             // Line
  Point3 end;               // Line
  std::string text;         // Text, MText: the content as stored (formatting codes kept)
  std::string block_name;   // Insert

  void reset() {
    kind = EntityKind::Unknown;
    layer.assign("0");
    start = Point3{};
    end = Point3{};
    text.clear();
    block_name.clear();
  }
};

// A document's entities, read one at a time so that memory does not grow with the drawing.
class EntityStream {
 public:
  virtual ~EntityStream() = default;
  // Fills `out` with the next entity and returns true, or returns false after the last one.
  // An error is the reader's display text; the stream is not usable after it.
  virtual orv::Result<bool> next(Entity& out) = 0;
};

}  // namespace drawscan
