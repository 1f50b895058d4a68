#pragma once
// Small text helpers shared by every subsystem: UTF-8 validity, lossy repair and Unicode trimming.

#include <cstddef>
#include <string>
#include <string_view>

namespace orv::text {

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s) noexcept;

// `s` with every ill-formed sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view s);

// `s` (UTF-8) without leading and trailing Unicode White_Space characters.
std::string_view trim_unicode_space(std::string_view s) noexcept;

// Length in bytes of the White_Space character that starts at byte `pos` of `s`; 0 when the
// character there is no white space or `pos` is at or past the end.
std::size_t white_space_length_at(std::string_view s, std::size_t pos) noexcept;

// The first position at or after `pos` that does not start a White_Space character.
std::size_t skip_white_space(std::string_view s, std::size_t pos) noexcept;

// Full Unicode lower-case mapping, language-neutral, final sigma included (ICU). `s` is UTF-8.
std::string to_lower_unicode(std::string_view s);

// Lower-cases "A" to "Z" only; every other byte stays as it is.
std::string to_lower_ascii(std::string_view s);

}  // namespace orv::text
