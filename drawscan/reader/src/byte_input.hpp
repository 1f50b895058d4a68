#pragma once
// A forward-only window over a file or a memory block, with a fixed-size buffer for files.

#include <cstddef>
#include <memory>
#include <string_view>

#include "orv/result.hpp"

namespace drawscan::detail {

class ByteInput {
 public:
  static constexpr std::size_t kBufferSize = std::size_t{1} << 20;

  // Takes ownership of the open file descriptor `fd`.
  explicit ByteInput(int fd);
  // Reads from `memory`, which must outlive this object.
  explicit ByteInput(std::string_view memory);
  ~ByteInput();
  ByteInput(const ByteInput&) = delete;
  ByteInput& operator=(const ByteInput&) = delete;

  // The bytes read and not consumed yet.
  std::string_view available() const { return {data_ + begin_, end_ - begin_}; }
  // Makes at least `want` bytes available unless the input ends first (or `want` exceeds
  // capacity()). Invalidates views taken from available() before.
  orv::Result<void> ensure(std::size_t want);
  void consume(std::size_t n) {
    begin_ += n;
    consumed_ += n;
  }
  // True once the source has no more bytes to give (the buffer may still hold some).
  bool source_done() const { return source_done_; }
  std::size_t capacity() const { return capacity_; }
  // Bytes consumed since the start.
  std::size_t offset() const { return consumed_; }

 private:
  int fd_ = -1;
  std::unique_ptr<char[]> buffer_;
  const char* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t consumed_ = 0;
  bool source_done_ = false;
};

}  // namespace drawscan::detail
