// ZIP container: end-of-central-directory (ZIP64 included), central directory, entry streams.

#include <zlib.h>

#include <algorithm>
#include <array>
#include <numeric>
#include <optional>

#include "decoder.hpp"
#include "orv/little_endian.hpp"
#include "orv/text.hpp"
#include "orv/zip/zip.hpp"

namespace orv::zip {
namespace {

// Signatures are compared as little-endian numbers: the file bytes 50 4b 03 04 ("PK", 3, 4) read
// as 0x04034b50.
constexpr std::uint32_t sig_local = 0x04034b50;
constexpr std::uint32_t sig_central = 0x02014b50;
constexpr std::uint32_t sig_eocd = 0x06054b50;
constexpr std::uint32_t sig_zip64_eocd = 0x06064b50;
constexpr std::uint32_t sig_zip64_locator = 0x07064b50;
constexpr std::size_t eocd_size = 22;
// The comment length is a 16-bit field, which limits how far from the end of the file the end
// record can start.
constexpr std::size_t max_comment = 0xffff;
constexpr std::size_t local_header_size = 30;
constexpr std::size_t central_header_size = 46;
constexpr std::size_t buffer_size = 64 * 1024;

std::string invalid(std::string_view what) { return "invalid Zip archive: " + std::string(what); }

using little_endian::le16;
using little_endian::le32;
using little_endian::le64;

// Code page 437, bytes 0x80 to 0xFF.
constexpr std::array<char16_t, 128> cp437_high = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

std::string from_cp437(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out.push_back(c);
    } else {
      // The table starts at byte 0x80, so 0x81 takes element 1, U+00FC.
      text::append_utf8(out, cp437_high[b - 0x80]);
    }
  }
  return out;
}

// Feeds one entry's compressed bytes through its decoder and checks size and CRC-32 on the way. It
// refers to the source and the entry without owning them; both sit in heap storage of the Archive,
// so they survive a move of the Archive but not its destruction.
class Reader final : public EntryReader {
 public:
  Reader(Source& source, const Entry& entry, std::uint64_t data_start, std::unique_ptr<detail::Decoder> decoder)
      : source_(source),
        entry_(entry),
        position_(data_start),
        remaining_(entry.compressed_size),
        decoder_(std::move(decoder)),
        buffer_(buffer_size) {}

  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    // An empty out also gets 0, which then says nothing about the entry's end; callers need a
    // non-empty buffer to learn that.
    if (out.empty() || finished_) return 0;
    // The previous call returned the last bytes, already checked, so this one only reports the
    // end.
    if (ended_) {
      finished_ = true;
      return 0;
    }
    for (;;) {
      // The buffer is refilled only once it is used up, and no more than remaining_ bytes are
      // requested, so reading stops at the entry's compressed size.
      if (begin_ == end_ && remaining_ > 0) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, buffer_.size()));
        if (auto r = source_.read_at(position_, std::span(buffer_.data(), n)); !r) return fail(r.error());
        position_ += n;
        remaining_ -= n;
        begin_ = 0;
        end_ = n;
      }
      bool input_end = remaining_ == 0;
      std::span<const std::uint8_t> in(buffer_.data() + begin_, end_ - begin_);
      std::span<std::uint8_t> left = out;
      // The decoder shortens both spans by what it used, and the counts come from the difference:
      // with 100 bytes buffered and 30 left in the span, 70 were consumed.
      auto done = decoder_->run(in, left, input_end);
      if (!done) return fail(done.error());
      std::size_t consumed = (end_ - begin_) - in.size();
      std::size_t made = out.size() - left.size();
      begin_ += consumed;
      if (made > 0) {
        // produced_ never exceeds the declared size, so the subtraction cannot wrap. With size 10
        // and 8 produced, a piece of 3 is refused because only 2 are left, before the caller is
        // told of it.
        if (made > entry_.size - produced_) return fail(invalid("entry is larger than its declared size"));
        produced_ += made;
        crc_ = static_cast<std::uint32_t>(::crc32_z(crc_, out.data(), made));
      }
      if (*done) {
        ended_ = true;
        // At the end of the stream all compressed bytes must be used, and size and checksum must
        // match. This happens before the last piece is returned, so a mismatch makes that call
        // fail.
        if (begin_ != end_ || remaining_ != 0) return fail(invalid("data after the end of the compressed stream"));
        if (produced_ != entry_.size) return fail(invalid("entry is smaller than its declared size"));
        if (crc_ != entry_.crc32) return fail(invalid("Invalid checksum"));
        // With no bytes to hand over, this return of 0 is itself the end signal; otherwise the
        // next call gives it.
        if (made == 0) finished_ = true;
        return made;
      }
      if (made > 0) return made;
      // A round that neither used input nor made output would repeat forever. With no input left
      // the data was cut short; with input left the decoder is stuck on it.
      if (consumed == 0) {
        if (input_end && begin_ == end_) return fail(invalid("compressed data ends too early"));
        if (begin_ != end_) return fail(invalid("corrupt compressed data"));
      }
    }
  }

 private:
  Source& source_;
  const Entry& entry_;
  std::uint64_t position_;
  // Compressed bytes not yet read from the source; those waiting in buffer_ are no longer counted.
  std::uint64_t remaining_;
  std::unique_ptr<detail::Decoder> decoder_;
  std::vector<std::uint8_t> buffer_;
  // The bytes from begin_ up to end_ in buffer_ are read but not yet consumed.
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::uint64_t produced_ = 0;
  std::uint32_t crc_ = 0;
  // Set when the decoder reports its end, while finished_ means that 0 is due on every further
  // call.
  bool ended_ = false;
  bool finished_ = false;
};

