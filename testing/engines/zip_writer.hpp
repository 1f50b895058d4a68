/*
 * Builds a whole archive in memory in one pass. Each item's local header, name and raw data go to
 * the output while its central directory record goes to a second buffer, which is appended at the
 * end and followed by the end record. Offsets are the output's size at that moment, so nothing may
 * be put in front later. Names and data are copied unchecked, and lengths are cut to their 16-bit
 * or 32-bit fields.
 */
#pragma once
// A small ZIP writer for tests: stored entries with any name bytes (the hostile names real tools
// refuse to write) and optional Unix modes.

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace orv::testing {

struct ZipItem {
  std::string name;
  std::string data;
  std::uint32_t unix_mode = 0;  // 0: made on a non-Unix host
};

inline std::string stored_zip(const std::vector<ZipItem>& items) {
  std::string out, cd;
  // Writes the low byte first, as ZIP requires: 0x0800 becomes 00 08.
  auto u16 = [](std::string& s, std::uint32_t v) {
    s.push_back(static_cast<char>(v & 0xff));
    s.push_back(static_cast<char>((v >> 8) & 0xff));
  };
  auto u32 = [&](std::string& s, std::uint32_t v) {
    u16(s, v & 0xffff);
    u16(s, v >> 16);
  };
  for (const auto& item : items) {
    const auto offset = static_cast<std::uint32_t>(out.size());
    const auto crc = static_cast<std::uint32_t>(
        ::crc32(0, reinterpret_cast<const Bytef*>(item.data.data()), static_cast<uInt>(item.data.size())));
    const auto size = static_cast<std::uint32_t>(item.data.size());
    u32(out, 0x04034b50);
    u16(out, 20);
    u16(out, 0x800);
    u16(out, 0);
    u32(out, 0);
    u32(out, crc);
    u32(out, size);
    u32(out, size);
    u16(out, static_cast<std::uint32_t>(item.name.size()));
    u16(out, 0);
    out += item.name;
    out += item.data;
    u32(cd, 0x02014b50);
    // The high byte names the host system, 3 for Unix, which tells readers to look for a mode in
    // the upper half of the external attributes.
    u16(cd, item.unix_mode != 0 ? (3u << 8) | 20 : 20);
    u16(cd, 20);
    u16(cd, 0x800);
    u16(cd, 0);
    u32(cd, 0);
    u32(cd, crc);
    u32(cd, size);
    u32(cd, size);
    u16(cd, static_cast<std::uint32_t>(item.name.size()));
    u16(cd, 0);
    u16(cd, 0);
    u16(cd, 0);
    u16(cd, 0);
    u32(cd, item.unix_mode << 16);
    u32(cd, offset);
    cd += item.name;
  }
  const auto cd_offset = static_cast<std::uint32_t>(out.size());
  out += cd;
  u32(out, 0x06054b50);
  u16(out, 0);
  u16(out, 0);
  u16(out, static_cast<std::uint32_t>(items.size()));
  u16(out, static_cast<std::uint32_t>(items.size()));
  u32(out, static_cast<std::uint32_t>(cd.size()));
  u32(out, cd_offset);
  u16(out, 0);
  return out;
}

}  // namespace orv::testing
