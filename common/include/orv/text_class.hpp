#pragma once
// Unicode character classes (ICU) that name filters rely on.

namespace orv::text {

// A letter or digit in the Unicode sense: Alphabetic, or a number (decimal digit, letter number,
// other number). Chinese characters count; "-", "_" and punctuation do not.
bool is_alphanumeric(char32_t cp) noexcept;

}  // namespace orv::text