struct Directory {
  std::uint64_t entries = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// Searches the end of the file for the end record, takes the ZIP64 values instead if a locator
// precedes it, and returns the directory's place only after checking that it fits in front of
// those records.
Result<Directory> find_directory(Source& source) {
  std::uint64_t file_size = source.size();
  if (file_size < eocd_size) return fail(invalid("Could not find EOCD"));
  // At most 22 + 65535 = 65557 bytes are read, enough for a record with the longest comment.
  std::size_t tail_len = static_cast<std::size_t>(std::min<std::uint64_t>(file_size, eocd_size + max_comment));
  std::uint64_t tail_start = file_size - tail_len;
  std::vector<std::uint8_t> tail(tail_len);
  if (auto r = source.read_at(tail_start, tail); !r) return fail(r.error());
  // The record is the last signature whose comment reaches exactly to the end of the file.
  std::size_t found = tail_len;
  // The decrement in the condition makes the body run from tail_len - 22 down to 0 without
  // wrapping the unsigned index; a 22-byte tail gives one round, at 0.
  for (std::size_t pos = tail_len - eocd_size + 1; pos-- > 0;) {
    const std::uint8_t* p = tail.data() + pos;
    // In a 100-byte tail, a record with a 10-byte comment must start at 68, as 68 + 22 + 10 = 100.
    // Signature bytes that fail this sum are passed over.
    if (le32(p) == sig_eocd && pos + eocd_size + le16(p + 20) == tail_len) {
      found = pos;
      break;
    }
  }
  if (found == tail_len) return fail(invalid("Could not find EOCD"));
  const std::uint8_t* e = tail.data() + found;
  std::uint64_t eocd_pos = tail_start + found;
  if (le16(e + 4) != 0 || le16(e + 6) != 0 || le16(e + 8) != le16(e + 10))
    return fail("unsupported Zip archive: Support for multi-disk files is not implemented");
  // The record stores the size (at 12) before the offset (at 16), the reverse of the order of
  // Directory's fields.
  Directory dir{le16(e + 10), le32(e + 16), le32(e + 12)};
  std::uint64_t directory_end = eocd_pos;

  // A ZIP64 locator is 20 bytes long and sits directly before the end record.
  if (eocd_pos >= 20) {
    std::uint8_t loc[20];
    if (auto r = source.read_at(eocd_pos - 20, loc); !r) return fail(r.error());
    if (le32(loc) == sig_zip64_locator) {
      if (le32(loc + 4) != 0 || le32(loc + 16) > 1)
        return fail("unsupported Zip archive: Support for multi-disk files is not implemented");
      std::uint64_t z64 = le64(loc + 8);
      // The 56-byte ZIP64 record must fit between its stated position and the locator. The first
      // test keeps the subtraction in the second from wrapping.
      if (z64 > eocd_pos - 20 || eocd_pos - 20 - z64 < 56) return fail(invalid("bad ZIP64 end of central directory"));
      std::uint8_t rec[56];
      if (auto r = source.read_at(z64, rec); !r) return fail(r.error());
      if (le32(rec) != sig_zip64_eocd) return fail(invalid("bad ZIP64 end of central directory"));
      if (le32(rec + 16) != 0 || le32(rec + 20) != 0 || le64(rec + 24) != le64(rec + 32))
        return fail("unsupported Zip archive: Support for multi-disk files is not implemented");
      dir = Directory{le64(rec + 32), le64(rec + 48), le64(rec + 40)};
      // The directory now has to end before the ZIP64 record instead of the classic one.
      directory_end = z64;
    }
  }
  // Subtracting avoids the sum of offset and size, which could overflow with 64-bit values from
  // the file.
  if (dir.offset > directory_end || dir.size > directory_end - dir.offset)
    return fail(invalid("central directory lies outside the file"));
  // Each entry takes at least 46 bytes, so a directory of 100 bytes can hold no more than 2. This
  // also bounds the memory that Archive::open reserves.
  if (dir.entries > dir.size / central_header_size) return fail(invalid("central directory is too small for its entries"));
  return dir;
}

// The data of the extra field `id` among an entry's extra fields; none when it has no such field
// (or only a cut one).
std::optional<std::span<const std::uint8_t>> extra_field(const std::uint8_t* extra, std::size_t len, std::uint16_t id) {
  std::size_t pos = 0;
  // Each field is a 2-byte id, a 2-byte length and the data, so a first field with 8 data bytes
  // puts the next one at 12.
  while (pos + 4 <= len) {
    std::uint16_t field = le16(extra + pos);
    std::uint16_t n = le16(extra + pos + 2);
    if (pos + 4 + n > len) break;
    if (field == id) return std::span<const std::uint8_t>(extra + pos + 4, n);
    pos += 4 + n;
  }
  return std::nullopt;
}

// Applies the ZIP64 extended-information field to the values the fixed header left at their maximum.
Result<> apply_zip64(Entry& entry, const std::uint8_t* extra, std::size_t len) {
  bool need_size = entry.size == 0xffffffffu;
  bool need_csize = entry.compressed_size == 0xffffffffu;
  bool need_offset = entry.local_header_offset == 0xffffffffu;
  // Without the field the 32-bit values stand as they are (a genuine 0xFFFFFFFF).
  const auto field = extra_field(extra, len, 0x0001);
  if (!field) return {};
  std::size_t at = 0;
  auto take = [&](std::uint64_t& v) -> bool {
    if (at + 8 > field->size()) return false;
    v = le64(field->data() + at);
    at += 8;
    return true;
  };
  // The field holds only the values that need it, in this fixed order. If just the compressed size
  // and the offset are at their maximum, they are at 0 and 8; a value that is not needed must not
  // advance the position.
  if ((need_size && !take(entry.size)) || (need_csize && !take(entry.compressed_size)) ||
      (need_offset && !take(entry.local_header_offset)))
    return fail(invalid("ZIP64 extra field is too short"));
  return {};
}

// The Info-ZIP Unicode Path field (0x7075: version 1, the CRC-32 of the stored name, the name in
// UTF-8). It stands only while its CRC matches the stored name: a tool that renamed the entry
// without knowing the field left a stale one behind.
std::optional<std::string> unicode_path(const std::uint8_t* extra, std::size_t len, std::string_view raw_name) {
  const auto field = extra_field(extra, len, 0x7075);
  // Five bytes are the version and the CRC-32; the name takes up the rest.
  if (!field || field->size() < 5 || (*field)[0] != 1) return std::nullopt;
  const auto crc =
      static_cast<std::uint32_t>(::crc32_z(0, reinterpret_cast<const Bytef*>(raw_name.data()), raw_name.size()));
  if (le32(field->data() + 1) != crc) return std::nullopt;
  std::string name(reinterpret_cast<const char*>(field->data() + 5), field->size() - 5);
  if (!text::is_valid_utf8(name)) return std::nullopt;
  return name;
}

}  // namespace

