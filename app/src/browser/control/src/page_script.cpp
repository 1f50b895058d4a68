/*
 * Builds the JavaScript that finds the middle of the first element matching a selector. The
 * selector is first turned into a quoted, escaped string literal and then spliced into a fixed
 * function expression.
 */
#include "browser/page_script.hpp"

#include "orv/text.hpp"

#include <unicode/uchar.h>

#include <fmt/format.h>

namespace orv::browser {

std::string js_string_literal(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0xfffd;  // an ill-formed byte stands for U+FFFD
    const std::size_t len = orv::text::decode_utf8_at(text, i, cp);
    const std::string_view bytes = text.substr(i, len);
    // A zero length still moves on by one byte; otherwise an ill-formed byte would hold the loop
    // in place forever.
    i += len == 0 ? 1 : len;
    switch (cp) {
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case 0: out += "\\0"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      default: break;
    }
    const auto type = u_charType(static_cast<UChar32>(cp));
    // U+FFFD must be escaped, since for an undecodable byte the raw slice is empty and nothing
    // would be written.
    const bool escaped = cp < 0x20 || cp == 0x7f || cp == 0x2028 || cp == 0x2029 || cp == 0xfffd ||
                         type == U_CONTROL_CHAR || type == U_FORMAT_CHAR || type == U_UNASSIGNED ||
                         type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK || type == U_COMBINING_SPACING_MARK ||
                         type == U_SURROGATE || type == U_PRIVATE_USE_CHAR || type == U_LINE_SEPARATOR ||
                         type == U_PARAGRAPH_SEPARATOR;
    if (escaped) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    } else {
      out += bytes;
    }
  }
  out += '"';
  return out;
}

// Yields null without a match. A box at x 10 with width 100 gives x 60.
std::string element_center_script(std::string_view selector) {
  return "(() => { const el = document.querySelector(" + js_string_literal(selector) +
         "); if(!el) return null;\n        const r = el.getBoundingClientRect();\n        "
         "return { x: r.x + r.width/2, y: r.y + r.height/2 }; })()";
}

}  // namespace orv::browser
