#pragma once
// Where the vendor service lives: the build's default origin, or QV_VENDOR_ORIGIN when set (tests,
// another compatible service). Plain http is accepted only for a loopback host.

#include <string>
#include <string_view>

#include "orv/result.hpp"

namespace orv::llm {

inline constexpr std::string_view kChatBasePath = "/desk/api/llm/v1";

// The origin in its normal form "scheme://host[:port]", or why it is refused.
orv::Result<std::string> normalize_vendor_origin(std::string_view origin);

// The origin in force (QV_VENDOR_ORIGIN over the build's default), checked.
orv::Result<std::string> vendor_origin();

// origin + "/desk/api/llm/v1/chat/completions"
std::string chat_completions_url(std::string_view origin);

}  // namespace orv::llm