Archive::Archive(Archive&&) noexcept = default;
Archive& Archive::operator=(Archive&&) noexcept = default;
Archive::~Archive() = default;

Result<Archive> Archive::open_file(const std::filesystem::path& path) {
  auto source = file_source(path);
  if (!source) return fail(source.error());
  return open(std::move(*source));
}

// Loads the whole central directory, builds the entries in its order and checks that their data
// ranges do not collide. Local headers are left unread until open_entry.
Result<Archive> Archive::open(std::unique_ptr<Source> source) {
  auto dir = find_directory(*source);
  if (!dir) return fail(dir.error());
  std::vector<std::uint8_t> cd(static_cast<std::size_t>(dir->size));
  if (auto r = source->read_at(dir->offset, cd); !r) return fail(r.error());

  Archive archive;
  archive.entries_.reserve(static_cast<std::size_t>(dir->entries));
  std::size_t pos = 0;
  for (std::uint64_t i = 0; i < dir->entries; ++i) {
    // pos advances only by lengths already checked against the buffer, so this subtraction cannot
    // wrap.
    if (cd.size() - pos < central_header_size || le32(cd.data() + pos) != sig_central)
      return fail(invalid("bad central directory entry"));
    const std::uint8_t* h = cd.data() + pos;
    std::size_t name_len = le16(h + 28), extra_len = le16(h + 30), comment_len = le16(h + 32);
    if (cd.size() - pos - central_header_size < name_len + extra_len + comment_len)
      return fail(invalid("bad central directory entry"));
    Entry e;
    e.made_by = le16(h + 4);
    e.flags = le16(h + 8);
    e.method = le16(h + 10);
    e.crc32 = le32(h + 16);
    e.compressed_size = le32(h + 20);
    e.size = le32(h + 24);
    e.external_attributes = le32(h + 38);
    e.local_header_offset = le32(h + 42);
    const std::uint8_t* name = h + central_header_size;
    e.raw_name.assign(reinterpret_cast<const char*>(name), name_len);
    // The 64-bit values must be in place before the overlap check below uses offsets and sizes.
    if (auto r = apply_zip64(e, name + name_len, extra_len); !r) return fail(r.error());
    if ((e.flags & 0x800u) != 0) {
      // A bad name under the UTF-8 flag fails the whole archive, whereas a bad Unicode Path field
      // is merely ignored.
      if (!text::is_valid_utf8(e.raw_name)) return fail(invalid("file name is not valid UTF-8"));
      e.name = e.raw_name;
    } else if (auto unicode = unicode_path(name + name_len, extra_len, e.raw_name)) {
      e.name = std::move(*unicode);
    } else {
      e.name = from_cp437(e.raw_name);
    }
    archive.entries_.push_back(std::move(e));
    pos += central_header_size + name_len + extra_len + comment_len;
  }

  // Entry data may not overlap other entries or the directory: each entry's data must end
  // before the next local header (in file order) or the central directory begins.
  std::vector<std::size_t> order(archive.entries_.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Indices are sorted instead of the entries, so entry numbers keep the directory's order and
  // each limit is stored under its entry's own number.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return archive.entries_[a].local_header_offset < archive.entries_[b].local_header_offset;
  });
  archive.data_limit_.assign(archive.entries_.size(), dir->offset);
  for (std::size_t k = 0; k < order.size(); ++k) {
    const Entry& e = archive.entries_[order[k]];
    // With headers at 0 and 100 and the directory at 250, the limits are 100 and 250, and the
    // first entry may have at most 100 - 30 = 70 compressed bytes.
    std::uint64_t limit = k + 1 < order.size() ? archive.entries_[order[k + 1]].local_header_offset : dir->offset;
    archive.data_limit_[order[k]] = limit;
    // Only the fixed 30 header bytes are counted here, as the local name and extra lengths are not
    // known yet. Entries that share an offset fail, because the room between them is 0.
    if (e.local_header_offset > limit || limit - e.local_header_offset < local_header_size ||
        limit - e.local_header_offset - local_header_size < e.compressed_size)
      return fail(invalid("overlapping entry data"));
  }
  archive.source_ = std::move(source);
  return archive;
}

