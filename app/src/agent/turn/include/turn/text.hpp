#pragma once
// Small UTF-8 helpers the turn runner uses for its fixed texts: character counts in Unicode
// scalar values, UTF-16 lengths for the interface's rollback counters, byte cuts that stay on
// a character boundary, White_Space trimming and full Unicode lower-casing (with orv/text.hpp).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orv::turn {

// Number of Unicode scalar values (invalid bytes count one each).
std::size_t char_count(std::string_view s);
// Number of UTF-16 code units the text takes.
std::uint64_t utf16_length(std::string_view s);
// Largest index <= pos that starts a character (pos clamped to the size).
std::size_t floor_char_boundary(std::string_view s, std::size_t pos);
// Smallest index >= pos that starts a character (or the size).
std::size_t ceil_char_boundary(std::string_view s, std::size_t pos);
// The first `chars` characters.
std::string_view first_chars(std::string_view s, std::size_t chars);
// The text with White_Space characters removed at both ends.
std::string_view trim(std::string_view s);
// Full Unicode lower-casing.
std::string to_lower(std::string_view s);
// Decodes the character at `i` and moves `i` past it (invalid bytes give U+FFFD, one byte).
char32_t decode_utf8(std::string_view s, std::size_t& i);

}  // namespace orv::turn
