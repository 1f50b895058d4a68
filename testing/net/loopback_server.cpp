/*
 * Runs a small HTTP server on real loopback sockets so that a test's handler decides every byte of
 * the answer. The constructor binds and starts an acceptor thread, which gives each accepted
 * connection a worker that reads a request, records it and calls the handler, then loops for the
 * next one. The mutex guards the recorded requests, the socket list and the worker list, while the
 * atomic stop flag ends both the accept loop and handler pauses. Sockets are closed only in the
 * destructor, after all threads are joined.
 */
#include "loopback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace orv::testing {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string ReceivedRequest::header(std::string_view name) const {
  // The colon is part of the search text, so asking for "content" does not match "Content-Length".
  const std::string want = lower(name) + ":";
  // Starting at the first CRLF skips the request line. The stored head lacks its final blank line,
  // so the last header has no CRLF after it and is taken up to the end.
  std::size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos + 2 < head.size()) {
    const std::size_t next = head.find("\r\n", pos + 2);
    const std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    if (lower(line).starts_with(want)) {
      std::string v = line.substr(want.size());
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      return v;
    }
    pos = next;
  }
  return {};
}

bool Connection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE would
    // end the whole test process. The call may take only part of the bytes, hence the loop.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool Connection::respond(int status, std::string_view content_type, std::string_view body,
                         std::string_view extra_headers) {
  // The blank line is added straight after extra_headers, so each extra header must bring its own
  // CRLF, as in "X-Thing: a b\r\n".
  std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + std::string(content_type) +
                     "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + std::string(extra_headers) + "\r\n";
  return send(head) && send(body);
}

bool Connection::pause_ms(int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    // Checked every 5 ms so that the destructor need not sit out a handler's 3 s pause.
    if (stopping && stopping->load()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

LoopbackServer::LoopbackServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket");
  // The port stays 0, which lets the system choose a free one; getsockname below reads it back.
  // Tests can therefore run side by side.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("bind/listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because the loop uses the listening socket at once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackServer::~LoopbackServer() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  // With the acceptor gone, no worker or socket can be added, so the lists below are final.
  acceptor_.join();
  ::close(listen_fd_);
  {
    // Shutting the sockets down wakes workers blocked in recv. The lock is dropped before the
    // joins, since a worker may need it to record a request.
    std::lock_guard<std::mutex> hold(mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& w : workers_) w.join();
  // Closed after the joins, so no worker can still be using a number that the system hands out
  // again.
  for (int fd : open_fds_) ::close(fd);
}

std::string LoopbackServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<ReceivedRequest> LoopbackServer::requests() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return requests_;
}

void LoopbackServer::accept_loop() {
  for (;;) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms limit bounds how long a stop can go unnoticed. On a timeout or an interrupted call
    // revents is 0 and the loop goes round again.
    if (::poll(&p, 1, 50) < 0 && errno != EINTR) return;
    if (stopping_) return;
    if (!(p.revents & POLLIN)) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> hold(mutex_);
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] {
      // Requests on one connection, one after another (keep-alive).
      std::string buf;
      for (;;) {
        std::size_t end;
        while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
          char chunk[65536];
          const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
          if (n <= 0) goto done;
          buf.append(chunk, static_cast<std::size_t>(n));
        }
        {
          ReceivedRequest req;
          req.head = buf.substr(0, end);
          buf.erase(0, end + 4);
          const auto sp1 = req.head.find(' ');
          const auto sp2 = req.head.find(' ', sp1 + 1);
          req.method = req.head.substr(0, sp1);
          // For "GET /p HTTP/1.1" the spaces are at 3 and 6, so the target is 2 characters from
          // position 4: "/p".
          req.target = req.head.substr(sp1 + 1, sp2 - sp1 - 1);
          const std::string cl = req.header("content-length");
          const std::size_t want = cl.empty() ? 0 : std::stoul(cl);
          while (buf.size() < want) {
            char chunk[65536];
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) goto done;
            buf.append(chunk, static_cast<std::size_t>(n));
          }
          req.body = buf.substr(0, want);
          // Removes just this request's body; bytes of a following request stay in buf for the
          // next round.
          buf.erase(0, want);
          {
            // Recorded before the handler answers, so a client that has its response will find the
            // request in requests(). The handler then runs without the lock, possibly on several
            // workers at once.
            std::lock_guard<std::mutex> h(mutex_);
            requests_.push_back(req);
          }
          Connection c(fd);
          c.stopping = &stopping_;
          handler_(req, c);
          if (c.closed) goto done;
        }
      }
    done:
      ::shutdown(fd, SHUT_RDWR);
    });
  }
}

}  // namespace orv::testing
