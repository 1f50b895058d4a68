// Any text through both checks: no crash, no hang, and the same answer twice.
#include "deskguard/block_rules.hpp"
#include "orv/text.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!orv::text::is_valid_utf8(text)) return 0;  // the proxy only ever screens valid UTF-8
  const auto a = deskguard::check_text_rules(text);
  if (a != deskguard::check_text_rules(text)) std::abort();
  const auto k = deskguard::check_key_combo(text);
  if (k != deskguard::check_key_combo(text)) std::abort();
  return 0;
}
