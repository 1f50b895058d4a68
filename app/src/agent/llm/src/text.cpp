/*
 * Counts, cuts and repairs text by UTF-8 character instead of by byte. The functions walk their
 * input with one decoder, so an invalid sequence is one character for counting and cutting and one
 * U+FFFD after repair.
 */
#include "llm/text.hpp"

#include <cstdint>

#include "orv/text.hpp"

namespace orv::llm {

namespace {

struct Decoded {
  char32_t cp;
  std::size_t len;  // bytes consumed
  bool valid;
};

// Decodes one character at i. An invalid sequence consumes its maximal valid prefix (at least one
// byte), as the WHATWG/Unicode "substitution of maximal subparts" rule says.
Decoded decode(std::string_view s, std::size_t i) noexcept {
  // The caller must keep i below the size. Each result consumes at least one byte, so the loops
  // built on this always end.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  char32_t cp;
  // The bounds apply to the second byte only and are widened again after it. They refuse overlong
  // forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0xFFFD, 1, false};
  }
  std::size_t j = 1;
  for (; j <= need; ++j) {
    if (i + j >= s.size()) return {0xFFFD, j, false};
    const auto b = static_cast<unsigned char>(s[i + j]);
    // The offending byte is not consumed: E2 82 41 gives one invalid result of length 2, then the
    // letter A.
    if (b < lo || b > hi) return {0xFFFD, j, false};
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, true};
}

}  // namespace

std::size_t count_chars(std::string_view text) noexcept {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); i += decode(text, i).len) ++n;
  return n;
}

std::string_view first_chars(std::string_view text, std::size_t n) noexcept {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < text.size(); ++k) i += decode(text, i).len;
  return text.substr(0, i);
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Fast path over ASCII runs.
    std::size_t run = i;
    while (run < bytes.size() && static_cast<unsigned char>(bytes[run]) < 0x80) ++run;
    if (run > i) {
      out.append(bytes.substr(i, run - i));
      i = run;
      continue;
    }
    const auto d = decode(bytes, i);
    if (d.valid) {
      out.append(bytes.substr(i, d.len));
    } else {
      orv::text::append_utf8(out, 0xFFFD);
    }
    i += d.len;
  }
  return out;
}

}  // namespace orv::llm
