/*
 * Converts between UTF-8 and code points so that callers can count, cut and compare by character,
 * and builds splitting and lower-casing on that.
 */
#include "text_util.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "orv/text.hpp"

namespace orv::records::text {

std::u32string decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  char32_t cp = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = orv::text::decode_utf8_at(s, i, cp);
    if (n == 0) {
      out.push_back(0xFFFD);
      // Skips a single byte, so valid text after a bad one survives: the bytes 61 FF 62 give "a",
      // U+FFFD, "b".
      ++i;
    } else {
      out.push_back(cp);
      i += n;
    }
  }
  return out;
}

std::string encode(std::u32string_view cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t cp : cps) orv::text::append_utf8(out, cp);
  return out;
}

bool is_blank(std::string_view utf8) { return orv::text::trim_unicode_space(utf8).empty(); }

std::vector<std::string> split_white_space(std::string_view utf8) {
  std::vector<std::string> terms;
  std::u32string current;
  for (char32_t cp : decode(utf8)) {
    if (orv::text::is_white_space(cp)) {
      if (!current.empty()) terms.push_back(encode(current));
      current.clear();
    } else {
      current.push_back(cp);
    }
  }
  // The last term has no space after it to close it.
  if (!current.empty()) terms.push_back(encode(current));
  return terms;
}

std::u32string to_lower(std::u32string_view cps) {
  auto u = icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(cps.data()), static_cast<int32_t>(cps.size()));
  // The root locale keeps the result independent of the machine's language settings.
  u.toLower(icu::Locale::getRoot());
  // Sized after lowering because the length can change: U+0130 becomes two code points.
  std::u32string out(static_cast<std::size_t>(u.countChar32()), U'\0');
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = u.toUTF32(reinterpret_cast<UChar32*>(out.data()), static_cast<int32_t>(out.size()), status);
  out.resize(static_cast<std::size_t>(n < 0 ? 0 : n));
  return out;
}

}  // namespace orv::records::text
