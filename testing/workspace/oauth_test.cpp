/*
 * Drives the OAuth loopback listener over real sockets on 127.0.0.1. A begin call registers a
 * state and returns a port; the wait for that state then serves connections on another thread
 * until one of them decides the outcome, while the test thread plays the browser and compares
 * whole responses. Pending listeners are kept by state between calls, so begin has to come before
 * wait and the tests use different states.
 */
#include "workspace/oauth.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <thread>

using namespace orv::workspace;
using namespace std::chrono_literals;

namespace {

// Scaled down: one "second" of timeoutSecs is 20 ms, the cap 600 of them, a silent connection
// is dropped after 200 ms.
OAuthTimings fast() {
  OAuthTimings t;
  t.second = 20ms;
  t.default_wait = 2000ms;
  t.max_wait = 12000ms;
  t.read_limit = 200ms;
  return t;
}

// Takes the port in host byte order. The caller owns the returned descriptor and must close it; -1
// means the connection failed.
int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends raw bytes on a fresh connection and reads the answer until the server closes.
std::string talk(std::uint16_t port, std::string_view request) {
  const int fd = connect_to(port);
  // This marker differs from an empty answer, which means the connection was accepted and closed
  // without a reply.
  if (fd < 0) return "<refused>";
  // MSG_NOSIGNAL turns a send to a closed connection into an error; otherwise SIGPIPE would end
  // the whole test program.
  if (!request.empty()) (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[4096];
  // A result of 0 is the server closing, a negative one an error; both end the loop. The server
  // has to close after answering, or this blocks.
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return answer;
}

std::string get(std::string_view target) { return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

// The state is copied into the lambda, so the thread does not depend on the caller's string.
// launch::async matters: a deferred task would run only at get(), and talk() would wait for a
// server that has not started.
std::future<orv::Result<std::string>> wait_async(std::string state, std::optional<std::uint64_t> secs) {
  return std::async(std::launch::async, [state, secs] { return oauth_loopback_wait(state, secs, fast()); });
}

}  // namespace

TEST(OAuth, StateLimits) {
  EXPECT_TRUE(oauth_loopback_begin(std::string(128, 's')));
  EXPECT_EQ(oauth_loopback_begin("").error(), "invalid oauth state");
  EXPECT_EQ(oauth_loopback_begin(std::string(129, 's')).error(), "invalid oauth state");
  std::string wide;
  // 43 characters of 3 bytes make 129 bytes: the limit of 128 counts bytes, not characters.
  for (int i = 0; i < 43; ++i) wide += "中";
  EXPECT_EQ(oauth_loopback_begin(wide).error(), "invalid oauth state");
  EXPECT_EQ(oauth_loopback_wait("never-begun", 1, fast()).error(), "no pending oauth listener (duplicate begin or expired?)");
}

TEST(OAuth, CodeComesBackAndTheBrowserGetsTheSuccessPage) {
  const auto port = oauth_loopback_begin("st1").value();
  auto waiting = wait_async("st1", std::nullopt);
  // Requests that do not decide go on: a favicon, a POST, a short line, a silent connection.
  EXPECT_EQ(talk(port, get("/favicon.ico")), oauth_not_found_response());
  EXPECT_EQ(talk(port, "POST /oauth/callback?code=c&state=st1 HTTP/1.1\r\n\r\n"), oauth_failure_response());
  EXPECT_EQ(talk(port, "GE\r\n"), oauth_failure_response());
  // This call blocks until the read limit of 200 ms drops the connection, after which the same
  // wait still serves the next request.
  EXPECT_EQ(talk(port, ""), "") << "a connection that sends nothing is closed without an answer";
  // With two state values the first one counts. The code comes back still percent-encoded.
  EXPECT_EQ(talk(port, get("/oauth/callback?code=a%2Fb&state=st1&state=other")), oauth_success_response());
  auto code = waiting.get();
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, "a%2Fb");
  // A finished wait has used up its entry, so the same state is unknown until the next begin.
  EXPECT_EQ(oauth_loopback_wait("st1", 1, fast()).error(), "no pending oauth listener (duplicate begin or expired?)");
  EXPECT_EQ(talk(port, get("/oauth/callback")), "<refused>") << "the listener is closed";
}

TEST(OAuth, DecisiveFailures) {
  // The rows show the order of the checks. An error parameter wins even when it is empty and a
  // good code and state follow; a missing state is a mismatch; an empty code counts as missing.
  // The last row shows that the path is matched by its prefix, since /oauth/callbackx is still
  // handled as a callback.
  struct Case {
    std::string target;
    std::string error;
  } cases[] = {
      {"/oauth/callback?error=access_denied", "authorization failed: access_denied"},
      {"/oauth/callback?error=&code=x&state=s", "authorization failed: "},
      {"/oauth/callback?code=x", "OAuth state mismatch. Please try again."},
      {"/oauth/callback?state=s&code=", "OAuth callback missing code."},
      {"/oauth/callbackx?state=s", "OAuth callback missing code."},
  };
  for (const auto& c : cases) {
    const auto port = oauth_loopback_begin("s").value();
    // 50 scaled seconds are 1 second. Reusing the state "s" in each round works because get()
    // below ends the wait before the next begin.
    auto waiting = wait_async("s", 50);
    EXPECT_EQ(talk(port, get(c.target)), oauth_failure_response()) << c.target;
    EXPECT_EQ(waiting.get().error(), c.error) << c.target;
  }
  const auto port = oauth_loopback_begin("s").value();
  auto waiting = wait_async("s", 50);
  // The parameter is split at its first "=", so the rest of "x=y" stays in the value.
  EXPECT_EQ(talk(port, get("/oauth/callback/more?code=x=y&state=s")), oauth_success_response());
  EXPECT_EQ(waiting.get().value(), "x=y");
}

TEST(OAuth, SecondBeginReplacesTheFirstListener) {
  const auto first = oauth_loopback_begin("dup").value();
  const auto second = oauth_loopback_begin("dup").value();
  EXPECT_NE(first, second);
  // No wait is running yet, so begin itself must have closed the old socket. Were it still
  // listening, the connection would sit in the backlog and talk() would hang.
  EXPECT_EQ(talk(first, get("/oauth/callback?code=1&state=dup")), "<refused>");
  auto waiting = wait_async("dup", 50);
  EXPECT_EQ(talk(second, get("/oauth/callback?code=2&state=dup")), oauth_success_response());
  EXPECT_EQ(waiting.get().value(), "2");
}

TEST(OAuth, Deadlines) {
  (void)oauth_loopback_begin("t0").value();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(oauth_loopback_wait("t0", 0, fast()).error(), "OAuth timed out. Please try again.");
  // Zero seconds is a real deadline and does not select the default wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 100ms);
  // A timeout removes the pending entry too, so the error changes on the second call.
  EXPECT_EQ(oauth_loopback_wait("t0", 0, fast()).error(), "no pending oauth listener (duplicate begin or expired?)");

  // 900 waits as long as 600 (12 s scaled to the test's second of 20 ms): check it is still
  // waiting after 10 of our seconds, then answer it.
  const auto port = oauth_loopback_begin("t900").value();
  auto waiting = wait_async("t900", 900);
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(talk(port, get("/oauth/callback?code=late&state=t900")), oauth_success_response());
  EXPECT_EQ(waiting.get().value(), "late");

  (void)oauth_loopback_begin("t2").value();
  const auto t2 = std::chrono::steady_clock::now();
  EXPECT_EQ(oauth_loopback_wait("t2", 2, fast()).error(), "OAuth timed out. Please try again.");
  // 2 scaled seconds are 40 ms. Only the lower bound is checked, as a busy machine may return
  // later.
  EXPECT_GE(std::chrono::steady_clock::now() - t2, 40ms);
}

TEST(OAuth, CurlSeesTheExactResponses) {
  const auto port = oauth_loopback_begin("curl").value();
  auto waiting = wait_async("curl", 100);
  // With -i curl prints the status line and headers as well, so the comparison covers the full
  // response.
  const std::string base = "curl -s -i --max-time 5 http://127.0.0.1:" + std::to_string(port);
  auto run = [](const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    ::pclose(pipe);
    return out;
  };
  EXPECT_EQ(run(base + "/favicon.ico"), oauth_not_found_response());
  // The single quotes keep the shell from reading "&" as its background operator.
  EXPECT_EQ(run(base + "'/oauth/callback?state=curl&code=abc'"), oauth_success_response());
  EXPECT_EQ(waiting.get().value(), "abc");
}

TEST(OAuth, QueryHelpers) {
  EXPECT_EQ(split_query("/oauth/callback"), "");
  EXPECT_EQ(split_query("/p?a=1?b"), "a=1?b");
  // Empty pairs are skipped and the first of two equal names wins.
  EXPECT_EQ(query_param("a=1&&b=2&a=3", "a").value(), "1");
  // Present but empty differs from absent; the "error=" case above relies on this.
  EXPECT_EQ(query_param("flag&b=", "b").value(), "");
  // Names are case-sensitive, and "flag" without "=" does not disturb the search.
  EXPECT_FALSE(query_param("flag&B=1", "b").has_value());
  EXPECT_FALSE(query_param("", "code").has_value());
}
