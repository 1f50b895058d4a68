#include "drawscan/dwg_reader.hpp"

namespace drawscan {

orv::Result<std::unique_ptr<EntityStream>> read_dwg(int /*fd*/) {
  return orv::fail("the DWG reader is not available yet; save the drawing as DXF");
}

}  // namespace drawscan
