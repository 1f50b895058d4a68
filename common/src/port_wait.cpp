/*
 * Waits until something accepts TCP connections on a loopback port. wait_for_port() repeats
 * try_connect(), pausing between tries, until one succeeds or the total time has passed; a probe
 * connection is closed as soon as its outcome is known.
 */
#include "orv/port_wait.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace orv::net {
namespace {

// One connection attempt with its own time limit.
bool try_connect(std::uint16_t port, std::chrono::milliseconds limit) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    connected = true;
  } else if (errno == EINPROGRESS) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    pollfd p{fd, POLLOUT, 0};
    for (;;) {
      // Worked out afresh on each pass, so an interrupted poll does not restart the limit.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      const int r = ::poll(&p, 1, static_cast<int>(left > 0 ? left : 0));
      if (r < 0 && errno == EINTR) continue;
      if (r == 1) {
        int error = 0;
        socklen_t len = sizeof error;
        // The socket also turns writable when the connection is refused; SO_ERROR tells the two
        // apart.
        connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
      }
      break;
    }
  }
  ::close(fd);
  return connected;
}

}  // namespace

bool wait_for_port(std::uint16_t port, const PortWaitLimits& limits) {
  const auto deadline = std::chrono::steady_clock::now() + limits.total;
  for (;;) {
    // Checked only before an attempt, so the call can run past the total by one attempt and one
    // pause. A total of zero gives false without trying.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (try_connect(port, limits.connect)) return true;
    std::this_thread::sleep_for(limits.pause);
  }
}

}  // namespace orv::net
