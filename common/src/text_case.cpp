// Case mapping of UTF-8 text (ICU for the full Unicode mapping).
#include "orv/text.hpp"
#include "orv/text_class.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace orv::text {

// Alphabetic is a property wider than the letter categories; the three number categories add
// digits, letter-like numbers such as Roman numerals, and forms such as fractions.
bool is_alphanumeric(char32_t cp) noexcept {
  const auto c = static_cast<UChar32>(cp);
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The root locale keeps the result independent of the user's language settings. The byte length
// can change: U+0130 takes two bytes and becomes "i" plus a combining dot, three bytes.
std::string to_lower_unicode(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Bytes from 0x80 up stay as they are, so length and offsets match the input.
std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace orv::text
