// Untrusted archives through the ZIP reader: the directory is read and every entry streamed to a
// sink that keeps nothing (output capped per input so that a compression bomb ends the run early).

#include "orv/zip/zip.hpp"

#include <cstdint>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto archive = orv::zip::Archive::open(orv::zip::memory_view_source(std::span(data, size)));
  if (!archive) return 0;
  std::uint64_t total = 0;
  constexpr std::uint64_t cap = 32u << 20;
  for (std::size_t i = 0; i < archive->size() && i < 256; ++i) {
    const auto& entry = archive->entry(i);
    std::uint64_t got = 0;
    auto copied = archive->copy_entry(i, [&](std::span<const std::uint8_t> piece) -> orv::Result<> {
      got += piece.size();
      total += piece.size();
      if (total > cap) return orv::fail(std::string("cap"));
      return {};
    });
    if (total > cap) break;
    // A stream that ended well gave exactly the declared size.
    if (copied && got != entry.size) std::abort();
  }
  return 0;
}
