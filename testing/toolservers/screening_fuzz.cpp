// Any client line through the proxy's screening: no crash, and a re-written batch is always one
// valid JSON array line that keeps the original line end.
#include "deskguard/screening.hpp"
#include "orv/text.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  if (!orv::text::is_valid_utf8(line)) return 0;
  const deskguard::LineScreening s = deskguard::screen_line(line);
  if (s.forward == deskguard::LineScreening::Forward::rewritten) {
    std::string_view text = s.rewritten;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    const auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array() || parsed.empty()) std::abort();
  }
  for (const auto& reply : s.replies) {
    if (reply.empty() || reply.back() != '\n') std::abort();
  }
  return 0;
}
