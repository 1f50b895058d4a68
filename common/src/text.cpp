/*
 * Decodes, checks, repairs, cuts and trims UTF-8 text. Everything that reads code points goes
 * through decode_utf8_at, which returns the length of the sequence or 0 when the bytes are not
 * valid; the callers differ in what they do with 0. Validation stops there, repair puts in U+FFFD
 * and moves on by one byte, and trimming treats the byte as something other than space. The
 * functions share no state, and the views they return point into the caller's text.
 */
#include "orv/text.hpp"

#include <cstdint>

namespace orv::text {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

// Needs i < s.size(), as the lead byte is read unchecked. On a return of 0, out is left as it was.
// For the bytes E2 82 AC the lead byte gives length 3 and cp 0x2, the second makes it 0x82 and the
// third 0x20AC.
std::size_t decode_utf8_at(std::string_view s, std::size_t i, char32_t& out) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  // The lead byte gives the length; the allowed range of the second byte rules out overlong forms,
  // surrogates and values past U+10FFFF.
  std::size_t len = 0;
  char32_t cp = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // Checked before the loop, so a sequence cut off by the end of the text is invalid and never
  // read past.
  if (s.size() - i < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < low || b > high) return 0;
    // The narrowed range holds for the second byte alone; later bytes may be any continuation
    // byte.
    low = 0x80, high = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  out = cp;
  return len;
}

bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Surrogates and values above U+10FFFF have no UTF-8 form, so they become U+FFFD and the output
// stays valid.
void append_utf8(std::string& out, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
    out.append(kReplacement);
  } else if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_valid_utf8(std::string_view s) noexcept {
  char32_t cp = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = decode_utf8_at(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Each undecodable byte gets its own replacement: a lone E2 82 at the end becomes two U+FFFD, six
// bytes for two. Valid sequences are copied unchanged.
void append_valid_utf8(std::string& out, std::string_view bytes) {
  char32_t cp = 0;
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Copy runs of ASCII at once.
    std::size_t run = i;
    while (run < bytes.size() && static_cast<unsigned char>(bytes[run]) < 0x80) ++run;
    out.append(bytes.substr(i, run - i));
    i = run;
    if (i >= bytes.size()) break;
    const std::size_t n = decode_utf8_at(bytes, i, cp);
    if (n == 0) {
      out.append(kReplacement);
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
}

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  // This is exact for valid input; replacements can make the result up to three times as long.
  out.reserve(s.size());
  append_valid_utf8(out, s);
  return out;
}

// For "a€", four bytes, and a limit of 3, s[3] is a continuation byte, so end steps back to 1 and
// "a" is returned. Reading s[end] is in range because the text is longer than the limit here.
std::string_view cut_at_char_boundary(std::string_view s, std::size_t max_bytes) noexcept {
  if (s.size() <= max_bytes) return s;
  std::size_t end = max_bytes;
  // Step back over continuation bytes to the start of the character that straddles the cut.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

std::string_view trim_unicode_space(std::string_view s) noexcept {
  // Leading.
  std::size_t begin = 0;
  char32_t cp = 0;
  while (begin < s.size()) {
    const std::size_t n = decode_utf8_at(s, begin, cp);
    if (n == 0 || !is_white_space(cp)) break;
    begin += n;
  }
  // Trailing: walk forward, remembering where the last non-space code point ends.
  std::size_t end = begin;
  // The decoder works from lead bytes, so the end is found going forward. If nothing but white
  // space was there, begin and end are both the text's length and the result is empty.
  for (std::size_t i = begin; i < s.size();) {
    std::size_t n = decode_utf8_at(s, i, cp);
    const bool space = n != 0 && is_white_space(cp);
    if (n == 0) n = 1;
    i += n;
    if (!space) end = i;
  }
  return s.substr(begin, end - begin);
}

// The result 0 means both "no white space here" and "end of text", which lets scanning loops use
// it as their stop signal.
std::size_t white_space_length_at(std::string_view s, std::size_t pos) noexcept {
  if (pos >= s.size()) return 0;
  char32_t cp = 0;
  const std::size_t n = decode_utf8_at(s, pos, cp);
  return n != 0 && is_white_space(cp) ? n : 0;
}

std::size_t skip_white_space(std::string_view s, std::size_t pos) noexcept {
  while (const std::size_t n = white_space_length_at(s, pos)) pos += n;
  // A start position past the end is brought back to the text's length, so the result can be given
  // to substr.
  return pos < s.size() ? pos : s.size();
}

}  // namespace orv::text
