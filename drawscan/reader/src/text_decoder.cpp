#include "text_decoder.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "orv/text.hpp"

namespace drawscan::detail {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool all_ascii(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of the escape "\<letter>+" + `skip` characters + four hex digits at `pos` (the
// letter in either case), or -1 when there is none there.
long escape_value_at(std::string_view s, std::size_t pos, char letter, std::size_t skip) {
  const std::size_t digits = pos + 3 + skip;
  if (digits + 4 > s.size() || s[pos] != '\\' || (s[pos + 1] | 0x20) != (letter | 0x20) || s[pos + 2] != '+') {
    return -1;
  }
  long value = 0;
  for (std::size_t i = digits; i < digits + 4; ++i) {
    const int digit = hex_value(s[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// The code unit of a "\U+XXXX" escape starting at `pos`, or -1 when there is none.
long escape_at(std::string_view s, std::size_t pos) { return escape_value_at(s, pos, 'U', 0); }

// The two bytes of a "\M+NXXXX" escape starting at `pos`, or -1 when there is none.
long multibyte_escape_at(std::string_view s, std::size_t pos) { return escape_value_at(s, pos, 'M', 1); }

// The character of a "\M+NXXXX" escape: the two bytes XXXX in the double-byte code page N
// (1 Japanese, 2 Traditional Chinese, 3 Korean Wansung, 4 Korean Johab, 5 Simplified Chinese).
// Empty when it does not decode.
std::string multibyte_character(char page, unsigned bytes) {
  static constexpr std::array<const char*, 5> kCharsets = {"CP932", "CP950", "CP949", "JOHAB", "GBK"};
  if (page < '1' || page > '5') return {};
  iconv_t converter = iconv_open("UTF-8", kCharsets[static_cast<std::size_t>(page - '1')]);
  if (converter == reinterpret_cast<iconv_t>(-1)) return {};
  char input[2] = {static_cast<char>(bytes >> 8), static_cast<char>(bytes & 0xFF)};
  char output[16];
  char* in = input;
  char* out = output;
  std::size_t in_left = 2;
  std::size_t out_left = sizeof output;
  const std::size_t rc = iconv(converter, &in, &in_left, &out, &out_left);
  iconv_close(converter);
  if (rc == static_cast<std::size_t>(-1) || in_left != 0) return {};
  return std::string(output, sizeof output - out_left);
}

}  // namespace

std::string iconv_charset_for_codepage(std::string_view codepage) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTable = {{
      {"874", "CP874"},
      {"932", "CP932"},
      {"936", "GBK"},
      {"949", "CP949"},
      {"950", "CP950"},
      {"1250", "CP1250"},
      {"1251", "CP1251"},
      {"1252", "CP1252"},
      {"1253", "CP1253"},
      {"1254", "CP1254"},
      {"1255", "CP1255"},
      {"1256", "CP1256"},
      {"1257", "CP1257"},
      {"1258", "CP1258"},
  }};
  // $DWGCODEPAGE reads "ANSI_936" and the like; match on the number after the last '_'.
  std::string_view number = codepage;
  if (const auto underscore = codepage.rfind('_'); underscore != std::string_view::npos) {
    number = codepage.substr(underscore + 1);
  }
  while (!number.empty() && (number.back() == ' ' || number.back() == '\t')) number.remove_suffix(1);
  for (const auto& [page, charset] : kTable) {
    if (number == page) return std::string(charset);
  }
  return "CP1252";
}

TextDecoder::~TextDecoder() {
  if (converter_ != reinterpret_cast<iconv_t>(-1)) iconv_close(converter_);
}

void TextDecoder::configure(std::string_view acadver, std::string_view codepage) {
  utf8_ = !acadver.empty() && acadver >= std::string_view("AC1021");
  std::string charset = iconv_charset_for_codepage(codepage);
  if (charset != charset_) {
    if (converter_ != reinterpret_cast<iconv_t>(-1)) iconv_close(converter_);
    converter_ = reinterpret_cast<iconv_t>(-1);
    converter_tried_ = false;
    charset_ = std::move(charset);
  }
}

void TextDecoder::convert_codepage(std::string_view raw, std::string& out) {
  if (!converter_tried_) {
    converter_tried_ = true;
    converter_ = iconv_open("UTF-8", charset_.c_str());
  }
  if (converter_ == reinterpret_cast<iconv_t>(-1)) {
    // No converter: keep ASCII, mark the rest as undecodable.
    for (const char c : raw) {
      if (static_cast<unsigned char>(c) < 0x80) {
        out.push_back(c);
      } else {
        out.append(kReplacement);
      }
    }
    return;
  }
  iconv(converter_, nullptr, nullptr, nullptr, nullptr);
  char* in = const_cast<char*>(raw.data());
  std::size_t in_left = raw.size();
  std::array<char, 1024> chunk{};
  while (in_left > 0) {
    char* dst = chunk.data();
    std::size_t dst_left = chunk.size();
    const std::size_t rc = iconv(converter_, &in, &in_left, &dst, &dst_left);
    out.append(chunk.data(), chunk.size() - dst_left);
    if (rc != static_cast<std::size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    // EILSEQ (a byte that does not decode) or EINVAL (a character cut at the end).
    out.append(kReplacement);
    ++in;
    --in_left;
    iconv(converter_, nullptr, nullptr, nullptr, nullptr);
  }
  char* dst = chunk.data();
  std::size_t dst_left = chunk.size();
  iconv(converter_, nullptr, nullptr, &dst, &dst_left);
  out.append(chunk.data(), chunk.size() - dst_left);
}

void TextDecoder::decode(std::string_view raw, std::string& out) {
  out.clear();
  if (all_ascii(raw)) {
    out.append(raw);
  } else if (utf8_) {
    orv::text::append_valid_utf8(out, raw);
  } else {
    scratch_.clear();
    convert_codepage(raw, scratch_);
    // The converter's output is UTF-8 already; this only guards against surprises.
    orv::text::append_valid_utf8(out, scratch_);
  }
  if (out.find('\\') != std::string::npos) resolve_unicode_escapes(out);
}

void resolve_unicode_escapes(std::string& text) {
  const std::string_view s = text;
  std::size_t pos = s.find('\\');
  if (pos == std::string_view::npos) return;
  std::string result;
  result.reserve(s.size());
  result.append(s.substr(0, pos));
  while (pos < s.size()) {
    const long unit = s[pos] == '\\' ? escape_at(s, pos) : -1;
    if (unit < 0 && s[pos] == '\\') {
      if (const long bytes = multibyte_escape_at(s, pos); bytes >= 0) {
        const std::string character = multibyte_character(s[pos + 3], static_cast<unsigned>(bytes));
        if (!character.empty()) {
          result.append(character);
          pos += 8;
          continue;
        }
      }
    }
    if (unit < 0) {
      result.push_back(s[pos]);
      ++pos;
      continue;
    }
    pos += 7;
    auto cp = static_cast<std::uint32_t>(unit);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A high surrogate pairs with a following low-surrogate escape.
      const long low = escape_at(s, pos);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
        pos += 7;
      }
    }
    orv::text::append_utf8(result, cp);
  }
  text = std::move(result);
}

}  // namespace drawscan::detail
