/*
 * Splits ASCII or binary DXF input into group-code/value tags and turns tag values into numbers.
 * Both readers search the input's current window, ask for more bytes when it is too short and
 * consume what they used, so the text they put in a tag is a view and not a copy. The ASCII reader
 * leaves each value as text, to be parsed when tag_real() or tag_integer() is called. The binary
 * reader has to know a value's type to find its length, and gets it from the group code.
 */
#include "dxf_tags.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

namespace drawscan::detail {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// A short, printable excerpt of a bad value for error texts.
std::string excerpt(std::string_view text) {
  std::string out;
  for (const char c : text.substr(0, 24)) {
    const auto u = static_cast<unsigned char>(c);
    out.push_back(u >= 0x20 && u < 0x7F ? c : '?');
  }
  if (text.size() > 24) out.append("...");
  return out;
}

// Assembles the value by shifts, lowest byte first, so the result does not depend on the host's
// byte order or on alignment: 34 12 gives 0x1234. `bytes` must hold at least sizeof(T) bytes;
// nothing is checked here.
template <class T>
T read_le(std::string_view bytes) {
  T value{};
  unsigned char raw[sizeof(T)];
  std::memcpy(raw, bytes.data(), sizeof(T));
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) bits |= static_cast<std::uint64_t>(raw[i]) << (8 * i);
  if constexpr (sizeof(T) == 8) {
    std::memcpy(&value, &bits, 8);
  } else if constexpr (sizeof(T) == 4) {
    const auto b32 = static_cast<std::uint32_t>(bits);
    std::memcpy(&value, &b32, 4);
  } else {
    // Copying the bit pattern keeps the sign of signed types: FF FF read as int16_t is -1.
    const auto b16 = static_cast<std::uint16_t>(bits);
    std::memcpy(&value, &b16, 2);
  }
  return value;
}

bool parse_real(std::string_view text, double& out) {
  text = trim_blanks(text);
  // from_chars does not accept a leading '+'.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole text must be a number, so "12abc" is refused and not read as 12.
  if (end != text.data() + text.size()) return false;
  if (ec == std::errc::result_out_of_range) {
    // Too large becomes infinite (the take-off shows it as not finite), too small becomes 0.
    const bool negative = text.front() == '-';
    // from_chars reports the same error for both directions, so the exponent's sign decides:
    // "1e400" has '4' after the 'e' and gives infinity, "-1e-400" has '-' and gives -0.0.
    const auto e = text.find_first_of("eE");
    const bool huge = e != std::string_view::npos && e + 1 < text.size() && text[e + 1] != '-';
    out = huge ? (negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity())
               : (negative ? -0.0 : 0.0);
    return true;
  }
  return ec == std::errc{};
}

}  // namespace

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// The result fixes how many bytes the binary reader takes for a value, so a code put in the wrong
// group would shift the reading of the tags after it. Codes outside the listed ranges, such as 0
// to 9 or 1000, are zero-terminated strings.
TagValueKind binary_value_kind(int code) {
  if ((code >= 310 && code <= 319) || code == 1004) return TagValueKind::Binary;
  if ((code >= 10 && code <= 59) || (code >= 110 && code <= 149) || (code >= 210 && code <= 239) ||
      (code >= 460 && code <= 469) || (code >= 1010 && code <= 1059)) {
    return TagValueKind::Real;
  }
  if ((code >= 60 && code <= 79) || (code >= 90 && code <= 99) || (code >= 160 && code <= 179) ||
      (code >= 270 && code <= 299) || (code >= 370 && code <= 389) || (code >= 400 && code <= 409) ||
      (code >= 420 && code <= 429) || (code >= 440 && code <= 459) || (code >= 1060 && code <= 1071)) {
    return TagValueKind::Integer;
  }
  return TagValueKind::Text;
}

