#pragma once
// One decompressor per ZIP compression method, behind one interface.

#include <cstdint>
#include <memory>
#include <span>

#include "orv/result.hpp"

namespace orv::zip::detail {

// Largest dictionary or window a decoder accepts, which bounds its memory.
inline constexpr std::uint32_t max_dictionary = 256u << 20;

class Decoder {
 public:
  virtual ~Decoder() = default;
  // Consumes bytes from the front of in and fills the front of out, shrinking both spans to
  // what is left. input_end: in holds the last compressed bytes of the entry. Answers true
  // once the compressed stream has ended.
  virtual Result<bool> run(std::span<const std::uint8_t>& in, std::span<std::uint8_t>& out, bool input_end) = 0;
};

// Our own Deflate64 decoder (64 KiB window, bounded input buffer).
std::unique_ptr<Decoder> make_deflate64_decoder();

// The decoder for method; size is the entry's declared uncompressed size.
Result<std::unique_ptr<Decoder>> make_decoder(std::uint16_t method, std::uint64_t size);

}  // namespace orv::zip::detail
