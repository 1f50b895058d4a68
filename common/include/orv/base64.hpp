#pragma once
// Standard Base64 (RFC 4648 section 4, the "+/" alphabet): also how bytes cross a text-only path,
// such as the page bridge's messages.

#include "orv/result.hpp"

#include <string>
#include <string_view>

namespace orv::base64 {

// The bytes in Base64 with '=' padding.
std::string encode(std::string_view bytes);

// The bytes of `text`: padding optional, line breaks, spaces and tabs ignored; an error
// ("invalid Base64 text") for any other character, text after the padding, or a length no
// encoder makes.
Result<std::string> decode(std::string_view text);

}  // namespace orv::base64
