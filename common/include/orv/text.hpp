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

// Appends what to_valid_utf8(bytes) returns to `out`: every byte that does not start a well-formed
// sequence becomes one U+FFFD. Runs of ASCII are copied at once (drawing readers stream through it).
void append_valid_utf8(std::string& out, std::string_view bytes);

// Length in bytes (1 to 4) of the well-formed UTF-8 character that starts at byte `pos` of `s`, with
// its code point stored in `cp`; 0 (and `cp` untouched) when the bytes there are ill-formed.
// `pos` must be below s.size().
std::size_t decode_utf8_at(std::string_view s, std::size_t pos, char32_t& cp) noexcept;

// Appends `cp` encoded as UTF-8; surrogates and values past U+10FFFF become U+FFFD.
void append_utf8(std::string& out, char32_t cp);

// The Unicode White_Space property.
bool is_white_space(char32_t cp) noexcept;

// The longest prefix of `s` of at most `max_bytes` bytes that does not end inside a UTF-8
// character (the cut steps back over continuation bytes).
std::string_view cut_at_char_boundary(std::string_view s, std::size_t max_bytes) noexcept;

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