Result<std::unique_ptr<EntryReader>> Archive::open_entry(std::size_t index) {
  if (index >= entries_.size()) return fail(invalid("no entry " + std::to_string(index)));
  const Entry& e = entries_[index];
  if (e.is_encrypted()) return fail("unsupported Zip archive: Password required to decrypt file");
  auto decoder = detail::make_decoder(e.method, e.size);
  if (!decoder) return fail(decoder.error());
  if (e.method == method::stored && e.compressed_size != e.size)
    return fail(invalid("stored entry with different compressed and uncompressed sizes"));
  std::uint8_t h[local_header_size];
  if (auto r = source_->read_at(e.local_header_offset, h); !r) return fail(r.error());
  if (le32(h) != sig_local) return fail(invalid("bad local file header"));
  // The lengths come from the local header, since its extra field may differ from the central one.
  // An offset of 100 with a 5-byte name and no extra field puts the data at 135.
  std::uint64_t data_start = e.local_header_offset + local_header_size + le16(h + 26) + le16(h + 28);
  std::uint64_t limit = data_limit_[index];
  // The range is tested again now that the full length of the local header is known.
  if (data_start > limit || limit - data_start < e.compressed_size) return fail(invalid("overlapping entry data"));
  return std::unique_ptr<EntryReader>(new Reader(*source_, e, data_start, std::move(*decoder)));
}

// The sink receives pieces before the final size and checksum test, so after an error whatever it
// has taken must be treated as incomplete.
Result<> Archive::copy_entry(std::size_t index, const std::function<Result<>(std::span<const std::uint8_t>)>& sink) {
  auto reader = open_entry(index);
  if (!reader) return fail(reader.error());
  std::vector<std::uint8_t> buffer(buffer_size);
  for (;;) {
    auto n = (*reader)->read(buffer);
    if (!n) return fail(n.error());
    if (*n == 0) return {};
    if (auto r = sink(std::span<const std::uint8_t>(buffer.data(), *n)); !r) return r;
  }
}

}  // namespace orv::zip
