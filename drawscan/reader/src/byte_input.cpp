/*
 * Keeps a sliding window of unread bytes over a file, or over a memory block that counts as fully
 * read from the start and is not copied. Callers alternate ensure, available and consume.
 */
#include "byte_input.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace drawscan::detail {

ByteInput::ByteInput(int fd) : fd_(fd), buffer_(new char[kBufferSize]), capacity_(kBufferSize) {
  data_ = buffer_.get();
}

ByteInput::ByteInput(std::string_view memory)
    : data_(memory.data()), capacity_(memory.size()), end_(memory.size()), source_done_(true) {}

ByteInput::~ByteInput() {
  if (fd_ >= 0) ::close(fd_);
}

orv::Result<void> ByteInput::ensure(std::size_t want) {
  if (end_ - begin_ >= want || source_done_) return {};
  // Moves unread bytes to the front to free room for reading; the ranges may overlap, hence
  // memmove.
  if (begin_ > 0) {
    std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // A want above the capacity ends with a full buffer and success, so callers must check the size
  // they got.
  while (end_ < want && end_ < capacity_ && !source_done_) {
    const ssize_t got = ::read(fd_, buffer_.get() + end_, capacity_ - end_);
    if (got < 0) {
      if (errno == EINTR) continue;
      return orv::fail(std::string("read failed: ") + std::strerror(errno));
    }
    if (got == 0) {
      source_done_ = true;
    } else {
      end_ += static_cast<std::size_t>(got);
    }
  }
  return {};
}

}  // namespace drawscan::detail
