/*
 * Builds DXF documents in memory so that tests can state a drawing as a list of group codes and
 * values. ascii_drawing wraps the given entities in the sections a complete file needs and lets
 * ascii_dxf write the lines, while binary_dxf encodes typed tags directly. Nothing is validated,
 * which lets tests build broken documents too.
 */
#pragma once
// Small DXF texts for the tests: ASCII from (code, value) pairs, binary from typed tags.

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace drawscan_test {

using Pairs = std::vector<std::pair<int, std::string>>;

// Each pair becomes two lines, so {0, "SECTION"} gives "0\nSECTION\n". A line break inside a value
// would shift all the pairs after it.
inline std::string ascii_dxf(const Pairs& pairs) {
  std::string out;
  for (const auto& [code, value] : pairs) {
    out += std::to_string(code) + "\n" + value + "\n";
  }
  return out;
}

// A whole ASCII drawing: HEADER with $ACADVER (and $DWGCODEPAGE when given), then ENTITIES.
inline std::string ascii_drawing(const Pairs& entities, const std::string& acadver = "AC1015",
                                 const std::string& codepage = "") {
  Pairs pairs = {{0, "SECTION"}, {2, "HEADER"}, {9, "$ACADVER"}, {1, acadver}};
  // Without a code page the variable is left out altogether, which lets a test reach the reader's
  // default.
  if (!codepage.empty()) {
    pairs.push_back({9, "$DWGCODEPAGE"});
    pairs.push_back({3, codepage});
  }
  pairs.push_back({0, "ENDSEC"});
  pairs.push_back({0, "SECTION"});
  pairs.push_back({2, "ENTITIES"});
  pairs.insert(pairs.end(), entities.begin(), entities.end());
  pairs.push_back({0, "ENDSEC"});
  pairs.push_back({0, "EOF"});
  return ascii_dxf(pairs);
}

using BinaryValue = std::variant<std::string, double, std::int16_t>;
using BinaryTags = std::vector<std::pair<int, BinaryValue>>;

// Binary DXF; `two_byte_codes` is the R13-and-later layout, otherwise R12's one-byte codes.
inline std::string binary_dxf(const BinaryTags& tags, bool two_byte_codes) {
  // The length is given because the sentinel ends in a NUL, which a plain literal would lose: 18
  // letters and blanks plus 4 control bytes.
  std::string out("AutoCAD Binary DXF\r\n\x1a\0", 22);
  for (const auto& [code, value] : tags) {
    if (two_byte_codes) {
      out.push_back(static_cast<char>(code & 0xFF));
      out.push_back(static_cast<char>(code >> 8));
    } else if (code >= 255) {
      // 0xFF announces a two-byte code, so 255 itself must take this form as well. Code 1001 is
      // written as FF E9 03.
      out.push_back(static_cast<char>(0xFF));
      out.push_back(static_cast<char>(code & 0xFF));
      out.push_back(static_cast<char>(code >> 8));
    } else {
      out.push_back(static_cast<char>(code));
    }
    // The held type alone decides the encoding, so the caller must pick the type that belongs to
    // the group code.
    if (const auto* text = std::get_if<std::string>(&value)) {
      out += *text;
      out.push_back('\0');
    } else if (const auto* real = std::get_if<double>(&value)) {
      char bytes[8];
      std::memcpy(bytes, real, 8);  // little-endian host
      out.append(bytes, 8);
    } else {
      const auto integer = std::get<std::int16_t>(value);
      out.push_back(static_cast<char>(integer & 0xFF));
      out.push_back(static_cast<char>((integer >> 8) & 0xFF));
    }
  }
  return out;
}

}  // namespace drawscan_test
