#pragma once
// UTF-8 helpers shared by the readers and the report writer.

#include <cstdint>
#include <string>
#include <string_view>

namespace drawscan {

// Appends `code_point` encoded as UTF-8; surrogates and values past U+10FFFF become U+FFFD.
void append_utf8(std::uint32_t code_point, std::string& out);

// Appends `bytes`, replacing every byte sequence that is not valid UTF-8 with U+FFFD.
void append_valid_utf8(std::string_view bytes, std::string& out);

// True when `bytes` is valid UTF-8 (no overlong forms, no surrogates).
bool is_valid_utf8(std::string_view bytes);

}  // namespace drawscan
