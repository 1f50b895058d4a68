/*
 * Cuts a descriptor's byte stream into lines, with a cap on how much of one line is held in
 * memory. read_line first uses up what is left in buffer_ between begin_ and end_, then refills
 * it, so bytes after a newline wait for the next call.
 */
#include "orv/line_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace orv {

LineReader::Status LineReader::read_line(std::string& line) {
  line.clear();
  bool overflowing = false;
  for (;;) {
    if (begin_ < end_) {
      const char* start = buffer_ + begin_;
      const void* nl = std::memchr(start, '\n', end_ - begin_);
      const std::size_t take = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1 : end_ - begin_;
      if (overflowing) {
        overflow_sink_(std::string_view(start, take));
      } else if (overflow_sink_ && line.size() + take > max_line_ && !(nl && line.size() + take - 1 <= max_line_)) {
        // Past the cap: hand over what was kept, release it, and stream the rest.
        overflowing = true;
        overflow_sink_(line);
        std::string().swap(line);
        overflow_sink_(std::string_view(start, take));
      } else if (line.size() < max_line_) {
        // Without a sink, bytes past the cap are dropped. With a cap of 10, ten characters and a
        // newline still count as a line, kept without the newline.
        line.append(start, std::min(take, max_line_ - line.size()));
      }
      begin_ += take;
      if (nl) return overflowing ? Status::overflow : Status::line;
    }
    if (wake_fd_ >= 0) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return Status::error;
      }
      // Checked before the read, so a wake-up wins over waiting input.
      if (fds[1].revents != 0) return Status::end;
    }
    ssize_t n = ::read(fd_, buffer_, kBufferSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::error;
    }
    if (n == 0) {
      if (overflowing) return Status::overflow;
      // Input that ends without a newline still yields its last line.
      return line.empty() ? Status::end : Status::line;
    }
    begin_ = 0;
    end_ = static_cast<std::size_t>(n);
  }
}

}  // namespace orv
