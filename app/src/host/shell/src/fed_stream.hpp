#pragma once
// A GInputStream that one thread feeds and WebKit reads on the window thread: the body of a
// byte-path answer that is sent as it is produced. The feeder waits while the reader has much
// unread; once the reader is gone (closed, cancelled, freed) feeding fails, so the producer stops.

#include "orv/result.hpp"

#include <gio/gio.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace orv::host::gtk {

class FedQueue {
 public:
  // Unread bytes held before a feeder waits.
  static constexpr std::size_t default_window = 4u << 20;

  explicit FedQueue(std::size_t window = default_window) : window_(window) {}

  // Adds a piece; waits while the window is full. Fails once the reader is gone.
  Result<> feed(std::string bytes);
  // Ends the bytes: complete, or failed with the text.
  void finish(Result<> outcome);
  bool finished() const;

  // Reader side (any thread): takes up to `room` bytes into `into`. Answers the count, 0 at the
  // end, the failure text, or nothing when no byte is there yet (then `on_ready` runs, once, on
  // the feeder's thread when one is).
  struct Read {
    std::optional<std::size_t> count;
    std::optional<std::string> error;
  };
  Read take(char* into, std::size_t room);
  // Blocks until a piece, the end or the failure (the stream's synchronous read).
  Read take_waiting(char* into, std::size_t room);
  void on_ready(std::function<void()> callback);
  // The reader is gone: feeders stop.
  void drop_reader();

 private:
  Read take_locked(char* into, std::size_t room);

  const std::size_t window_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> pieces_;
  std::size_t front_taken_ = 0;
  std::size_t unread_ = 0;
  bool done_ = false;
  std::optional<std::string> error_;
  bool reader_gone_ = false;
  std::function<void()> ready_;
};

// A new input stream reading from the queue (full transfer).
GInputStream* fed_input_stream_new(std::shared_ptr<FedQueue> queue);

}  // namespace orv::host::gtk
