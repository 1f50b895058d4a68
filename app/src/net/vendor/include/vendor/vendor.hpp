#pragma once
// Where the vendor service lives: the build's default origin, or QV_VENDOR_ORIGIN when set (tests,
// another compatible service). Plain http is accepted only for a loopback host.
//
//   auto origin = orv::vendor::vendor_origin();          // "https://host[:port]" or why not
//   auto url = orv::vendor::vendor_url(*origin, "/desk/api/ai/ocr");
//   orv::vendor::status_text(404)                         // "404 Not Found"

#include <string>
#include <string_view>

#include "orv/result.hpp"

namespace orv::vendor {

// The origin in its normal form "scheme://host[:port]", or why it is refused.
orv::Result<std::string> normalize_vendor_origin(std::string_view origin);

// The origin in force (QV_VENDOR_ORIGIN over the build's default), checked.
orv::Result<std::string> vendor_origin();

// origin + path (path begins with "/").
std::string vendor_url(std::string_view origin, std::string_view path);

// "429 Too Many Requests"; "<unknown status code>" in place of the phrase for numbers without one.
std::string status_text(long status);

}  // namespace orv::vendor
