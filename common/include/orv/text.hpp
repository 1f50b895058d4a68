#pragma once
// Small text helpers shared by every subsystem: UTF-8 validity, lossy repair and Unicode trimming.

#include <string>
#include <string_view>

namespace orv::text {

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s) noexcept;

// `s` with every ill-formed sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view s);

// `s` (UTF-8) without leading and trailing Unicode White_Space characters.
std::string_view trim_unicode_space(std::string_view s) noexcept;

}  // namespace orv::text
