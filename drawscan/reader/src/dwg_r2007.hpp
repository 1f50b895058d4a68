#pragma once
// The R2007 (AC1021) container: its Reed-Solomon coded, compressed header, page map, section
// map and data pages.

#include "dwg_container.hpp"

namespace drawscan::detail {

orv::Result<void> open_r2007(const DwgInput& input, DwgContainer& out);

// Decompresses R2007's LZ77 variant `src` into `dst` (at most `dst_size` bytes); fails with a
// text when the data would read or write outside its bounds.
orv::Result<std::size_t> decompress_r2007(const std::uint8_t* src, std::size_t src_size, std::uint8_t* dst,
                                          std::size_t dst_size);

}  // namespace drawscan::detail
