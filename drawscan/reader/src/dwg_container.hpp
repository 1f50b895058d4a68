#pragma once
// The DWG file container: the file header, and the sections the entity reader needs (the
// classes, the object map and the objects), found through the section locators of R13 to
// R2000, the page and section maps of the 2004 family (LZ77-compressed, partly encrypted
// pages) or the Reed-Solomon coded pages of R2007. Every offset, size and count taken from the
// file is checked against the file before it is used.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orv/result.hpp"

namespace drawscan::detail {

enum class DwgVersion : std::uint8_t { R13, R14, R2000, R2004, R2007, R2010, R2013, R2018 };

// The bytes of the file, read at any offset.
class DwgInput {
 public:
  virtual ~DwgInput() = default;
  virtual std::uint64_t size() const = 0;
  // Copies `count` bytes at `offset` into `out`; false when they are not all there.
  virtual bool read(std::uint64_t offset, void* out, std::size_t count) const = 0;
};

// Reads an open file descriptor with pread; the caller keeps its descriptor (it is duplicated).
std::unique_ptr<DwgInput> file_input(int fd);
// Reads a memory block that must outlive the input.
std::unique_ptr<DwgInput> memory_input(std::string_view bytes);

struct DwgContainer {
  DwgVersion version = DwgVersion::R2000;
  std::string acadver;              // "AC1015"
  std::uint16_t codepage = 0;       // the header's code page number (before R2007)
  std::uint8_t maintenance = 0;
  std::vector<std::uint8_t> classes;  // the class section, from its first byte
  std::vector<std::uint8_t> handles;  // the object map section
  // The objects: in the file itself before R2004 (object map offsets are file offsets), else
  // this decompressed section (offsets count from its start).
  bool objects_in_file = false;
  std::vector<std::uint8_t> objects;
};

// Reads the container of the DWG file behind `input`.
orv::Result<DwgContainer> open_container(const DwgInput& input);

// The largest decompressed section a file of `file_size` bytes may have.
std::uint64_t max_section_size(std::uint64_t file_size);

// The $DWGCODEPAGE name ("ANSI_1252") of a DWG header code page number.
std::string dwg_codepage_name(std::uint16_t codepage);

// Decompresses the 2004 family's LZ77 data `in` into `out` (exactly `out_size` bytes at most).
// Fails with a text when the data would read or write outside its bounds.
orv::Result<std::size_t> decompress_r2004(const std::uint8_t* in, std::size_t in_size, std::uint8_t* out,
                                          std::size_t out_size);

}  // namespace drawscan::detail
