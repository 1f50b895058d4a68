#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 for tests: each connection's request is read (head and
// a Content-Length body), handed to the test's handler, which writes raw bytes back (so it can
// lie about lengths, stall, or chunk as it likes). One thread per connection.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orv::testing {

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::string head;  // the whole head, request line included
  std::string body;
  // The first header of that name (case-insensitive), or "".
  std::string header(std::string_view name) const;
};

class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  // Writes all bytes; false once the peer is gone.
  bool send(std::string_view bytes);
  // A whole response with Content-Length.
  bool respond(int status, std::string_view content_type, std::string_view body,
               std::string_view extra_headers = {});
  // Sleeps in small steps; false when the server is stopping.
  bool pause_ms(int ms);
  // Ends the connection after the handler returns (a body that runs until close).
  void close() { closed = true; }
  const std::atomic<bool>* stopping = nullptr;
  bool closed = false;

 private:
  int fd_;
};

class LoopbackServer {
 public:
  using Handler = std::function<void(const ReceivedRequest&, Connection&)>;
  explicit LoopbackServer(Handler handler);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  std::string url(std::string_view path) const;  // "http://127.0.0.1:<port><path>"
  std::vector<ReceivedRequest> requests() const;

 private:
  void accept_loop();
  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
  std::vector<ReceivedRequest> requests_;
};

}  // namespace orv::testing
