#include "dwg_r2007.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "dwg_bits.hpp"

namespace drawscan::detail {

namespace {

std::string at_byte(std::uint64_t offset) { return " at byte " + std::to_string(offset); }


// --- Reed-Solomon check ------------------------------------------------------------------------
// Pages are stored as interleaved (255, k) codewords, the data bytes first. We do not repair
// damage; a codeword whose syndromes are not all zero makes the page unreadable.

struct GaloisField {
  std::array<std::uint8_t, 512> exp{};
  std::array<std::uint8_t, 256> log{};
};

constexpr GaloisField make_field(unsigned polynomial) {
  GaloisField field;
  unsigned x = 1;
  for (unsigned i = 0; i < 255; ++i) {
    field.exp[i] = static_cast<std::uint8_t>(x);
    field.log[x] = static_cast<std::uint8_t>(i);
    x <<= 1;
    if (x & 0x100) x ^= polynomial;
  }
  for (unsigned i = 255; i < 512; ++i) field.exp[i] = field.exp[i - 255];
  return field;
}

// System pages (and the file header) carry 16 parity bytes a codeword, data pages 4, each
// over its own field.
constexpr GaloisField kSystemField = make_field(0x169);
constexpr GaloisField kDataField = make_field(0x11D);

// True when codeword `block` of `blocks` interleaved ones has zero syndromes at a^1 .. a^parity.
bool codeword_intact(const std::uint8_t* raw, std::size_t blocks, std::size_t block, const GaloisField& field,
                     unsigned parity) {
  for (unsigned root = 1; root <= parity; ++root) {
    unsigned syndrome = 0;
    unsigned power = 0;  // root * j modulo 255
    for (std::size_t j = 0; j < 255; ++j) {
      const std::uint8_t value = raw[block + j * blocks];
      if (value != 0) syndrome ^= field.exp[field.log[value] + power];
      power += root;
      if (power >= 255) power -= 255;
    }
    if (syndrome != 0) return false;
  }
  return true;
}

// Checks and de-interleaves `blocks` codewords of `raw` into their data bytes.
orv::Result<std::vector<std::uint8_t>> decode_codewords(const std::vector<std::uint8_t>& raw, std::size_t blocks,
                                                        const GaloisField& field, unsigned parity,
                                                        std::uint64_t position, std::string_view what) {
  const std::size_t data_bytes = 255 - parity;
  if (blocks * 255 > raw.size()) return orv::fail(std::string(what) + " is cut short" + at_byte(position));
  for (std::size_t block = 0; block < blocks; ++block) {
    if (!codeword_intact(raw.data(), blocks, block, field, parity)) {
      return orv::fail(std::string(what) + " fails its Reed-Solomon check" + at_byte(position));
    }
  }
  std::vector<std::uint8_t> data(blocks * data_bytes);
  for (std::size_t block = 0; block < blocks; ++block) {
    for (std::size_t j = 0; j < data_bytes; ++j) data[block * data_bytes + j] = raw[block + j * blocks];
  }
  return data;
}

orv::Result<std::vector<std::uint8_t>> read_at(const DwgInput& input, std::uint64_t offset, std::uint64_t count,
                                               std::string_view what) {
  if (offset > input.size() || count > input.size() - offset) {
    return orv::fail(std::string(what) + " lies outside the file" + at_byte(offset));
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count));
  if (!input.read(offset, bytes.data(), bytes.size())) return orv::fail(std::string(what) + " cannot be read" + at_byte(offset));
  return bytes;
}

// A system page: `compressed` bytes, repeated `copies` times, coded in 239-byte blocks.
orv::Result<std::vector<std::uint8_t>> read_system_page(const DwgInput& input, std::uint64_t offset,
                                                        std::uint64_t compressed, std::uint64_t size,
                                                        std::uint64_t copies, std::string_view what) {
  if (compressed > (std::uint64_t{64} << 20) || size > (std::uint64_t{64} << 20) || copies == 0 || copies > 64) {
    return orv::fail(std::string(what) + " has unusable sizes" + at_byte(offset));
  }
  const std::uint64_t coded = ((compressed + 7) & ~std::uint64_t{7}) * copies;
  const std::uint64_t blocks = (coded + 238) / 239;
  const std::uint64_t page_size = (blocks * 255 + 7) & ~std::uint64_t{7};
  auto raw = read_at(input, offset, page_size, what);
  if (!raw) return orv::fail(raw.error());
  auto data = decode_codewords(*raw, static_cast<std::size_t>(blocks), kSystemField, 16, offset, what);
  if (!data) return orv::fail(data.error());
  std::vector<std::uint8_t> out(static_cast<std::size_t>(size));
  if (compressed < size) {
    auto done = decompress_r2007(data->data(), static_cast<std::size_t>(compressed), out.data(), out.size());
    if (!done) return orv::fail(std::string(what) + ": " + done.error() + at_byte(offset));
  } else {
    if (size > data->size()) return orv::fail(std::string(what) + " is cut short" + at_byte(offset));
    std::memcpy(out.data(), data->data(), out.size());
  }
  return out;
}

struct Page {
  std::int64_t id = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

struct SectionPage {
  std::uint64_t offset = 0;  // in the section
  std::int64_t id = 0;
  std::uint64_t size = 0;  // decompressed
  std::uint64_t compressed = 0;
};

struct Section {
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t encrypted = 0;
  std::uint64_t encoding = 0;
  std::vector<SectionPage> pages;
};

orv::Result<std::vector<std::uint8_t>> load_section(const DwgInput& input, const std::vector<Page>& pages,
                                                    const Section& section) {
  if (section.size > max_section_size(input.size())) return orv::fail("section " + section.name + " is too large");
  std::vector<std::uint8_t> data(static_cast<std::size_t>(section.size));
  for (const SectionPage& part : section.pages) {
    const auto page = std::find_if(pages.begin(), pages.end(), [&](const Page& p) { return p.id == part.id; });
    if (page == pages.end()) {
      return orv::fail("section " + section.name + " names page " + std::to_string(part.id) +
                       ", which the page map does not hold");
    }
    if (part.offset > data.size() || part.size > data.size() - part.offset || part.compressed > part.size) {
      return orv::fail("a page of section " + section.name + " lies outside the section" + at_byte(page->offset));
    }
    auto raw = read_at(input, page->offset, page->size, "a page of section " + section.name);
    if (!raw) return orv::fail(raw.error());
    std::vector<std::uint8_t> plain;
    if (section.encoding == 4) {
      const std::uint64_t blocks = (((part.compressed + 7) & ~std::uint64_t{7}) + 250) / 251;
      auto decoded = decode_codewords(*raw, static_cast<std::size_t>(blocks), kDataField, 4, page->offset,
                                      "a page of section " + section.name);
      if (!decoded) return orv::fail(decoded.error());
      plain = std::move(*decoded);
    } else {
      plain = std::move(*raw);
    }
    std::uint8_t* target = data.data() + part.offset;
    if (part.compressed < part.size) {
      if (part.compressed > plain.size()) return orv::fail("a page of section " + section.name + " is cut short" + at_byte(page->offset));
      auto done = decompress_r2007(plain.data(), static_cast<std::size_t>(part.compressed), target,
                                   static_cast<std::size_t>(part.size));
      if (!done) return orv::fail("section " + section.name + ": " + done.error() + at_byte(page->offset));
    } else {
      if (part.size > plain.size()) return orv::fail("a page of section " + section.name + " is cut short" + at_byte(page->offset));
      std::memcpy(target, plain.data(), static_cast<std::size_t>(part.size));
    }
  }
  return data;
}

// Literal bytes are stored in runs of 32 whose 8-byte groups come last first; a shorter tail
// follows a fixed order per length. Each step copies `count` bytes from `from` in the run,
// reversed for counts 2 and 3, as two swapped halves for 16.
struct LiteralStep {
  std::uint8_t count;
  std::uint8_t from;
};
constexpr std::array<std::array<LiteralStep, 5>, 32> kLiteralTail = {{
    {{}},
    {{{1, 0}}},
    {{{2, 0}}},
    {{{3, 0}}},
    {{{4, 0}}},
    {{{1, 4}, {4, 0}}},
    {{{1, 5}, {4, 1}, {1, 0}}},
    {{{2, 5}, {4, 1}, {1, 0}}},
    {{{8, 0}}},
    {{{1, 8}, {8, 0}}},
    {{{1, 9}, {8, 1}, {1, 0}}},
    {{{2, 9}, {8, 1}, {1, 0}}},
    {{{4, 8}, {8, 0}}},
    {{{1, 12}, {4, 8}, {8, 0}}},
    {{{1, 13}, {4, 9}, {8, 1}, {1, 0}}},
    {{{2, 13}, {4, 9}, {8, 1}, {1, 0}}},
    {{{16, 0}}},
    {{{8, 9}, {1, 8}, {8, 0}}},
    {{{1, 17}, {16, 1}, {1, 0}}},
    {{{3, 16}, {16, 0}}},
    {{{4, 16}, {16, 0}}},
    {{{1, 20}, {4, 16}, {16, 0}}},
    {{{2, 20}, {4, 16}, {16, 0}}},
    {{{3, 20}, {4, 16}, {16, 0}}},
    {{{8, 16}, {16, 0}}},
    {{{8, 17}, {1, 16}, {16, 0}}},
    {{{1, 25}, {8, 17}, {1, 16}, {16, 0}}},
    {{{2, 25}, {8, 17}, {1, 16}, {16, 0}}},
    {{{4, 24}, {8, 16}, {16, 0}}},
    {{{1, 28}, {4, 24}, {8, 16}, {16, 0}}},
    {{{2, 28}, {4, 24}, {8, 16}, {16, 0}}},
    {{{1, 30}, {4, 26}, {8, 18}, {16, 2}, {2, 0}}},
}};

void copy_literal(const std::uint8_t* src, std::size_t length, std::uint8_t* dst) {
  while (length >= 32) {
    for (int group = 3; group >= 0; --group) {
      std::memcpy(dst, src + group * 8, 8);
      dst += 8;
    }
    src += 32;
    length -= 32;
  }
  for (const LiteralStep& step : kLiteralTail[length]) {
    const std::uint8_t* from = src + step.from;
    switch (step.count) {
      case 0:
        return;
      case 2:
      case 3:
        for (int i = step.count - 1; i >= 0; --i) *dst++ = from[i];
        break;
      case 16:
        std::memcpy(dst, from + 8, 8);
        std::memcpy(dst + 8, from, 8);
        dst += 16;
        break;
      default:
        std::memcpy(dst, from, step.count);
        dst += step.count;
        break;
    }
  }
}

}  // namespace

orv::Result<std::size_t> decompress_r2007(const std::uint8_t* src, std::size_t src_size, std::uint8_t* dst,
                                          std::size_t dst_size) {
  std::size_t ip = 0;
  std::size_t op = 0;
  bool short_input = false;
  auto next = [&]() -> std::uint8_t {
    if (ip >= src_size) {
      short_input = true;
      return 0;
    }
    return src[ip++];
  };
  auto literal_length = [&](std::uint8_t opcode) -> std::size_t {
    std::size_t length = opcode + 8u;
    if (length == 0x17) {
      const std::size_t first = next();
      length += first;
      if (first == 0xFF) {
        for (;;) {
          const std::size_t low = next();
          const std::size_t word = low | (static_cast<std::size_t>(next()) << 8);
          length += word;
          if (word != 0xFFFF || short_input) break;
        }
      }
    }
    return length;
  };
  // Decodes a back-reference: its distance and length; `opcode` becomes the byte that says
  // what follows.
  auto reference = [&](std::uint8_t& opcode, std::size_t& distance, std::size_t& length) {
    switch (opcode >> 4) {
      case 0: {
        length = (opcode & 0x0F) + 0x13u;
        distance = next();
        opcode = next();
        length += (opcode >> 3) & 0x10;
        distance += ((opcode & 0x78u) << 5) + 1;
        break;
      }
      case 1: {
        length = (opcode & 0x0F) + 3u;
        distance = next();
        opcode = next();
        distance += ((opcode & 0xF8u) << 5) + 1;
        break;
      }
      case 2: {
        distance = next();
        distance |= static_cast<std::size_t>(next()) << 8;
        length = opcode & 7u;
        if ((opcode & 8) == 0) {
          opcode = next();
          length += opcode & 0xF8u;
        } else {
          ++distance;
          length += static_cast<std::size_t>(next()) << 3;
          opcode = next();
          length += ((opcode & 0xF8u) << 8) + 0x100;
        }
        break;
      }
      default: {
        length = opcode >> 4;
        distance = opcode & 0x0Fu;
        opcode = next();
        distance += ((opcode & 0xF8u) << 1) + 1;
        break;
      }
    }
  };

  std::uint8_t opcode = next();
  std::size_t length = 0;
  if ((opcode & 0xF0) == 0x20) {
    next();
    next();
    length = next() & 7u;
    if (length == 0) return orv::fail("compressed data starts with an empty run");
  }
  while (ip < src_size) {
    if (length == 0) length = literal_length(opcode);
    if (short_input || length > src_size - ip || length > dst_size - op) {
      return orv::fail("compressed data overruns its page");
    }
    copy_literal(src + ip, length, dst + op);
    ip += length;
    op += length;
    length = 0;
    if (ip >= src_size) break;
    opcode = next();
    std::size_t distance = 0;
    reference(opcode, distance, length);
    for (;;) {
      if (short_input) return orv::fail("compressed data ends early");
      if (distance > op || length > dst_size - op) return orv::fail("compressed data refers outside its page");
      for (std::size_t i = 0; i < length; ++i) dst[op + i] = dst[op + i - distance];
      op += length;
      length = opcode & 7u;
      if (length != 0 || ip >= src_size) break;
      opcode = next();
      if ((opcode >> 4) == 0) break;
      if ((opcode >> 4) == 0x0F) opcode &= 0x0F;
      reference(opcode, distance, length);
    }
  }
  return op;
}

orv::Result<void> open_r2007(const DwgInput& input, DwgContainer& out) {
  // The file header: three interleaved codewords at 0x80, holding a compressed block.
  auto raw = read_at(input, 0x80, 0x3D8, "the file header");
  if (!raw) return orv::fail(raw.error());
  auto coded = decode_codewords(*raw, 3, kSystemField, 16, 0x80, "the file header");
  if (!coded) return orv::fail(coded.error());
  const std::vector<std::uint8_t>& block = *coded;
  const auto compressed = static_cast<std::int32_t>(le32(block.data() + 24));
  std::array<std::uint8_t, 0x110> header{};
  if (compressed > 0) {
    if (static_cast<std::size_t>(compressed) > block.size() - 32) return orv::fail("the file header is inconsistent at byte 128");
    auto done = decompress_r2007(block.data() + 32, static_cast<std::size_t>(compressed), header.data(), header.size());
    if (!done) return orv::fail("the file header: " + done.error() + " at byte 128");
  } else {
    std::memcpy(header.data(), block.data() + 32, header.size());
  }
  auto field = [&](std::size_t index) { return le64(header.data() + index * 8); };
  const std::uint64_t file_size = field(1);
  if (file_size > input.size()) {
    return orv::fail("the file is cut short: its header gives " + std::to_string(file_size) + " bytes, it has " +
                     std::to_string(input.size()) + " (at byte " + std::to_string(input.size()) + ")");
  }
  const std::uint64_t page_map_offset = field(7) + 0x480;
  auto page_map = read_system_page(input, page_map_offset, field(10), field(11), field(3), "the page map");
  if (!page_map) return orv::fail(page_map.error());
  std::vector<Page> pages;
  std::uint64_t offset = 0x480;
  for (std::size_t pos = 0; pos + 16 <= page_map->size(); pos += 16) {
    Page page;
    page.size = le64(page_map->data() + pos);
    page.id = static_cast<std::int64_t>(le64(page_map->data() + pos + 8));
    page.offset = offset;
    if (page.size > input.size()) return orv::fail("the page map is inconsistent" + at_byte(page_map_offset));
    offset += page.size;
    pages.push_back(page);
  }

  const auto map_id = static_cast<std::int64_t>(field(24));
  const auto map_page = std::find_if(pages.begin(), pages.end(), [&](const Page& p) { return p.id == map_id; });
  if (map_page == pages.end()) return orv::fail("the page map does not hold the section map" + at_byte(page_map_offset));
  auto section_map = read_system_page(input, map_page->offset, field(22), field(25), field(27), "the section map");
  if (!section_map) return orv::fail(section_map.error());

  std::vector<Section> sections;
  const std::vector<std::uint8_t>& map = *section_map;
  for (std::size_t pos = 0; pos + 64 <= map.size();) {
    Section section;
    section.size = le64(map.data() + pos);
    section.encrypted = le64(map.data() + pos + 16);
    section.encoding = le64(map.data() + pos + 48);
    const std::uint64_t page_count = le64(map.data() + pos + 56);
    pos += 64;
    if (pos >= map.size()) break;
    // The name: UTF-16 up to a zero unit; section names are ASCII.
    while (pos + 2 <= map.size() && (map[pos] != 0 || map[pos + 1] != 0)) {
      section.name.push_back(static_cast<char>(map[pos]));
      pos += 2;
    }
    pos += 2;
    if (pos > map.size() || page_count > (map.size() - pos) / 56) {
      return orv::fail("the section map is cut short" + at_byte(map_page->offset));
    }
    for (std::uint64_t i = 0; i < page_count; ++i) {
      SectionPage part;
      part.offset = le64(map.data() + pos);
      part.id = static_cast<std::int64_t>(le64(map.data() + pos + 16));
      part.size = le64(map.data() + pos + 24);
      part.compressed = le64(map.data() + pos + 32);
      section.pages.push_back(part);
      pos += 56;
    }
    sections.push_back(std::move(section));
  }
  auto find = [&](std::string_view name) -> const Section* {
    for (const auto& section : sections) {
      if (section.name == name) return &section;
    }
    return nullptr;
  };
  const Section* classes = find("AcDb:Classes");
  const Section* handles = find("AcDb:Handles");
  const Section* objects = find("AcDb:AcDbObjects");
  if (classes == nullptr || handles == nullptr || objects == nullptr) {
    return orv::fail("the section map lacks the classes, the object map or the objects" + at_byte(map_page->offset));
  }
  for (const Section* section : {classes, handles, objects}) {
    if (section->encrypted == 1) return orv::fail("section " + section->name + " is encrypted (a password-protected drawing)");
  }
  auto class_data = load_section(input, pages, *classes);
  if (!class_data) return orv::fail(class_data.error());
  out.classes = std::move(*class_data);
  auto handle_data = load_section(input, pages, *handles);
  if (!handle_data) return orv::fail(handle_data.error());
  out.handles = std::move(*handle_data);
  auto object_data = load_section(input, pages, *objects);
  if (!object_data) return orv::fail(object_data.error());
  out.objects = std::move(*object_data);
  return {};
}

}  // namespace drawscan::detail
