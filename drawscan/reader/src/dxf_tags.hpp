#pragma once
// DXF group-code/value pairs ("tags") from ASCII or binary DXF.

#include <cstdint>
#include <string>
#include <string_view>

#include "byte_input.hpp"
#include "orv/result.hpp"

namespace drawscan::detail {

enum class TagValueKind : std::uint8_t { Text, Real, Integer, Binary };

struct Tag {
  int code = 0;
  TagValueKind kind = TagValueKind::Text;
  std::string_view text;  // Text and Binary values; valid until the next tag is read
  double real = 0.0;
  std::int64_t integer = 0;
};

class TagReader {
 public:
  virtual ~TagReader() = default;
  // Reads the next tag; false at the clean end of the input.
  virtual orv::Result<bool> next(Tag& tag) = 0;
  // Where the last tag was read, for error texts ("line 12", "byte 300").
  virtual std::string position() const = 0;
};

// The value type binary DXF stores for a group code.
TagValueKind binary_value_kind(int code);

// The value of a tag as a floating-point number (ASCII values are parsed; "nan", "inf" and
// out-of-range values such as "1e400" give non-finite results).
orv::Result<double> tag_real(const Tag& tag);
// The value of a tag as an integer (ASCII values written as decimals are truncated).
orv::Result<std::int64_t> tag_integer(const Tag& tag);

// `text` without leading and trailing blanks.
std::string_view trim_blanks(std::string_view text);

class AsciiTagReader final : public TagReader {
 public:
  explicit AsciiTagReader(ByteInput& input) : input_(input) {}
  orv::Result<bool> next(Tag& tag) override;
  std::string position() const override;

 private:
  orv::Result<bool> read_line(std::string_view& line);

  ByteInput& input_;
  std::size_t line_ = 0;
};

inline constexpr std::string_view kBinarySentinel{"AutoCAD Binary DXF\r\n\x1a\0", 22};

class BinaryTagReader final : public TagReader {
 public:
  // `input` is positioned after the sentinel.
  BinaryTagReader(ByteInput& input, bool two_byte_codes) : input_(input), two_byte_codes_(two_byte_codes) {}
  orv::Result<bool> next(Tag& tag) override;
  std::string position() const override;

 private:
  orv::Result<std::string_view> take(std::size_t n);

  ByteInput& input_;
  bool two_byte_codes_;
  std::size_t tag_offset_ = 0;
};

}  // namespace drawscan::detail
