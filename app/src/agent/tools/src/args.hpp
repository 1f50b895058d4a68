#pragma once
// Reading the model's arguments object (private to the tool bodies).

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "orv/result.hpp"

namespace orv::tools::detail {

// The arguments text as JSON, read as the exec policy reads it: an empty object when it does not
// parse; a failure (the call's text) when it cannot be read at all.
orv::Result<nlohmann::json> parse_arguments(std::string_view text);

// The member as text when it is a JSON string; otherwise (absent, other type, not an object) none.
std::optional<std::string> text_arg(const nlohmann::json& args, const char* key);

// The member when it is a JSON integer from 0 to 2^64-1; otherwise none.
std::optional<std::uint64_t> count_arg(const nlohmann::json& args, const char* key);

// "缺少 {key}"
std::string missing(const char* key);

// The failure of a call that was abandoned through its cancel.
inline constexpr std::string_view kCancelled = "已取消";

// The system's text for an errno value, with its number: "No such file or directory (os error 2)".
std::string os_error_text(int err);

}  // namespace orv::tools::detail
