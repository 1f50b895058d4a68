#pragma once
// The bridge token: the bearer secret that `webhand` reads from ".mcp-http-token" in the data
// root and sends with every bridge request.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orv::browser {

inline constexpr std::string_view token_file_name = ".mcp-http-token";

// 32 bytes from the system's secure random source as 64 lower-case hexadecimal digits.
std::string generate_bridge_token();

// The token a launch uses. With a data root: the file's trimmed text when it holds at least 32
// bytes, else a new token written to the file (created 0600 under a temporary name, then renamed
// over the old one, so it is never readable by others nor seen half-written); a failed write is
// logged and the new token kept. Without a data root: a new token, kept in memory only (logged).
std::string settle_bridge_token(const std::optional<std::filesystem::path>& data_root);

}  // namespace orv::browser
