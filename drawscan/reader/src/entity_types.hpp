#pragma once
// The entity kind of a DXF entity type name, shared by the DXF reader and the DWG reader (whose
// class-defined types carry the same names).

#include <string_view>

#include "drawscan/entity.hpp"

namespace drawscan::detail {

// "LINE" -> Line, ...; Unknown for a name without a kind.
EntityKind kind_of_dxf_type(std::string_view type);

}  // namespace drawscan::detail
