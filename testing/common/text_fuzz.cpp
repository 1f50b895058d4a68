// Untrusted text through the shared helpers: UTF-8 repair and trimming, mount tables, JSON.

#include "orv/json.hpp"
#include "orv/platform.hpp"
#include "orv/text.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

// Entry point of libFuzzer: a broken property calls abort, which the fuzzer reports as a crash
// with its input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const std::string repaired = orv::text::to_valid_utf8(input);
  if (!orv::text::is_valid_utf8(repaired)) std::abort();
  // Repair must leave text that is already valid byte for byte unchanged.
  if (orv::text::is_valid_utf8(input) && repaired != input) std::abort();
  const auto trimmed = orv::text::trim_unicode_space(repaired);
  if (trimmed.size() > repaired.size()) std::abort();

  (void)orv::platform::parse_mountinfo(input);

  if (auto value = orv::json::parse(input)) {
    const std::string text = orv::json::to_text(*value);
    auto again = orv::json::parse(text);
    if (!again) std::abort();  // what we write must read back
  }
  // Inputs of exactly this size double as raw bit patterns, which reaches NaN, infinities and
  // subnormals; memcpy avoids an unaligned read.
  if (size == sizeof(double)) {
    double d;
    std::memcpy(&d, data, sizeof d);
    (void)orv::json::format_number(d);
  }
  return 0;
}
