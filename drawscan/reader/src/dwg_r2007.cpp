#include "dwg_r2007.hpp"

namespace drawscan::detail {

orv::Result<void> open_r2007(const DwgInput& /*input*/, DwgContainer& /*out*/) {
  return orv::fail("version AC1021 (R2007) is not supported yet");
}

}  // namespace drawscan::detail
