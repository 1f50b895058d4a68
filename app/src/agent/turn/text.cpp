/*
 * Handles UTF-8 by character for text that may be malformed or cut short. decode_utf8 is the base
 * for counting and prefixes: it moves on by at least one byte, so loops over it end. The boundary
 * helpers look at continuation bits alone and decode nothing.
 */
#include "turn/text.hpp"

#include "orv/text.hpp"

namespace orv::turn {

// Needs i < s.size(). A bad or truncated sequence yields U+FFFD and consumes one byte, so a stray
// tail of two bytes counts as two characters. E4 BD A0 gives 4, then 0x13D, then 0x4F60.
char32_t decode_utf8(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) -> int {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k < len; ++k) {
    const int c = cont(static_cast<std::size_t>(k));
    if (c < 0) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | static_cast<char32_t>(c);
  }
  i += static_cast<std::size_t>(len);
  return cp;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    decode_utf8(s, i);
    ++n;
  }
  return n;
}

std::uint64_t utf16_length(std::string_view s) {
  std::uint64_t n = 0;
  // Code points from 0x10000 take a surrogate pair, so "a😀" has length 3.
  for (std::size_t i = 0; i < s.size();) n += decode_utf8(s, i) >= 0x10000 ? 2 : 1;
  return n;
}

static bool is_continuation(std::string_view s, std::size_t pos) {
  return pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80;
}

// In "你好", position 4 lies inside the second character: this returns 3, ceil_char_boundary 6.
std::size_t floor_char_boundary(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return s.size();
  while (pos > 0 && is_continuation(s, pos)) --pos;
  return pos;
}

std::size_t ceil_char_boundary(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return s.size();
  while (pos < s.size() && is_continuation(s, pos)) ++pos;
  return pos;
}

// Returns a view into s, which must outlive it.
std::string_view first_chars(std::string_view s, std::size_t chars) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < chars && i < s.size(); ++n) decode_utf8(s, i);
  return s.substr(0, i);
}

std::string_view trim(std::string_view s) { return orv::text::trim_unicode_space(s); }

std::string to_lower(std::string_view s) {
  bool ascii = true;
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
  // ASCII skips ICU; both give the same result there.
  return ascii ? orv::text::to_lower_ascii(s) : orv::text::to_lower_unicode(s);
}

}  // namespace orv::turn