orv::Result<double> tag_real(const Tag& tag) {
  switch (tag.kind) {
    case TagValueKind::Real:
      return tag.real;
    case TagValueKind::Integer:
      // Magnitudes above 2^53 may be rounded here.
      return static_cast<double>(tag.integer);
    case TagValueKind::Text: {
      double value = 0.0;
      if (parse_real(tag.text, value)) return value;
      return orv::fail("invalid number \"" + excerpt(tag.text) + "\" for group code " + std::to_string(tag.code));
    }
    case TagValueKind::Binary:
      break;
  }
  return orv::fail("binary data where a number is expected (group code " + std::to_string(tag.code) + ")");
}

orv::Result<std::int64_t> tag_integer(const Tag& tag) {
  if (tag.kind == TagValueKind::Integer) return tag.integer;
  // Text is tried as an integer first, because a detour through double would lose digits above
  // 2^53. What fails here goes on to tag_real(): "12.7" becomes 12, "-12.7" becomes -12 and "+5"
  // becomes 5.
  if (tag.kind == TagValueKind::Text) {
    const std::string_view text = trim_blanks(tag.text);
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc{} && end == text.data() + text.size() && !text.empty()) return value;
  }
  auto real = tag_real(tag);
  if (!real) return orv::fail(real.error());
  // Casting NaN, infinity or a value beyond the int64_t range is undefined behaviour, so these are
  // refused first; the limit lies a little below the maximum of about 9.22e18.
  if (!std::isfinite(*real) || std::fabs(*real) > 9.0e18) {
    return orv::fail("integer out of range for group code " + std::to_string(tag.code));
  }
  return static_cast<std::int64_t>(*real);
}

orv::Result<bool> AsciiTagReader::read_line(std::string_view& line) {
  for (;;) {
    const std::string_view window = input_.available();
    if (const void* nl = window.empty() ? nullptr : std::memchr(window.data(), '\n', window.size())) {
      const auto length = static_cast<std::size_t>(static_cast<const char*>(nl) - window.data());
      line = window.substr(0, length);
      input_.consume(length + 1);
      break;
    }
    // The last line may lack its newline; an empty window here is the end of the input.
    if (input_.source_done()) {
      if (window.empty()) return false;
      line = window;
      input_.consume(window.size());
      break;
    }
    // A full window without a newline cannot grow further. The count rises only once a line is
    // complete, hence the + 1.
    if (window.size() >= input_.capacity()) {
      return orv::fail("line " + std::to_string(line_ + 1) + ": line too long");
    }
    auto more = input_.ensure(window.size() + 1);
    if (!more) return orv::fail(more.error());
  }
  ++line_;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return true;
}

orv::Result<bool> AsciiTagReader::next(Tag& tag) {
  std::string_view code_line;
  auto got = read_line(code_line);
  if (!got) return orv::fail(got.error());
  if (!*got) return false;
  const std::string_view code_text = trim_blanks(code_line);
  int code = 0;
  const auto [end, ec] = std::from_chars(code_text.data(), code_text.data() + code_text.size(), code);
  // An empty line where a code is due is an error too. The check comes before the value is read,
  // while code_line is still valid.
  if (code_text.empty() || ec != std::errc{} || end != code_text.data() + code_text.size()) {
    return orv::fail("line " + std::to_string(line_) + ": invalid group code \"" + excerpt(code_line) + "\"");
  }
  std::string_view value;
  got = read_line(value);
  if (!got) return orv::fail(got.error());
  // The input may end before a code, but not between a code and its value.
  if (!*got) {
    return orv::fail("line " + std::to_string(line_) + ": group code " + std::to_string(code) +
                     " has no value (the file ends early)");
  }
  // The tag is written only after both lines were read, so a failed call leaves it unchanged. The
  // value keeps its blanks; the number functions trim for themselves.
  tag.code = code;
  tag.kind = TagValueKind::Text;
  tag.text = value;
  return true;
}

std::string AsciiTagReader::position() const { return "line " + std::to_string(line_); }

