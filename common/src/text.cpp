#include "orv/text.hpp"

#include <cstdint>

namespace orv::text {
namespace {

// Decodes one code point at `s[i]`; returns its length, or 0 when the sequence is ill-formed.
std::size_t decode(std::string_view s, std::size_t i, char32_t& out) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return len;
}

bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view s) noexcept {
  char32_t cp = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = decode(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  char32_t cp = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = decode(s, i, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string_view trim_unicode_space(std::string_view s) noexcept {
  // Leading.
  std::size_t begin = 0;
  char32_t cp = 0;
  while (begin < s.size()) {
    const std::size_t n = decode(s, begin, cp);
    if (n == 0 || !is_white_space(cp)) break;
    begin += n;
  }
  // Trailing: walk forward, remembering where the last non-space code point ends.
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    std::size_t n = decode(s, i, cp);
    const bool space = n != 0 && is_white_space(cp);
    if (n == 0) n = 1;
    i += n;
    if (!space) end = i;
  }
  return s.substr(begin, end - begin);
}

std::size_t white_space_length_at(std::string_view s, std::size_t pos) noexcept {
  if (pos >= s.size()) return 0;
  char32_t cp = 0;
  const std::size_t n = decode(s, pos, cp);
  return n != 0 && is_white_space(cp) ? n : 0;
}

std::size_t skip_white_space(std::string_view s, std::size_t pos) noexcept {
  while (const std::size_t n = white_space_length_at(s, pos)) pos += n;
  return pos < s.size() ? pos : s.size();
}

}  // namespace orv::text
