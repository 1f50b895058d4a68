#pragma once
// Unicode helpers for the record layer: code points, White_Space splitting, full lower-casing
// (built on orv/text.hpp).

#include <string>
#include <string_view>
#include <vector>

namespace orv::records::text {

// Decodes UTF-8 into code points (an invalid byte becomes U+FFFD).
std::u32string decode(std::string_view utf8);
std::string encode(std::u32string_view cps);

// True when the text is empty after trimming White_Space at both ends.
bool is_blank(std::string_view utf8);
// Splits at runs of White_Space; the ends give no empty terms.
std::vector<std::string> split_white_space(std::string_view utf8);

// Full Unicode lower-case mapping of the whole text (final sigma included).
std::u32string to_lower(std::u32string_view cps);

}  // namespace orv::records::text
