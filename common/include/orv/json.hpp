#pragma once
// JSON helpers shared by the subsystems: parsing without exceptions, the compact text form the
// system writes (no blanks; numbers in their shortest round-trip form such as "1e-7", "0.5" or
// "1.0"; invalid UTF-8 inside strings repaired to U+FFFD, never an exception) and typed field
// access. nlohmann::json sorts object keys; nlohmann::ordered_json keeps insertion order.
//
// Only the forward declarations are included here; include <nlohmann/json.hpp> where values are
// built or read.

#include "orv/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orv::json {

// The parsed value, or an error text naming what is wrong and where.
Result<nlohmann::json> parse(std::string_view text);
Result<nlohmann::ordered_json> parse_ordered(std::string_view text);

// Compact JSON text. Non-finite numbers are written as null.
std::string to_text(const nlohmann::json& value);
std::string to_text(const nlohmann::ordered_json& value);

// A number in its shortest round-trip form: integers of a double keep ".0" ("1.0"), exponents
// appear below 1e-5 and from 1e16 on ("1e-7", "1.5e16"), never a "+" or leading zeros in them.
std::string format_number(double value);

// A JSON string literal (with its quotes) for a text; invalid UTF-8 becomes U+FFFD.
std::string quote(std::string_view text);
// The same literal, appended to `out`.
void append_quoted(std::string& out, std::string_view text);
// A JSON string literal with `"`, `\` and the control characters escaped (\b \t \n \f \r, the
// others as \u00xx) and every other byte, "/" and non-ASCII included, written unchanged: for text
// that is valid UTF-8 already or whose bytes must pass through as they are.
void append_quoted_bytes(std::string& out, std::string_view text);

// Field access on an object: absent when the value is not an object, the key is missing, or the
// field has another type. get_int accepts only whole numbers that fit.
std::optional<std::string> get_string(const nlohmann::json& object, std::string_view key);
std::optional<bool> get_bool(const nlohmann::json& object, std::string_view key);
std::optional<std::int64_t> get_int(const nlohmann::json& object, std::string_view key);
std::optional<double> get_number(const nlohmann::json& object, std::string_view key);

// How deeply arrays and objects nest in a JSON text (0 for a scalar), counted in one pass over the
// text outside strings. Peers reject messages nested deeper than 127 levels (the usual parser
// limit); values that deep must not be echoed either, since copying and writing them recurse.
inline constexpr std::size_t max_nesting_depth = 127;
std::size_t nesting_depth(std::string_view text) noexcept;

// Calls visit(position, byte) for every byte of a JSON text outside string literals: a string's
// opening quote is visited, its content and closing quote are not.
template <class Visit>
void for_each_outside_strings(std::string_view text, Visit visit) {
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    in_string = c == '"';
    visit(i, c);
  }
}

}  // namespace orv::json
