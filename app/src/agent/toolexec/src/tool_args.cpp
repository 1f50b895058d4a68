/*
 * Turns the raw argument text of a tool call into a ToolArgs. The text takes two separate paths:
 * one decodes escapes over the whole string without parsing it, the other parses it as JSON and
 * picks out the string values. The first therefore gives a result even when the second fails.
 */
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "orv/tool_arguments.hpp"
#include "orv/text.hpp"
#include "toolexec/exec_policy.hpp"

namespace orv::toolexec {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at `pos`, or -1.
long hex4(std::string_view s, std::size_t pos) {
  if (pos + 4 > s.size()) return -1;
  long v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const int d = hex_digit(s[pos + k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The text with JSON string escapes decoded wherever they stand; anything that is no escape
// stays as it is.
std::string decode_json_escapes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A backslash that ends the text has nothing to escape and is copied as it is.
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out.push_back(s[i]);
      continue;
    }
    const char e = s[i + 1];
    switch (e) {
      case 'n': out.push_back('\n'); ++i; continue;
      case 't': out.push_back('\t'); ++i; continue;
      case 'r': out.push_back('\r'); ++i; continue;
      case 'b': out.push_back('\b'); ++i; continue;
      case 'f': out.push_back('\f'); ++i; continue;
      case '"':
      case '\\':
      case '/': out.push_back(e); ++i; continue;
      case 'u': {
        long cp = hex4(s, i + 2);
        // Leaves the switch, not the loop: the backslash is copied below and the following
        // characters are then read as plain text.
        if (cp < 0) break;
        std::size_t used = 6;
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 7 < s.size() && s[i + 6] == '\\' && s[i + 7] == 'u') {
          const long lo = hex4(s, i + 8);
          if (lo >= 0xDC00 && lo <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            used = 12;
          }
        }
        orv::text::append_utf8(out, static_cast<char32_t>(cp));
        // One less than the escape's length, since the loop's own ++i adds the last step.
        i += used - 1;
        continue;
      }
      default: break;
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

ToolArgs read_tool_args(std::string_view arguments) {
  ToolArgs out;
  // Set before any early return, so callers have it for unreadable text too.
  out.decoded = decode_json_escapes(arguments);
  // The tools read the text through the same reader: unreadable text leaves every value empty
  // here and is refused there.
  auto read = orv::tool_arguments::read(arguments);
  if (!read || !read->is_json) return out;
  out.duplicate_key = std::move(read->duplicate_key);
  const nlohmann::json& value = read->value;
  if (!value.is_object()) return out;
  out.is_object = true;
  // A missing or non-string value leaves the field empty, so the two cases look alike to callers.
  if (auto it = value.find("command"); it != value.end() && it->is_string()) out.command = it->get<std::string>();
  if (auto it = value.find("path"); it != value.end() && it->is_string()) out.path = it->get<std::string>();
  return out;
}

// Parses the whole text on each call; use read_tool_args when more than one field is needed.
std::string arg_command(std::string_view arguments) { return read_tool_args(arguments).command; }
std::string arg_path(std::string_view arguments) { return read_tool_args(arguments).path; }

std::string duplicate_key_text(std::string_view key) { return fmt::format("工具参数无效：重复的键 {}", key); }

}  // namespace orv::toolexec
