#pragma once
// DXF reader: ASCII and binary DXF, R12 (AC1009) to 2018 (AC1032), read as a stream.
//
// The document's entities are those of the ENTITIES section (model and paper space) in file
// order; block definitions are not walked. A POLYLINE's VERTEX entities and SEQEND, and an
// INSERT's ATTRIB entities and SEQEND, belong to it and are not returned apart.
// Texts are decoded to UTF-8: by $DWGCODEPAGE before AC1021, as UTF-8 from AC1021 on, with
// "\U+XXXX" and "\M+NXXXX" escapes resolved; bytes that do not decode become U+FFFD.

#include <memory>
#include <string>
#include <string_view>

#include "drawscan/entity.hpp"
#include "orv/result.hpp"

namespace drawscan {

// Opens a DXF file for streaming. Fails with a display text when the path cannot be read.
orv::Result<std::unique_ptr<EntityStream>> open_dxf_file(const std::string& path);

// A stream over DXF data held in memory; `data` must outlive the stream.
std::unique_ptr<EntityStream> open_dxf_memory(std::string_view data);

}  // namespace drawscan
