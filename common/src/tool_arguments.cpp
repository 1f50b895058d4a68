/*
 * Parses tool arguments as JSON and notes the first object key that is repeated. Too deep a
 * nesting is an error, while text that is not JSON is still a successful result, without a value.
 */
#include "orv/tool_arguments.hpp"

#include <set>
#include <vector>

#include "orv/json.hpp"

namespace orv::tool_arguments {

static_assert(json::max_nesting_depth == 127, "kUnreadableArguments names the limit");

// The depth is measured on the raw text first, so the parser never meets nesting beyond the limit.
Result<Arguments> read(std::string_view text) {
  if (json::nesting_depth(text) > json::max_nesting_depth) return fail(std::string(kUnreadableArguments));
  Arguments out;
  // One set per open object, innermost last, so a key counts as repeated within its own object
  // only: {"a":{"a":1}} has no duplicate.
  std::vector<std::set<std::string>> keys;
  auto watch = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start) {
      keys.emplace_back();
    } else if (event == E::object_end) {
      if (!keys.empty()) keys.pop_back();
    } else if (event == E::key && !keys.empty() && parsed.is_string()) {
      if (!keys.back().insert(parsed.get<std::string>()).second && !out.duplicate_key)
        out.duplicate_key = parsed.get<std::string>();
    }
    return true;
  };
  // With exceptions turned off, a syntax error gives a discarded value instead of a throw.
  nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), watch, false);
  if (value.is_discarded()) {
    // A duplicate may have been noted before the syntax error was reached.
    out.duplicate_key.reset();
    return out;
  }
  out.value = std::move(value);
  out.is_json = true;
  return out;
}

}  // namespace orv::tool_arguments
