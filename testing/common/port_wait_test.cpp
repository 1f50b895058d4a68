// wait_for_port against real loopback listeners.

#include "orv/port_wait.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

using namespace std::chrono_literals;
using orv::net::PortWaitLimits;
using orv::net::wait_for_port;

namespace {

// A loopback socket bound to an ephemeral port; listening only once `listen()` is called.
class Listener {
 public:
  Listener() {
    // sin_port stays zero, which asks the kernel for a free port; getsockname can tell which one
    // only after the bind.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd_); }
  // The kernel completes connections into the backlog by itself, so the tests never need to call
  // accept.
  void listen() { ::listen(fd_, 8); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace

TEST(PortWait, ListeningPortAnswersAtTheFirstAttempt) {
  Listener l;
  l.listen();
  const auto start = std::chrono::steady_clock::now();
  // The pause is as long as the bound checked below, so a single needless pause would fail the
  // test.
  EXPECT_TRUE(wait_for_port(l.port(), {.total = 30s, .connect = 5s, .pause = 20s}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "no pause before success";
}

TEST(PortWait, ListenerStartedLateIsFound) {
  Listener l;  // bound, not yet listening: connections are refused
  std::thread opener([&] {
    std::this_thread::sleep_for(300ms);
    l.listen();
  });
  // Refused attempts repeat about every 50 ms until the thread listens at 300 ms. This is an
  // EXPECT so that a failure still reaches the join; destroying a joinable thread would end the
  // program.
  EXPECT_TRUE(wait_for_port(l.port(), {.total = 10s, .connect = 500ms, .pause = 50ms}));
  opener.join();
}

TEST(PortWait, GivesUpAtItsLimit) {
  Listener l;  // never listens
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait_for_port(l.port(), {.total = 400ms, .connect = 100ms, .pause = 100ms}));
  const auto took = std::chrono::steady_clock::now() - start;
  // Refusals come back at once, so lasting 400 ms shows that the attempts went on for the whole
  // limit.
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 10s) << "gives up instead of waiting on";
}
