#pragma once
// A streaming ZIP archive reader.
//
// An archive is opened over a seekable source (a file or bytes in memory). Opening reads the
// end-of-central-directory record (ZIP64 included) and the central directory; entry data is
// read only when an entry is opened, through fixed buffers and one decoder per method:
// stored, Deflate (zlib), Deflate64 (our own), bzip2 (libbz2), LZMA and xz (liblzma), zstd (libzstd). Every entry
// stream checks the declared size and the CRC-32 at its end. Encrypted entries are refused.
//
// Error texts have the forms "invalid Zip archive: {}", "unsupported Zip archive: {}" and
// "i/o error: {}".

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orv/result.hpp"

namespace orv::zip {

// Compression methods by their ZIP method number.
namespace method {
inline constexpr std::uint16_t stored = 0;
inline constexpr std::uint16_t deflate = 8;
inline constexpr std::uint16_t deflate64 = 9;
inline constexpr std::uint16_t bzip2 = 12;
inline constexpr std::uint16_t lzma = 14;
inline constexpr std::uint16_t zstd_old = 20;
inline constexpr std::uint16_t zstd = 93;
inline constexpr std::uint16_t xz = 95;
}  // namespace method

// Random-access bytes an archive is read from.
class Source {
 public:
  virtual ~Source() = default;
  virtual std::uint64_t size() const = 0;
  // Reads exactly out.size() bytes at offset; a short source is an error.
  virtual Result<> read_at(std::uint64_t offset, std::span<std::uint8_t> out) = 0;
};

// A file opened for reading; "i/o error: {}" when it cannot be opened.
Result<std::unique_ptr<Source>> file_source(const std::filesystem::path& path);
// Bytes the source owns.
std::unique_ptr<Source> memory_source(std::vector<std::uint8_t> bytes);
// Bytes the caller keeps alive for as long as the archive lives.
std::unique_ptr<Source> memory_view_source(std::span<const std::uint8_t> bytes);

// One central-directory entry.
struct Entry {
  std::string name;            // UTF-8: as stored when flag bit 11 is set, else the Info-ZIP
                               // Unicode Path field whose CRC matches the stored name, else from CP437
  std::string raw_name;        // the stored name bytes
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  std::uint16_t made_by = 0;   // "version made by": high byte is the host system (3 = Unix)
  std::uint32_t external_attributes = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;
  std::uint64_t local_header_offset = 0;

  bool is_directory() const { return !name.empty() && name.back() == '/'; }
  bool is_encrypted() const { return (flags & 1u) != 0; }
  // Unix mode bits when the entry was made on a Unix host, else 0.
  std::uint32_t unix_mode() const { return (made_by >> 8) == 3 ? external_attributes >> 16 : 0; }
};

class Archive;

// The decompressed content of one entry, read piece by piece.
class EntryReader {
 public:
  virtual ~EntryReader() = default;
  // Fills up to out.size() bytes; 0 means the entry ended and its size and CRC-32 matched.
  virtual Result<std::size_t> read(std::span<std::uint8_t> out) = 0;
};

class Archive {
 public:
  // Reads the directory of the archive in source.
  static Result<Archive> open(std::unique_ptr<Source> source);
  static Result<Archive> open_file(const std::filesystem::path& path);

  Archive(Archive&&) noexcept;
  Archive& operator=(Archive&&) noexcept;
  ~Archive();

  std::size_t size() const { return entries_.size(); }
  const Entry& entry(std::size_t index) const { return entries_.at(index); }
  const std::vector<Entry>& entries() const { return entries_; }

  // A stream over entry index; the archive must outlive it.
  Result<std::unique_ptr<EntryReader>> open_entry(std::size_t index);
  // Streams entry index into sink in pieces; a sink failure ends the copy with its text.
  Result<> copy_entry(std::size_t index, const std::function<Result<>(std::span<const std::uint8_t>)>& sink);

 private:
  Archive() = default;
  std::unique_ptr<Source> source_;
  std::vector<Entry> entries_;
  std::vector<std::uint64_t> data_limit_;  // per entry: where the next entry or the directory begins
};

}  // namespace orv::zip
