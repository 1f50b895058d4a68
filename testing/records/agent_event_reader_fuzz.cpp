// Feeds arbitrary bytes to the AgentEvent reader; whatever it reads must write back to a text
// that reads to the same event.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "records/agent_event.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto event = orv::records::deserialize_agent_event(text);
  if (!event) return 0;
  const auto json = orv::records::agent_event_json(*event);
  auto again = orv::records::deserialize_agent_event(json);
  if (!again || !(*again == *event)) {
    // NaN never appears (the reader refuses null and out-of-range costs), so equality holds.
    std::abort();
  }
  return 0;
}
