#pragma once
// Large byte buffers that are filled right after they are made.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orv {

// Makes `bytes` `size` long (zeroed), asking the system first to back it with large pages: the
// first touch of each small page of fresh memory can cost more than copying into it (on Linux
// under some hypervisors ten times more), and a buffer of many megabytes has thousands of them.
void size_large_buffer(std::vector<std::uint8_t>& bytes, std::size_t size);

}  // namespace orv
