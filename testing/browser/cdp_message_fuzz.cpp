// The DevTools message dispatch on arbitrary text.
#include "browser/cdp_messages.hpp"
#include "browser/page_script.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

// Feeds each input to the message reader and the string quoter and drops their results, so a
// finding is a crash or sanitizer report.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)orv::browser::interpret_cdp_message(text, 1);
  (void)orv::browser::js_string_literal(text);
  return 0;
}
