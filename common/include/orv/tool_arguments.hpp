#pragma once
// The one reader of a tool call's argument text. The exec policy rates a call from these values
// and the built-in tools run with the same values, so the two can never read one text two ways:
// what is rated is what runs.
//
// Text that is not JSON reads as an empty object (the tools then name the missing member, the
// policy sees empty values). Text nested deeper than `json::max_nesting_depth` cannot be read at
// all: the policy sees empty values and a tool refuses the call with `kUnreadableArguments`
// before it does anything.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "orv/result.hpp"

namespace orv::tool_arguments {

struct Arguments {
  nlohmann::json value = nlohmann::json::object();
  bool is_json = false;  // false: the text did not parse and `value` is the empty object
  // The first key that occurs twice within one object (the policy refuses such arguments).
  std::optional<std::string> duplicate_key;
};

inline constexpr std::string_view kUnreadableArguments = "工具参数无法读取：嵌套超过 127 层";

// Fails with kUnreadableArguments when arrays and objects nest deeper than the limit.
Result<Arguments> read(std::string_view text);

}  // namespace orv::tool_arguments
