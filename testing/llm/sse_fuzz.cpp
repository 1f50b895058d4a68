// Feeds arbitrary bytes to the event cutter and chunk parser (and the tool-call readers), split into reads at the places the
// first bytes choose, and checks that every split gives the same chunks as one read.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "llm/chat_message.hpp"
#include "llm/sse.hpp"
#include "llm/text_tool_calls.hpp"

namespace {
std::vector<orv::llm::StreamChunk> run(std::string_view data, std::size_t step) {
  orv::llm::SseDecoder d;
  std::vector<orv::llm::StreamChunk> out;
  bool failed = false;
  for (std::size_t pos = 0; pos < data.size() && !failed; pos += step) {
    failed = !d.feed(data.substr(pos, step)).has_value();
    while (auto c = d.pop()) out.push_back(std::move(*c));
  }
  if (!failed) d.finish();
  while (auto c = d.pop()) out.push_back(std::move(*c));
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 17;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto whole = run(text, text.size() + 1);
  const auto split = run(text, step);
  if (whole != split) __builtin_trap();
  (void)orv::llm::parse_sse_event(text);
  // The other two readers of outside text: stored call lists and calls written as text.
  if (auto calls = orv::llm::parse_stored_tool_calls(text)) {
    if (orv::llm::parse_stored_tool_calls(orv::llm::tool_calls_to_json(*calls)) != calls) __builtin_trap();
  }
  (void)orv::llm::parse_text_tool_calls(text);
  return 0;
}
