#include "dwg_container.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "dwg_bits.hpp"
#include "dwg_r2007.hpp"

namespace drawscan::detail {

namespace {

class FileInput final : public DwgInput {
 public:
  // Owns `fd`.
  explicit FileInput(int fd) : fd_(fd) {
    const off_t end = ::lseek(fd_, 0, SEEK_END);
    size_ = end > 0 ? static_cast<std::uint64_t>(end) : 0;
  }
  ~FileInput() override {
    if (fd_ >= 0) ::close(fd_);
  }
  FileInput(const FileInput&) = delete;
  FileInput& operator=(const FileInput&) = delete;
  std::uint64_t size() const override { return size_; }
  bool read(std::uint64_t offset, void* out, std::size_t count) const override {
    if (fd_ < 0 || offset > size_ || count > size_ - offset) return false;
    auto* target = static_cast<char*>(out);
    while (count > 0) {
      const ssize_t got = ::pread(fd_, target, count, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      target += got;
      offset += static_cast<std::uint64_t>(got);
      count -= static_cast<std::size_t>(got);
    }
    return true;
  }

 private:
  int fd_;
  std::uint64_t size_ = 0;
};

class MemoryInput final : public DwgInput {
 public:
  explicit MemoryInput(std::string_view bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  bool read(std::uint64_t offset, void* out, std::size_t count) const override {
    if (offset > bytes_.size() || count > bytes_.size() - offset) return false;
    if (count > 0) std::memcpy(out, bytes_.data() + offset, count);
    return true;
  }

 private:
  std::string_view bytes_;
};

std::string at_byte(std::uint64_t offset) { return " at byte " + std::to_string(offset); }

}  // namespace

std::uint64_t max_section_size(std::uint64_t file_size) {
  // Generous for real drawings (which compress a few times over), small enough that a forged
  // size cannot exhaust memory.
  constexpr std::uint64_t kFloor = std::uint64_t{16} << 20;
  constexpr std::uint64_t kCeiling = std::uint64_t{1} << 30;
  return std::min(kCeiling, std::max(kFloor, file_size * 256));
}

namespace {

orv::Result<std::vector<std::uint8_t>> read_bytes(const DwgInput& input, std::uint64_t offset, std::uint64_t count,
                                                  std::string_view what) {
  if (offset > input.size() || count > input.size() - offset) {
    return orv::fail(std::string(what) + " lies outside the file" + at_byte(offset));
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count));
  if (!input.read(offset, bytes.data(), bytes.size())) {
    return orv::fail(std::string(what) + " cannot be read" + at_byte(offset));
  }
  return bytes;
}

// R13 to R2000: the section locators follow the fixed header.
orv::Result<void> open_r13(const DwgInput& input, DwgContainer& out) {
  auto head = read_bytes(input, 0, 0x19, "the file header");
  if (!head) return orv::fail(head.error());
  const std::uint32_t count = le32(head->data() + 0x15);
  if (count < 3 || count > 16) {
    return orv::fail("the file header lists " + std::to_string(count) + " sections" + at_byte(0x15));
  }
  auto records = read_bytes(input, 0x19, std::uint64_t{count} * 9 + 2, "the section locators");
  if (!records) return orv::fail(records.error());
  std::vector<std::uint8_t> covered(*head);
  covered.insert(covered.end(), records->begin(), records->end() - 2);
  const std::uint16_t stored = static_cast<std::uint16_t>((*records)[count * 9] | ((*records)[count * 9 + 1] << 8));
  if (dwg_crc16(0xC0C1, covered.data(), covered.size()) != stored) {
    return orv::fail("the section locators' CRC does not match" + at_byte(0x19 + count * 9));
  }
  struct Locator {
    std::uint32_t address = 0;
    std::uint32_t size = 0;
  };
  std::array<Locator, 3> located{};
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* record = records->data() + i * 9;
    const std::uint8_t number = record[0];
    const Locator locator{le32(record + 1), le32(record + 5)};
    // A cut file shows here first: every section must lie inside it.
    if (std::uint64_t{locator.address} + locator.size > input.size()) {
      return orv::fail("section " + std::to_string(number) + " runs past the end of the file" + at_byte(0x19 + i * 9));
    }
    if (number < located.size()) located[number] = locator;
  }
  // Classes: sentinel, RL size, data, CRC.
  const Locator classes = located[1];
  if (classes.size < 16 + 4 + 2) return orv::fail("the class section is too small" + at_byte(0x19 + 9));
  auto class_bytes = read_bytes(input, classes.address, classes.size, "the class section");
  if (!class_bytes) return orv::fail(class_bytes.error());
  out.classes = std::move(*class_bytes);
  const Locator handles = located[2];
  auto handle_bytes = read_bytes(input, handles.address, handles.size, "the object map");
  if (!handle_bytes) return orv::fail(handle_bytes.error());
  out.handles = std::move(*handle_bytes);
  out.objects_in_file = true;
  return {};
}

// --- The 2004 family -------------------------------------------------------------------------

struct PageAddress {
  std::int32_t number = 0;
  std::uint64_t address = 0;
  std::uint64_t size = 0;
};

struct SectionPage {
  std::uint32_t number = 0;
  std::uint32_t data_size = 0;
  std::uint64_t start = 0;
};

struct SectionDescription {
  std::string name;
  std::uint64_t size = 0;
  std::uint32_t max_page_size = 0;
  std::uint32_t compressed = 0;
  std::uint32_t encrypted = 0;
  std::vector<SectionPage> pages;
};

// The 2004 family's page checksum: two running sums modulo 65521, in chunks.
std::uint32_t page_checksum(std::uint32_t seed, const std::uint8_t* data, std::size_t size) {
  std::uint32_t sum1 = seed & 0xFFFF;
  std::uint32_t sum2 = seed >> 16;
  while (size > 0) {
    const std::size_t chunk = std::min<std::size_t>(0x15B0, size);
    size -= chunk;
    for (std::size_t i = 0; i < chunk; ++i) {
      sum1 += *data++;
      sum2 += sum1;
    }
    sum1 %= 0xFFF1;
    sum2 %= 0xFFF1;
  }
  return (sum2 << 16) | (sum1 & 0xFFFF);
}

void put_le32(std::uint8_t* p, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// A system page (page map, section map): a 20-byte header, then LZ77 data.
orv::Result<std::vector<std::uint8_t>> read_system_page(const DwgInput& input, std::uint64_t address,
                                                        std::uint32_t expected_type, std::string_view what) {
  auto header = read_bytes(input, address, 20, what);
  if (!header) return orv::fail(header.error());
  const std::uint32_t type = le32(header->data());
  const std::uint32_t decompressed_size = le32(header->data() + 4);
  const std::uint32_t compressed_size = le32(header->data() + 8);
  const std::uint32_t compression = le32(header->data() + 12);
  if (type != expected_type) return orv::fail(std::string(what) + " has a wrong page type" + at_byte(address));
  if (decompressed_size > (std::uint64_t{64} << 20)) {
    return orv::fail(std::string(what) + " is too large" + at_byte(address + 4));
  }
  auto data = read_bytes(input, address + 20, compressed_size, what);
  if (!data) return orv::fail(data.error());
  std::array<std::uint8_t, 20> blank{};
  std::memcpy(blank.data(), header->data(), 16);
  if (page_checksum(page_checksum(0, blank.data(), blank.size()), data->data(), data->size()) != le32(header->data() + 16)) {
    return orv::fail(std::string(what) + "'s checksum does not match" + at_byte(address + 16));
  }
  if (compression != 2) {
    if (compressed_size != decompressed_size) return orv::fail(std::string(what) + " has inconsistent sizes" + at_byte(address));
    return data;
  }
  std::vector<std::uint8_t> plain(decompressed_size);
  auto done = decompress_r2004(data->data(), data->size(), plain.data(), plain.size());
  if (!done) return orv::fail(std::string(what) + ": " + done.error() + at_byte(address + 20));
  plain.resize(*done);
  return plain;
}

orv::Result<std::vector<std::uint8_t>> load_r2004_section(const DwgInput& input,
                                                          const std::vector<PageAddress>& page_map,
                                                          const SectionDescription& section) {
  const std::uint64_t limit = max_section_size(input.size());
  if (section.size > limit) return orv::fail("section " + section.name + " is too large");
  if (section.max_page_size == 0 || section.max_page_size > 0x100000) {
    return orv::fail("section " + section.name + " has an unusable page size");
  }
  // Each page decompresses to at most the section's page size; the last one may fill its
  // page past the section's end, so the buffer covers that and is cut back at the end.
  std::uint64_t needed = section.size;
  for (const SectionPage& page : section.pages) {
    if (page.start > section.size) return orv::fail("a page of section " + section.name + " starts past its end");
    needed = std::max<std::uint64_t>(needed, page.start + section.max_page_size);
  }
  if (needed > limit) return orv::fail("section " + section.name + " is too large");
  std::vector<std::uint8_t> data(static_cast<std::size_t>(needed));
  for (const SectionPage& page : section.pages) {
    const auto found = std::find_if(page_map.begin(), page_map.end(),
                                    [&](const PageAddress& p) { return p.number == static_cast<std::int32_t>(page.number); });
    if (found == page_map.end()) {
      return orv::fail("section " + section.name + " names page " + std::to_string(page.number) +
                       ", which the page map does not hold");
    }
    auto header = read_bytes(input, found->address, 32, "a section page header");
    if (!header) return orv::fail(header.error());
    const std::uint32_t mask = 0x4164536Bu ^ static_cast<std::uint32_t>(found->address);
    std::array<std::uint32_t, 8> fields{};
    for (std::size_t i = 0; i < fields.size(); ++i) fields[i] = le32(header->data() + i * 4) ^ mask;
    if (fields[0] != 0x4163043Bu) return orv::fail("a page of section " + section.name + " has a wrong page type" + at_byte(found->address));
    const std::uint32_t data_size = fields[2];
    if (data_size > found->size) {
      return orv::fail("a page of section " + section.name + " is larger than its place in the file" + at_byte(found->address));
    }
    auto bytes = read_bytes(input, found->address + 32, data_size, "a section page");
    if (!bytes) return orv::fail(bytes.error());
    const std::uint32_t data_checksum = page_checksum(0, bytes->data(), bytes->size());
    std::array<std::uint8_t, 32> plain_header{};
    for (std::size_t i = 0; i < fields.size(); ++i) put_le32(plain_header.data() + i * 4, i == 6 ? 0 : fields[i]);
    if (data_checksum != fields[7] || page_checksum(data_checksum, plain_header.data(), plain_header.size()) != fields[6]) {
      return orv::fail("a page of section " + section.name + " fails its checksum" + at_byte(found->address));
    }
    std::uint8_t* target = data.data() + page.start;
    if (section.compressed == 2) {
      auto done = decompress_r2004(bytes->data(), bytes->size(), target, section.max_page_size);
      if (!done) return orv::fail("section " + section.name + ": " + done.error() + at_byte(found->address + 32));
    } else {
      std::memcpy(target, bytes->data(), std::min<std::size_t>(bytes->size(), section.max_page_size));
    }
  }
  data.resize(static_cast<std::size_t>(section.size));
  return data;
}

orv::Result<void> open_r2004(const DwgInput& input, DwgContainer& out) {
  auto encrypted = read_bytes(input, 0x80, 0x6C, "the encrypted file header");
  if (!encrypted) return orv::fail(encrypted.error());
  std::vector<std::uint8_t> header(*encrypted);
  std::uint32_t seed = 1;
  for (auto& byte : header) {
    seed = seed * 0x343FDu + 0x269EC3u;
    byte ^= static_cast<std::uint8_t>(seed >> 16);
  }
  if (std::memcmp(header.data(), "AcFssFcAJMB", 11) != 0) {
    return orv::fail("the encrypted file header does not decrypt" + at_byte(0x80));
  }
  // The file ends with a copy of this header; a cut file lacks it.
  const std::uint64_t second_header = le64(header.data() + 0x34);
  if (second_header > input.size() || input.size() - second_header < 0x6C) {
    return orv::fail("the file is cut short: its closing header copy at byte " + std::to_string(second_header) +
                     " is missing (the file has " + std::to_string(input.size()) + " bytes)");
  }
  const std::uint32_t section_map_id = le32(header.data() + 0x5C);
  const std::uint64_t page_map_address = le64(header.data() + 0x54) + 0x100;

  auto page_map_data = read_system_page(input, page_map_address, 0x41630E3Bu, "the page map");
  if (!page_map_data) return orv::fail(page_map_data.error());
  std::vector<PageAddress> page_map;
  std::uint64_t running = 0x100;
  for (std::size_t pos = 0; pos + 8 <= page_map_data->size();) {
    PageAddress page;
    page.number = static_cast<std::int32_t>(le32(page_map_data->data() + pos));
    page.size = le32(page_map_data->data() + pos + 4);
    page.address = running;
    running += page.size;
    pos += 8;
    if (page.number < 0) pos += 16;
    page_map.push_back(page);
  }

  const auto map_page = std::find_if(page_map.begin(), page_map.end(),
                                     [&](const PageAddress& p) { return p.number == static_cast<std::int32_t>(section_map_id); });
  if (map_page == page_map.end()) return orv::fail("the page map does not hold the section map" + at_byte(page_map_address));
  auto section_map = read_system_page(input, map_page->address, 0x4163003Bu, "the section map");
  if (!section_map) return orv::fail(section_map.error());

  const std::vector<std::uint8_t>& map = *section_map;
  if (map.size() < 20) return orv::fail("the section map is too small" + at_byte(map_page->address));
  const std::uint32_t description_count = le32(map.data());
  std::vector<SectionDescription> sections;
  std::size_t pos = 20;
  for (std::uint32_t i = 0; i < description_count; ++i) {
    if (pos + 96 > map.size()) return orv::fail("the section map is cut short" + at_byte(map_page->address));
    SectionDescription section;
    section.size = le64(map.data() + pos);
    const std::uint32_t page_count = le32(map.data() + pos + 8);
    section.max_page_size = le32(map.data() + pos + 12);
    section.compressed = le32(map.data() + pos + 20);
    section.encrypted = le32(map.data() + pos + 28);
    const char* name = reinterpret_cast<const char*>(map.data() + pos + 32);
    section.name.assign(name, strnlen(name, 64));
    pos += 96;
    if (page_count > (map.size() - pos) / 16) return orv::fail("the section map is cut short" + at_byte(map_page->address));
    for (std::uint32_t p = 0; p < page_count; ++p) {
      SectionPage page;
      page.number = le32(map.data() + pos);
      page.data_size = le32(map.data() + pos + 4);
      page.start = le64(map.data() + pos + 8);
      section.pages.push_back(page);
      pos += 16;
    }
    sections.push_back(std::move(section));
  }

  auto find = [&](std::string_view name) -> const SectionDescription* {
    for (const auto& section : sections) {
      if (section.name == name) return &section;
    }
    return nullptr;
  };
  const SectionDescription* classes = find("AcDb:Classes");
  const SectionDescription* handles = find("AcDb:Handles");
  const SectionDescription* objects = find("AcDb:AcDbObjects");
  if (classes == nullptr || handles == nullptr || objects == nullptr) {
    return orv::fail("the section map lacks the classes, the object map or the objects" + at_byte(map_page->address));
  }
  for (const SectionDescription* section : {classes, handles, objects}) {
    if (section->encrypted == 1) return orv::fail("section " + section->name + " is encrypted (a password-protected drawing)");
  }
  auto class_data = load_r2004_section(input, page_map, *classes);
  if (!class_data) return orv::fail(class_data.error());
  out.classes = std::move(*class_data);
  auto handle_data = load_r2004_section(input, page_map, *handles);
  if (!handle_data) return orv::fail(handle_data.error());
  out.handles = std::move(*handle_data);
  auto object_data = load_r2004_section(input, page_map, *objects);
  if (!object_data) return orv::fail(object_data.error());
  out.objects = std::move(*object_data);
  return {};
}

}  // namespace

std::unique_ptr<DwgInput> file_input(int fd) {
  // A duplicate, so that the input stays readable after the caller closes its descriptor.
  return std::make_unique<FileInput>(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
}
std::unique_ptr<DwgInput> memory_input(std::string_view bytes) { return std::make_unique<MemoryInput>(bytes); }

std::string dwg_codepage_name(std::uint16_t codepage) {
  // The header's code page numbers and their $DWGCODEPAGE names; the rest read as ANSI_1252.
  static constexpr std::array<std::pair<std::uint16_t, std::string_view>, 20> kNames = {{
      {22, "ANSI_932"},  {24, "ANSI_950"},  {25, "ANSI_949"},  {28, "ANSI_1250"}, {29, "ANSI_1251"},
      {30, "ANSI_1252"}, {31, "ANSI_936"},  {32, "ANSI_1253"}, {33, "ANSI_1254"}, {34, "ANSI_1255"},
      {35, "ANSI_1256"}, {36, "ANSI_1257"}, {37, "ANSI_874"},  {38, "ANSI_932"},  {39, "ANSI_936"},
      {40, "ANSI_949"},  {41, "ANSI_950"},  {42, "ANSI_1361"}, {44, "ANSI_1258"}, {0, "ANSI_1252"},
  }};
  for (const auto& [number, name] : kNames) {
    if (number == codepage) return std::string(name);
  }
  return "ANSI_1252";
}

orv::Result<std::size_t> decompress_r2004(const std::uint8_t* in, std::size_t in_size, std::uint8_t* out,
                                          std::size_t out_size) {
  std::size_t ip = 0;
  std::size_t op = 0;
  bool short_input = false;
  auto next = [&]() -> std::uint8_t {
    if (ip >= in_size) {
      short_input = true;
      return 0x11;  // reads as the end marker, so every loop below ends
    }
    return in[ip++];
  };
  // A literal run's length: 0x01-0x0F give 3 more than that; 0x00 starts a long count; any
  // other value is no literal but the next opcode, handed back in `opcode`.
  auto literal_length = [&](std::uint8_t& opcode) -> std::size_t {
    const std::uint8_t first = next();
    opcode = 0;
    if (first >= 0x01 && first <= 0x0F) return first + 3u;
    if (first == 0) {
      std::size_t total = 0x0F;
      std::uint8_t byte;
      while ((byte = next()) == 0 && !short_input) total += 0xFF;
      return total + byte + 3;
    }
    opcode = first;
    return 0;
  };
  auto long_count = [&]() -> std::size_t {
    std::uint8_t byte = next();
    if (byte != 0) return byte;
    std::size_t total = 0xFF;
    while ((byte = next()) == 0 && !short_input) total += 0xFF;
    return total + byte;
  };
  auto copy_literal = [&](std::size_t length) -> bool {
    if (length > in_size - std::min(ip, in_size) || length > out_size - op) return false;
    std::memcpy(out + op, in + ip, length);
    ip += length;
    op += length;
    return true;
  };

  std::uint8_t opcode = 0;
  if (!copy_literal(literal_length(opcode))) return orv::fail("compressed data overruns its page");
  for (;;) {
    if (short_input) return orv::fail("compressed data ends early");
    if (opcode == 0) opcode = next();
    if (short_input) return orv::fail("compressed data ends early");
    std::size_t count = 0;
    std::size_t distance = 0;
    std::size_t literal = 0;
    auto two_byte_offset = [&]() {
      const std::uint8_t first = next();
      const std::uint8_t second = next();
      literal = first & 0x03;
      return static_cast<std::size_t>((first >> 2) | (second << 6));
    };
    if (opcode == 0x11) break;
    if (opcode >= 0x40) {
      count = ((opcode & 0xF0) >> 4) - 1;
      const std::uint8_t second = next();
      distance = (static_cast<std::size_t>(second) << 2) | ((opcode & 0x0C) >> 2);
      literal = opcode & 0x03;
    } else if (opcode >= 0x21) {
      count = opcode - 0x1E;
      distance = two_byte_offset();
    } else if (opcode == 0x20) {
      count = long_count() + 0x21;
      distance = two_byte_offset();
    } else if (opcode >= 0x12) {
      count = (opcode & 0x0F) + 2;
      distance = two_byte_offset() + 0x3FFF;
    } else if (opcode == 0x10) {
      count = long_count() + 9;
      distance = two_byte_offset() + 0x3FFF;
    } else {
      return orv::fail("compressed data holds an unknown opcode");
    }
    if (literal != 0) {
      opcode = 0;
    } else {
      literal = literal_length(opcode);
    }
    if (short_input) return orv::fail("compressed data ends early");
    if (distance + 1 > op || count > out_size - op) return orv::fail("compressed data refers outside its page");
    const std::uint8_t* from = out + op - distance - 1;
    for (std::size_t i = 0; i < count; ++i) out[op + i] = from[i];
    op += count;
    if (!copy_literal(literal)) return orv::fail("compressed data overruns its page");
  }
  return op;
}

orv::Result<DwgContainer> open_container(const DwgInput& input) {
  if (input.size() == 0) return orv::fail("the file is empty");
  std::array<std::uint8_t, 0x19> head{};
  const std::size_t have = static_cast<std::size_t>(std::min<std::uint64_t>(input.size(), head.size()));
  if (!input.read(0, head.data(), have)) return orv::fail("the file header cannot be read at byte 0");
  const std::string_view tag(reinterpret_cast<const char*>(head.data()), std::min<std::size_t>(have, 6));

  DwgContainer out;
  out.acadver = std::string(tag);
  static constexpr std::array<std::pair<std::string_view, DwgVersion>, 8> kVersions = {{
      {"AC1012", DwgVersion::R13},
      {"AC1014", DwgVersion::R14},
      {"AC1015", DwgVersion::R2000},
      {"AC1018", DwgVersion::R2004},
      {"AC1021", DwgVersion::R2007},
      {"AC1024", DwgVersion::R2010},
      {"AC1027", DwgVersion::R2013},
      {"AC1032", DwgVersion::R2018},
  }};
  bool known = false;
  for (const auto& [name, version] : kVersions) {
    if (tag == name) {
      out.version = version;
      known = true;
    }
  }
  if (!known) {
    const bool printable = std::all_of(tag.begin(), tag.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
    const std::string_view trimmed = [&] {
      std::string_view t(reinterpret_cast<const char*>(head.data()), have);
      while (!t.empty() && (t.front() == ' ' || t.front() == '\r' || t.front() == '\n' || t.front() == '\t')) t.remove_prefix(1);
      return t;
    }();
    if (trimmed.starts_with("0\r\n") || trimmed.starts_with("0\n") || trimmed.starts_with("999") ||
        tag.starts_with("Autode") || trimmed.starts_with("\xEF\xBB\xBF")) {
      return orv::fail("the file is a DXF drawing, not DWG (version tag at byte 0)");
    }
    if (tag.starts_with("AC") && printable) {
      return orv::fail("version " + std::string(tag) + " is not supported (R13 to 2018 DWG can be read; at byte 0)");
    }
    return orv::fail("the file is not a DWG drawing: no version tag at byte 0");
  }
  if (have < 0x19) return orv::fail("the file ends inside its header at byte " + std::to_string(have));
  out.maintenance = head[0x0B];
  out.codepage = static_cast<std::uint16_t>(head[0x13] | (head[0x14] << 8));

  orv::Result<void> opened;
  switch (out.version) {
    case DwgVersion::R13:
    case DwgVersion::R14:
    case DwgVersion::R2000:
      opened = open_r13(input, out);
      break;
    case DwgVersion::R2007:
      opened = open_r2007(input, out);
      break;
    default:
      opened = open_r2004(input, out);
      break;
  }
  if (!opened) return orv::fail(opened.error());
  return out;
}

}  // namespace drawscan::detail
