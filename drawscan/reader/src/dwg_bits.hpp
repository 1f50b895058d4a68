#pragma once
// Bit-level reading of DWG data: the format packs its values at bit positions, with short
// prefixes that say how many bits follow. Every read is bounds-checked: a read past the end
// yields zeros and marks the reader as overrun, which the caller checks before it trusts a
// value it acts on (a length, a count, a position).

#include "orv/little_endian.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace drawscan::detail {

// A handle reference as stored: its code (what kind of reference) and its value.
struct HandleRef {
  std::uint8_t code = 0;
  std::uint64_t value = 0;
};

class BitReader {
 public:
  BitReader() = default;
  // Reads the bits [begin_bit, end_bit) of `data`, which must outlive the reader.
  BitReader(const std::uint8_t* data, std::size_t begin_bit, std::size_t end_bit)
      : data_(data), pos_(begin_bit), end_(end_bit) {}

  bool overrun() const { return overrun_; }
  std::size_t position() const { return pos_; }
  std::size_t end() const { return end_; }
  std::size_t remaining() const { return pos_ < end_ ? end_ - pos_ : 0; }
  void seek(std::size_t bit) {
    if (bit > end_) {
      overrun_ = true;
      pos_ = end_;
    } else {
      pos_ = bit;
    }
  }
  void skip(std::size_t bits) {
    if (bits > remaining()) {
      overrun_ = true;
      pos_ = end_;
    } else {
      pos_ += bits;
    }
  }

  unsigned b() {
    if (pos_ >= end_) {
      overrun_ = true;
      return 0;
    }
    const unsigned bit = (data_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1u;
    ++pos_;
    return bit;
  }
  unsigned bb() {
    const unsigned high = b();
    return (high << 1) | b();
  }
  // Up to three bits, stopping at the first zero.
  unsigned b3() {
    unsigned value = 0;
    for (int i = 0; i < 3; ++i) {
      const unsigned bit = b();
      value = (value << 1) | bit;
      if (bit == 0) break;
    }
    return value;
  }
  std::uint8_t rc() {
    if (remaining() < 8) {
      overrun_ = true;
      pos_ = end_;
      return 0;
    }
    const std::size_t byte = pos_ >> 3;
    const unsigned shift = pos_ & 7;
    pos_ += 8;
    if (shift == 0) return data_[byte];
    return static_cast<std::uint8_t>((data_[byte] << shift) | (data_[byte + 1] >> (8 - shift)));
  }
  std::uint16_t rs() {
    const unsigned low = rc();
    return static_cast<std::uint16_t>(low | (static_cast<unsigned>(rc()) << 8));
  }
  std::uint32_t rl() {
    const std::uint32_t low = rs();
    return low | (static_cast<std::uint32_t>(rs()) << 16);
  }
  std::uint64_t rll() {
    const std::uint64_t low = rl();
    return low | (static_cast<std::uint64_t>(rl()) << 32);
  }
  double rd() { return std::bit_cast<double>(rll()); }

  std::uint16_t bs() {
    switch (bb()) {
      case 0: return rs();
      case 1: return rc();
      case 2: return 0;
      default: return 256;
    }
  }
  std::uint32_t bl() {
    switch (bb()) {
      case 0: return rl();
      case 1: return rc();
      default: return 0;
    }
  }
  // Three bits of byte count, then that many bytes, least significant first.
  std::uint64_t bll() {
    const unsigned count = (b() << 2) | bb();
    std::uint64_t value = 0;
    for (unsigned i = 0; i < count; ++i) value |= static_cast<std::uint64_t>(rc()) << (8 * i);
    return value;
  }
  double bd() {
    switch (bb()) {
      case 0: return rd();
      case 1: return 1.0;
      default: return 0.0;
    }
  }
  // A double stored as a patch of `fallback`.
  double dd(double fallback) {
    std::uint64_t bits = std::bit_cast<std::uint64_t>(fallback);
    switch (bb()) {
      case 0: return fallback;
      case 1: {
        bits &= ~std::uint64_t{0xFFFFFFFF};
        bits |= rl();
        return std::bit_cast<double>(bits);
      }
      case 2: {
        const std::uint64_t b5 = rc();
        const std::uint64_t b6 = rc();
        bits &= ~(std::uint64_t{0xFFFF} << 32);
        bits |= (b5 << 32) | (b6 << 40);
        bits &= ~std::uint64_t{0xFFFFFFFF};
        bits |= rl();
        return std::bit_cast<double>(bits);
      }
      default: return rd();
    }
  }
  // Extrusion (R2000 on): one bit for the default (0, 0, 1), else three doubles.
  void skip_be() {
    if (b() == 0) {
      bd();
      bd();
      bd();
    }
  }
  // Thickness (R2000 on): one bit for 0.0, else a double.
  void skip_bt() {
    if (b() == 0) bd();
  }
  void skip_3bd() {
    bd();
    bd();
    bd();
  }

  // Modular char: 7 bits a byte, least significant group first, while the high bit is set.
  std::uint64_t umc() {
    std::uint64_t value = 0;
    for (unsigned shift = 0; shift < 64; shift += 7) {
      const std::uint8_t byte = rc();
      value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0 || overrun_) return value;
    }
    overrun_ = true;
    return 0;
  }
  // Signed modular char: as umc, and bit 0x40 of the last byte is the sign.
  std::int64_t mc() {
    std::uint64_t value = 0;
    for (unsigned shift = 0; shift < 63; shift += 7) {
      const std::uint8_t byte = rc();
      if ((byte & 0x80) == 0 || overrun_) {
        value |= static_cast<std::uint64_t>(byte & 0x3F) << shift;
        value &= 0x3FFFFFFFFFFFFFFFull;  // keeps the negation below in range
        const auto magnitude = static_cast<std::int64_t>(value);
        return (byte & 0x40) ? -magnitude : magnitude;
      }
      value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    }
    overrun_ = true;
    return 0;
  }
  // Modular short: 15 bits a little-endian word, while the word's high bit is set.
  std::uint64_t ms() {
    std::uint64_t value = 0;
    for (unsigned shift = 0; shift < 60; shift += 15) {
      const std::uint16_t word = rs();
      value |= static_cast<std::uint64_t>(word & 0x7FFF) << shift;
      if ((word & 0x8000) == 0 || overrun_) return value;
    }
    overrun_ = true;
    return 0;
  }

