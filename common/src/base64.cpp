/*
 * Converts bytes to padded Base64 text and back. Encoding takes three bytes at a time. Decoding
 * first tries a strict pass over groups of four characters; when that meets anything it does not
 * expect, it gives up its partial output and a tolerant reader, which skips whitespace, starts
 * again from the first character. Both readers share one reverse table, in which -1 marks a
 * character outside the alphabet.
 */
#include "orv/base64.hpp"

#include <array>
#include <cstdint>
#include <optional>

namespace orv::base64 {
namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> value_table = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}();

int value_of(char c) { return value_table[static_cast<unsigned char>(c)]; }

// Text as an encoder writes it on one line, four characters at a time (large page-bridge bodies);
// nothing for anything else, which the general reader below then takes.
std::optional<std::string> decode_plain(std::string_view text) {
  if (text.size() % 4 == 0 && !text.empty()) {
    // At most two '=' are removed, and only from text whose length is a multiple of four: "TQ=="
    // becomes "TQ".
    std::size_t pad = 0;
    while (pad < 2 && text[text.size() - 1 - pad] == '=') ++pad;
    text.remove_suffix(pad);
  }
  // One leftover character holds six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  // Two leftover characters yield one byte and three yield two, so "TWE" reserves 0 + 2 bytes.
  out.resize(text.size() / 4 * 3 + (text.size() % 4 == 0 ? 0 : text.size() % 4 - 1));
  char* p = out.data();
  std::size_t i = 0;
  for (; i + 4 <= text.size(); i += 4) {
    const int a = value_of(text[i]), b = value_of(text[i + 1]), c = value_of(text[i + 2]), d = value_of(text[i + 3]);
    // A -1 from the table sets the sign bit, so one test covers all four characters.
    if ((a | b | c | d) < 0) return std::nullopt;
    const auto v = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6) | std::uint32_t(d);
    *p++ = static_cast<char>(v >> 16);
    *p++ = static_cast<char>((v >> 8) & 0xff);
    *p++ = static_cast<char>(v & 0xff);
  }
  if (const auto rest = text.size() - i; rest > 0) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < rest; ++k) {
      const int x = value_of(text[i + k]);
      if (x < 0) return std::nullopt;
      v |= std::uint32_t(x) << (18 - 6 * k);
    }
    *p++ = static_cast<char>(v >> 16);
    if (rest == 3) *p = static_cast<char>((v >> 8) & 0xff);
  }
  return out;
}

}  // namespace

std::string encode(std::string_view bytes) {
  // The '=' prefill supplies the padding: the one-byte input "M" overwrites two of four
  // characters, giving "TQ==".
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  char* p = out.data();
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    *p++ = alphabet[v >> 18];
    *p++ = alphabet[(v >> 12) & 63];
    *p++ = alphabet[(v >> 6) & 63];
    *p++ = alphabet[v & 63];
  }
  if (const auto rest = bytes.size() - i; rest > 0) {
    std::uint32_t v = std::uint32_t{in[i]} << 16;
    if (rest == 2) v |= std::uint32_t{in[i + 1]} << 8;
    *p++ = alphabet[v >> 18];
    *p++ = alphabet[(v >> 12) & 63];
    if (rest == 2) *p = alphabet[(v >> 6) & 63];
  }
  return out;
}

Result<std::string> decode(std::string_view text) {
  if (auto plain = decode_plain(text)) return std::move(*plain);
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t padding = 0;
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    const int v = value_of(c);
    if (v < 0 || padding > 0) return fail("invalid Base64 text");
    // Older bits may shift out at the top; only the lowest `bits` bits are still unread.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Two or three characters in the last group leave 4 or 2 spare bits, which are ignored; a lone
  // one leaves 6 and is refused. Missing padding is accepted.
  if (padding > 2 || bits >= 6) return fail("invalid Base64 text");
  return out;
}

}  // namespace orv::base64
