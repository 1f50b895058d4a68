// Raw Deflate64 streams through our decoder: fed whole and fed in pieces of a size taken from the
// input, both runs must agree on the outcome and the output.

#include "../../app/src/engines/zip/src/decoder.hpp"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

namespace {

struct Outcome {
  bool ok = false;
  std::vector<std::uint8_t> output;
};

Outcome inflate(std::span<const std::uint8_t> input, std::size_t piece, std::size_t out_piece) {
  auto decoder = orv::zip::detail::make_deflate64_decoder();
  Outcome outcome;
  std::vector<std::uint8_t> buffer(out_piece);
  std::size_t fed = 0;
  std::span<const std::uint8_t> pending;
  for (int rounds = 0; rounds < 1 << 22; ++rounds) {
    if (pending.empty() && fed < input.size()) {
      const auto n = std::min(piece, input.size() - fed);
      pending = input.subspan(fed, n);
      fed += n;
    }
    const bool input_end = fed == input.size();
    std::span<std::uint8_t> out(buffer);
    auto done = decoder->run(pending, out, input_end);
    outcome.output.insert(outcome.output.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(buffer.size() - out.size()));
    if (!done) return outcome;
    if (*done) {
      // As the reader rules: compressed bytes after the stream's end spoil it.
      outcome.ok = pending.empty() && fed == input.size();
      return outcome;
    }
    if (outcome.output.size() > (8u << 20)) return outcome;  // enough: a bomb, stop here
    // No progress with all input given and room to write: the decoder must have said so.
    if (input_end && pending.empty() && out.size() == buffer.size()) std::abort();
  }
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t piece = 1 + data[0] % 97;
  const std::size_t out_piece = 1 + data[1] * 31;
  const std::span<const std::uint8_t> stream(data + 2, size - 2);
  const auto whole = inflate(stream, stream.size() + 1, 1 << 16);
  const auto pieces = inflate(stream, piece, out_piece);
  if (whole.output.size() <= (8u << 20) && pieces.output.size() <= (8u << 20)) {
    if (whole.ok != pieces.ok) std::abort();
    if (whole.ok && whole.output != pieces.output) std::abort();
  }
  return 0;
}
