#pragma once
// Small text helpers of the model client (UTF-8 aware).

#include <cstddef>
#include <string>
#include <string_view>

namespace orv::llm {

// The number of Unicode scalar values (invalid bytes count one each).
std::size_t count_chars(std::string_view text) noexcept;

// The first n characters (the whole text when it is shorter).
std::string_view first_chars(std::string_view text, std::size_t n) noexcept;

// Invalid UTF-8 sequences replaced by U+FFFD, one per maximal invalid part (as the Unicode
// standard recommends), with a fast path over ASCII; event text of the stream goes through it.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace orv::llm
