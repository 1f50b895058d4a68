#pragma once
// The R2007 (AC1021) container: its Reed-Solomon coded, compressed header, page map, section
// map and data pages.

#include "dwg_container.hpp"

namespace drawscan::detail {

orv::Result<void> open_r2007(const DwgInput& input, DwgContainer& out);

}  // namespace drawscan::detail
