#pragma once
// Turns the bytes of a DXF string into UTF-8: by the drawing's code page before AC1021, as
// UTF-8 from AC1021 on, then resolves "\U+XXXX" and "\M+NXXXX" escapes. Never fails: what
// does not decode becomes U+FFFD.

#include <iconv.h>

#include <string>
#include <string_view>

namespace drawscan::detail {

// The iconv name of a $DWGCODEPAGE value ("ANSI_936" -> "GBK"); CP1252 when unknown.
std::string iconv_charset_for_codepage(std::string_view codepage);

class TextDecoder {
 public:
  TextDecoder() = default;
  ~TextDecoder();
  TextDecoder(const TextDecoder&) = delete;
  TextDecoder& operator=(const TextDecoder&) = delete;

  // Sets the drawing's $ACADVER and $DWGCODEPAGE (either may be empty when absent).
  void configure(std::string_view acadver, std::string_view codepage);
  // Replaces `out` with the decoded text of `raw`.
  void decode(std::string_view raw, std::string& out);

 private:
  void convert_codepage(std::string_view raw, std::string& out);

  bool utf8_ = false;
  std::string charset_ = "CP1252";
  iconv_t converter_ = reinterpret_cast<iconv_t>(-1);
  bool converter_tried_ = false;
  std::string scratch_;
};

// Resolves "\U+XXXX" escapes (four hex digits, either case) and "\M+NXXXX" double-byte
// escapes of `text` in place; an escape that does not decode stays as it is.
void resolve_unicode_escapes(std::string& text);

}  // namespace drawscan::detail
