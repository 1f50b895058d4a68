// File and memory sources.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "orv/zip/zip.hpp"

namespace orv::zip {
namespace {

// Serves reads at an absolute offset, from a regular file or from memory, behind one Source
// interface. The factory functions at the end are the way to get the two classes, which stay local
// to this file. Both classes check the range against a size fixed at construction, then fill the
// whole buffer or return an error. Neither keeps a read position, so reads may come in any order.
std::string io_error(const std::string& what, int err) { return "i/o error: " + what + ": " + std::strerror(err); }

// Owns the descriptor and closes it once; a copy would close it a second time, hence the deleted
// copies.
class FileSource final : public Source {
 public:
  FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  ~FileSource() override { ::close(fd_); }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  std::uint64_t size() const override { return size_; }
  Result<> read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
    // Compares by subtraction because offset + out.size() could wrap: with size 10 and offset 8, a
    // request for 3 bytes fails as 3 > 2.
    if (offset > size_ || out.size() > size_ - offset) return fail("invalid Zip archive: unexpected end of file");
    std::size_t done = 0;
    while (done < out.size()) {
      ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(io_error("read", errno));
      }
      // The file now ends before the size taken at opening; looping on would never finish.
      if (n == 0) return fail("invalid Zip archive: unexpected end of file");
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

 private:
  int fd_;
  std::uint64_t size_;
};

class MemorySource final : public Source {
 public:
  explicit MemorySource(std::vector<std::uint8_t> bytes) : owned_(std::move(bytes)), view_(owned_) {}
  explicit MemorySource(std::span<const std::uint8_t> view) : view_(view) {}
  std::uint64_t size() const override { return view_.size(); }
  Result<> read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
    if (offset > view_.size() || out.size() > view_.size() - offset)
      return fail("invalid Zip archive: unexpected end of file");
    if (!out.empty()) std::memcpy(out.data(), view_.data() + offset, out.size());
    return {};
  }

 private:
  // Must stay declared before view_, which the first constructor points at it. It stays empty for
  // a borrowed view, whose bytes the caller must keep alive.
  std::vector<std::uint8_t> owned_;
  std::span<const std::uint8_t> view_;
};

}  // namespace

Result<std::unique_ptr<Source>> file_source(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(io_error(path.string(), errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return fail(io_error(path.string(), err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(io_error(path.string(), EINVAL));
  }
  return std::unique_ptr<Source>(new FileSource(fd, static_cast<std::uint64_t>(st.st_size)));
}

std::unique_ptr<Source> memory_source(std::vector<std::uint8_t> bytes) {
  return std::make_unique<MemorySource>(std::move(bytes));
}

std::unique_ptr<Source> memory_view_source(std::span<const std::uint8_t> bytes) {
  return std::make_unique<MemorySource>(bytes);
}

}  // namespace orv::zip