  HandleRef h() {
    HandleRef ref;
    const std::uint8_t head = rc();
    ref.code = head >> 4;
    const unsigned count = head & 0x0F;
    if (count > 8) {
      overrun_ = true;
      return ref;
    }
    for (unsigned i = 0; i < count; ++i) ref.value = (ref.value << 8) | rc();
    return ref;
  }
  // A handle reference resolved against the handle of the object that holds it.
  std::uint64_t handle(std::uint64_t own) {
    const HandleRef ref = h();
    switch (ref.code) {
      case 0x6: return own + 1;
      case 0x8: return own - 1;
      case 0xA: return own + ref.value;
      case 0xC: return own - ref.value;
      default: return ref.value;
    }
  }

  // An 8-bit text: BS length, then the bytes.
  void text8(std::string& out) {
    out.clear();
    const std::size_t length = bs();
    if (length * 8 > remaining()) {
      overrun_ = true;
      pos_ = end_;
      return;
    }
    out.resize(length);
    if ((pos_ & 7) == 0) {
      std::memcpy(out.data(), data_ + (pos_ >> 3), length);
      pos_ += length * 8;
    } else {
      for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<char>(rc());
    }
    // Texts usually carry their terminating zero.
    while (!out.empty() && out.back() == '\0') out.pop_back();
  }
  // A UTF-16 text (R2007 on): BS length in code units, then the units; kept as UTF-16LE bytes.
  void text16(std::string& out) {
    out.clear();
    const std::size_t length = bs();
    if (length * 16 > remaining()) {
      overrun_ = true;
      pos_ = end_;
      return;
    }
    out.resize(length * 2);
    for (std::size_t i = 0; i < length * 2; ++i) out[i] = static_cast<char>(rc());
  }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool overrun_ = false;
};

// Little-endian integers at a byte position.
using orv::little_endian::le32;
using orv::little_endian::le64;

// The CRC-16 that DWG files use for their sections and objects.
std::uint16_t dwg_crc16(std::uint16_t seed, const std::uint8_t* data, std::size_t size);

}  // namespace drawscan::detail