orv::Result<std::string_view> BinaryTagReader::take(std::size_t n) {
  auto more = input_.ensure(n);
  if (!more) return orv::fail(more.error());
  const std::string_view window = input_.available();
  // ensure() can succeed with fewer than n bytes left, so the size is checked again.
  if (window.size() < n) {
    return orv::fail("byte " + std::to_string(tag_offset_) + ": binary DXF is cut short");
  }
  input_.consume(n);
  return window.substr(0, n);
}

orv::Result<bool> BinaryTagReader::next(Tag& tag) {
  // Recorded before anything is consumed, so errors and position() name the start of the tag.
  tag_offset_ = input_.offset();
  auto more = input_.ensure(1);
  if (!more) return orv::fail(more.error());
  if (input_.available().empty()) return false;

  int code = 0;
  if (two_byte_codes_) {
    auto bytes = take(2);
    if (!bytes) return orv::fail(bytes.error());
    code = read_le<std::uint16_t>(*bytes);
  } else {
    auto bytes = take(1);
    if (!bytes) return orv::fail(bytes.error());
    code = static_cast<unsigned char>((*bytes)[0]);
    // One-byte codes use 255 as an escape: FF E8 03 gives code 1000.
    if (code == 255) {  // an extended-data code follows in two bytes
      auto wide = take(2);
      if (!wide) return orv::fail(wide.error());
      code = read_le<std::uint16_t>(*wide);
    }
  }
  tag.code = code;
  tag.kind = binary_value_kind(code);
  switch (tag.kind) {
    case TagValueKind::Binary: {
      auto length = take(1);
      if (!length) return orv::fail(length.error());
      // The length byte is unsigned, 0 to 255; a signed char would turn 200 into a negative number
      // and then a huge size.
      auto data = take(static_cast<unsigned char>((*length)[0]));
      if (!data) return orv::fail(data.error());
      tag.text = *data;
      return true;
    }
    case TagValueKind::Real: {
      auto bytes = take(8);
      if (!bytes) return orv::fail(bytes.error());
      tag.real = read_le<double>(*bytes);
      return true;
    }
    case TagValueKind::Integer: {
      // Two bytes is the default for integer codes, for example 70 or 1070; the exceptions follow.
      std::size_t width = 2;
      if ((code >= 90 && code <= 99) || (code >= 420 && code <= 429) || (code >= 440 && code <= 459) ||
          code == 1071) {
        width = 4;
      } else if (code >= 160 && code <= 169) {
        width = 8;
      } else if (code >= 290 && code <= 299) {
        width = 1;
      }
      auto bytes = take(width);
      if (!bytes) return orv::fail(bytes.error());
      if (width == 1) {
        tag.integer = static_cast<unsigned char>((*bytes)[0]);
      } else if (width == 2) {
        tag.integer = read_le<std::int16_t>(*bytes);
      } else if (width == 4) {
        tag.integer = read_le<std::int32_t>(*bytes);
      } else {
        tag.integer = read_le<std::int64_t>(*bytes);
      }
      return true;
    }
    case TagValueKind::Text:
      break;
  }
  // A zero-terminated string.
  for (std::size_t searched = 0;;) {
    const std::string_view window = input_.available();
    if (const void* nul = window.size() <= searched ? nullptr
                                                      : std::memchr(window.data() + searched, '\0', window.size() - searched)) {
      const auto length = static_cast<std::size_t>(static_cast<const char*>(nul) - window.data());
      input_.consume(length + 1);
      tag.text = window.substr(0, length);
      return true;
    }
    if (input_.source_done()) {
      return orv::fail("byte " + std::to_string(tag_offset_) + ": binary DXF is cut short inside a string");
    }
    if (window.size() >= input_.capacity()) {
      return orv::fail("byte " + std::to_string(tag_offset_) + ": string too long");
    }
    searched = window.size();
    more = input_.ensure(window.size() + 1);
    if (!more) return orv::fail(more.error());
  }
}

std::string BinaryTagReader::position() const { return "byte " + std::to_string(tag_offset_); }

}  // namespace drawscan::detail
