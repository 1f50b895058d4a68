#pragma once
// DWG reader entry point. It reads from a file the caller has opened and still owns.

#include <memory>
#include <string_view>

#include "drawscan/entity.hpp"
#include "orv/result.hpp"

namespace drawscan {

// Reads the DWG document behind the open file descriptor `fd`.
// The stream keeps its own duplicate of `fd`, so the caller may close it at once.
//
// The document's entities are those of model space, then those of the active paper space, in
// the order their blocks own them (R2004 on) or chain them (before), as a DXF export lists
// them; a POLYLINE's VERTEX and SEQEND objects and an INSERT's ATTRIB objects belong to it and
// are not returned apart. Texts are decoded to UTF-8:
// by the header's code page before AC1021, from UTF-16 from AC1021 on, with "\U+XXXX" and
// "\M+NXXXX" escapes resolved. Errors name the byte position where the data went wrong.
orv::Result<std::unique_ptr<EntityStream>> read_dwg(int fd);

// The same over a DWG file held in memory; `bytes` must outlive the stream.
orv::Result<std::unique_ptr<EntityStream>> read_dwg_memory(std::string_view bytes);

}  // namespace drawscan
