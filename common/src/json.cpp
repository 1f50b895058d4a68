/*
 * Parses JSON text and writes values back as compact text, for both the sorted and the
 * insertion-ordered nlohmann types. Parsing turns exceptions into failed results. Writing walks
 * the value recursively in write_value, which passes floats to format_number and strings and keys
 * to append_quoted. The typed getters read one member of an object and give nullopt for a missing
 * key or another kind, while nesting_depth works on raw text without parsing it.
 */
#include "orv/json.hpp"

#include "orv/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace orv::json {
namespace {

template <class Json>
Result<Json> parse_as(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// Each nested array or object adds one level of recursion, so stack use grows with the depth of
// the value.
template <class Json>
void write_value(std::string& out, const Json& v) {
  using T = nlohmann::detail::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded: out += "null"; break;
    case T::boolean: out += v.template get<bool>() ? "true" : "false"; break;
    case T::number_integer: out += std::to_string(v.template get<std::int64_t>()); break;
    case T::number_unsigned: out += std::to_string(v.template get<std::uint64_t>()); break;
    case T::number_float: out += format_number(v.template get<double>()); break;
    case T::string: append_quoted(out, v.template get_ref<const std::string&>()); break;
    case T::binary: out += "null"; break;
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        write_value(out, item);
      }
      out += ']';
      break;
    }
    case T::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        append_quoted(out, it.key());
        out += ':';
        write_value(out, it.value());
      }
      out += '}';
      break;
    }
  }
}

// The pointer refers into the object itself, so it is valid only while that object lives and the
// member stays in place.
template <class Json>
const Json* field(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

Result<nlohmann::json> parse(std::string_view text) { return parse_as<nlohmann::json>(text); }
Result<nlohmann::ordered_json> parse_ordered(std::string_view text) { return parse_as<nlohmann::ordered_json>(text); }

std::string to_text(const nlohmann::json& value) {
  std::string out;
  write_value(out, value);
  return out;
}

std::string to_text(const nlohmann::ordered_json& value) {
  std::string out;
  write_value(out, value);
  return out;
}

std::string format_number(double value) {
  // JSON has no form for NaN or infinity.
  if (!std::isfinite(value)) return "null";
  // Shortest round-trip digits and exponent, from the scientific form "d.ddde±x".
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const auto e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  // stoi accepts the sign and leading zeros, so "+03" becomes 3.
  const int exponent = std::stoi(std::string(sci.substr(e + 1)));
  std::string out;
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits before the decimal point
  // Plain notation: 1500 has digits "15" and point 4, so two zeros and ".0" follow, giving 1500.0.
  // With 12.5 the digits "125" are split at point 2. The ".0" keeps a whole float from being read
  // back as an integer.
  if (point > 0 && point <= 16) {
    if (length <= point) {
      out += digits;
      out.append(static_cast<std::size_t>(point - length), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(point));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(point));
    }
  } else if (point > -5 && point <= 0) {
    // For 0.00015 the exponent is -4 and point is -3, so three zeros go between "0." and "15".
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    // Very large or small values keep an exponent without plus sign or padding: 1e16 and 1.5e-7.
    out += digits.substr(0, 1);
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(exponent);
  }
  return out;
}

// Does not check the encoding: bytes from 0x80 up are copied as they are, so the caller must pass
// valid UTF-8 to get valid JSON.
void append_quoted_bytes(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Unescaped bytes are appended as whole runs; the run ends before this byte and the next
    // starts after it.
    out.append(text.substr(run_start, i - run_start));
    run_start = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.substr(run_start));
  out.push_back('"');
}

// Valid text is written directly; only invalid text pays for a repaired copy.
void append_quoted(std::string& out, std::string_view text) {
  if (text::is_valid_utf8(text)) {
    append_quoted_bytes(out, text);
    return;
  }
  std::string repaired;
  repaired.reserve(text.size() + 8);
  text::append_valid_utf8(repaired, text);
  append_quoted_bytes(out, repaired);
}

std::string quote(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

std::optional<std::string> get_string(const nlohmann::json& object, std::string_view key) {
  const auto* v = field(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> get_bool(const nlohmann::json& object, std::string_view key) {
  const auto* v = field(object, key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<std::int64_t> get_int(const nlohmann::json& object, std::string_view key) {
  const auto* v = field(object, key);
  if (v == nullptr) return std::nullopt;
  // is_number_integer is also true for unsigned values, which need the range check below. The
  // parser stores non-negative integers as unsigned, so a parsed 5 takes that branch.
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    // Refused, since the cast would turn it negative.
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

// Integers are accepted too, but beyond 2^53 the conversion to double may round them.
std::optional<double> get_number(const nlohmann::json& object, std::string_view key) {
  const auto* v = field(object, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

// Gives 2 for {"a":[1]}. Bracket kinds are not matched against each other, and a closing bracket
// at depth 0 is ignored, which keeps the unsigned counter from wrapping.
std::size_t nesting_depth(std::string_view text) noexcept {
  std::size_t depth = 0, deepest = 0;
  for_each_outside_strings(text, [&](std::size_t, char c) {
    if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  });
  return deepest;
}

}  // namespace orv::json
