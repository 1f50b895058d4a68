#include "orv/large_buffer.hpp"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace orv {

void size_large_buffer(std::vector<std::uint8_t>& bytes, std::size_t size) {
  bytes.reserve(size);
#if defined(__linux__)
  // Only the whole large pages inside the allocation; the advice is a hint, and a refusal leaves
  // the buffer as it was.
  constexpr std::uintptr_t large_page = 2u << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(bytes.data()) + bytes.size();
  const auto end = reinterpret_cast<std::uintptr_t>(bytes.data()) + bytes.capacity();
  const auto from = (begin + large_page - 1) & ~(large_page - 1);
  const auto to = end & ~(large_page - 1);
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#endif
  bytes.resize(size);
}

}  // namespace orv
