/*
 * Runs the local end of a browser sign-in on raw IPv4 sockets. Begin binds a listener and stores
 * it in a mutex-guarded map keyed by state; wait moves it out of the map and accepts connections
 * one at a time until serve reaches a verdict or the deadline passes. Begin must therefore come
 * before wait, and each stored listener serves one wait. Socket descriptors are held in UniqueFd,
 * so every return path closes them.
 */
#include "workspace/oauth.hpp"

#include "orv/process.hpp"
#include "orv/text.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

namespace orv::workspace {

namespace {

using process::UniqueFd;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kPoisoned = "oauth registry poisoned";
constexpr std::string_view kNoListener = "no pending oauth listener (duplicate begin or expired?)";
constexpr std::string_view kTimedOut = "OAuth timed out. Please try again.";

// A macro rather than a constant, because the answers below are joined from adjacent string
// literals at compile time. The HTML answers carry no Content-Length: the browser finds their end
// when the connection closes.
#define ORV_OAUTH_PAGE_HEAD                                                                                          \
  "<!doctype html><html><head><meta charset=utf-8><title>Orvanta</title><style>body{font-family:-apple-system,'Segoe " \
  "UI',sans-serif;display:flex;align-items:center;justify-content:center;min-height:100vh;margin:0;background:#"      \
  "f7f7f8;color:#333}div{text-align:center}h1{font-size:20px;margin-bottom:8px}p{color:#777;font-size:14px}</style></" \
  "head>"

constexpr std::string_view kSuccess =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\n\r\n" ORV_OAUTH_PAGE_HEAD
    "<body><div><h1>Sign-in complete</h1><p>You can close this tab and return to Orvanta.</p></div></body></html>";
constexpr std::string_view kFailure =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\n\r\n" ORV_OAUTH_PAGE_HEAD
    "<body><div><h1>Sign-in failed</h1><p>Please return to Orvanta and try again.</p></div></body></html>";
constexpr std::string_view kNotFound = "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

// The pending listeners by state. Marked unusable when something fails while its lock is held.
struct Registry {
  // Guards both members below; it is held only for map work, never while waiting on a socket.
  std::mutex lock;
  // Nothing resets this, so once set, every later begin and wait fails with kPoisoned.
  bool poisoned = false;
  // The transparent comparator lets wait look up a string_view without building a string.
  std::map<std::string, UniqueFd, std::less<>> listeners;
};

Registry& registry() {
  static Registry r;
  return r;
}

std::string errno_text(int code) { return std::error_code(code, std::generic_category()).message(); }

// Writes the whole answer; a failed or empty write ends it silently.
void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a browser that has already gone an ordinary error here instead of a
    // SIGPIPE, which by default would end the process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Waits until `fd` is readable or `limit` has passed; false on time-out.
Result<bool> wait_readable(int fd, std::chrono::milliseconds limit) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // poll takes an int and treats a negative time as endless, so the limit is clamped to 0
    // through INT32_MAX.
    const auto ms = static_cast<int>(std::max<std::int64_t>(0, std::min<std::int64_t>(limit.count(), INT32_MAX)));
    const auto started = Clock::now();
    const int r = ::poll(&p, 1, ms);
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return fail(errno_text(errno));
    // After a signal only the time left is waited again: 10000 ms interrupted after 4000 ms goes
    // on with 6000 ms.
    limit -= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    if (limit.count() <= 0) return false;
  }
}

// The request line's target: the first white-space separated word after "GET ".
std::string_view first_word(std::string_view s) {
  std::size_t begin = text::skip_white_space(s, 0);
  std::size_t end = begin;
  while (end < s.size() && text::white_space_length_at(s, end) == 0) {
    char32_t cp = 0;
    const std::size_t len = text::decode_utf8_at(s, end, cp);
    // A length of 0 still advances by one byte, so the loop ends on any input.
    end += len == 0 ? 1 : len;
  }
  return s.substr(begin, end - begin);
}

enum class Outcome { go_on, done };

// Judges one connection's request; answers the browser. `code` is set on success.
Outcome serve(int conn, std::string_view expected_state, Result<std::string>& result) {
  // One successful recv is all that is read, so the request line has to arrive within it and
  // within oauth_read_bytes; headers after it are ignored.
  std::string raw(oauth_read_bytes, '\0');
  ssize_t n;
  do {
    n = ::recv(conn, raw.data(), raw.size(), 0);
  } while (n < 0 && errno == EINTR);
  // The peer closed or failed before sending anything: there is nobody to answer, and the wait
  // goes on.
  if (n <= 0) return Outcome::go_on;
  raw.resize(static_cast<std::size_t>(n));
  const std::string request = text::to_valid_utf8(raw);
  std::string_view line = request;
  if (auto lf = line.find('\n'); lf != std::string_view::npos) {
    line = line.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  if (line.size() < 4 || !line.starts_with("GET ")) {
    send_all(conn, kFailure);
    return Outcome::go_on;
  }
  const std::string_view target = first_word(line.substr(4));
  // A request for some other path, such as a page icon, gets a 404 and leaves the sign-in pending.
  if (target.size() < 15 || !target.starts_with("/oauth/callback")) {
    send_all(conn, kNotFound);
    return Outcome::go_on;
  }
  const std::string_view query = split_query(target);
  // Looked at first, since a provider's refusal carries no code; its text is passed on as it
  // stands in the URL.
  if (auto error = query_param(query, "error")) {
    send_all(conn, kFailure);
    result = fail(fmt::format("authorization failed: {}", *error));
    return Outcome::done;
  }
  // A missing state reads as empty and cannot match, because begin refuses empty states. The
  // comparison uses the raw query text without percent-decoding, so the state must be made of
  // characters a URL carries unchanged.
  if (query_param(query, "state").value_or("") != expected_state) {
    send_all(conn, kFailure);
    result = fail("OAuth state mismatch. Please try again.");
    return Outcome::done;
  }
  auto code = query_param(query, "code");
  if (!code || code->empty()) {
    send_all(conn, kFailure);
    result = fail("OAuth callback missing code.");
    return Outcome::done;
  }
  // The browser is answered before the code is handed back, as the connection closes once the wait
  // returns.
  send_all(conn, kSuccess);
  result = std::string(*code);
  return Outcome::done;
}

}  // namespace

std::string_view split_query(std::string_view target) {
  const auto q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

std::optional<std::string_view> query_param(std::string_view query, std::string_view key) {
  std::size_t start = 0;
  for (;;) {
    const auto amp = query.find('&', start);
    const auto piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    // For the key "code", "code=a=b&state=x" gives "a=b", and "code=" gives an empty value. A bare
    // "code" without "=" is skipped, so it counts as absent.
    if (const auto eq = piece.find('='); eq != std::string_view::npos && piece.substr(0, eq) == key) {
      return piece.substr(eq + 1);
    }
    if (amp == std::string_view::npos) return std::nullopt;
    start = amp + 1;
  }
}

std::string_view oauth_success_response() { return kSuccess; }
std::string_view oauth_failure_response() { return kFailure; }
std::string_view oauth_not_found_response() { return kNotFound; }

Result<std::uint16_t> oauth_loopback_begin(std::string_view state) {
  if (state.empty() || state.size() > 128) return fail("invalid oauth state");
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return fail(fmt::format("bind loopback failed: {}", errno_text(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname below finds out which one it was.
  addr.sin_port = 0;
  // Once listen succeeds the kernel queues connections, so a redirect that arrives before the wait
  // starts is not lost.
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener.get(), 16) != 0) {
    return fail(fmt::format("bind loopback failed: {}", errno_text(errno)));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return fail(fmt::format("read local addr failed: {}", errno_text(errno)));
  }
  const std::uint16_t port = ntohs(addr.sin_port);
  auto& r = registry();
  std::lock_guard lock(r.lock);
  if (r.poisoned) return fail(std::string(kPoisoned));
  try {
    // A second begin with the same state replaces the first listener, whose port then stops
    // answering.
    r.listeners.insert_or_assign(std::string(state), std::move(listener));  // a replaced one closes here
  } catch (...) {
    r.poisoned = true;
    return fail(std::string(kPoisoned));
  }
  return port;
}

Result<std::string> oauth_loopback_wait(std::string_view state, std::optional<std::uint64_t> timeout_secs,
                                        const OAuthTimings& timings) {
  UniqueFd listener;
  {
    auto& r = registry();
    std::lock_guard lock(r.lock);
    if (r.poisoned) return fail(std::string(kPoisoned));
    auto it = r.listeners.find(state);
    if (it == r.listeners.end()) return fail(std::string(kNoListener));
    // Taken out under the lock and used after its release, so other sign-ins can begin or wait
    // meanwhile. A second wait for this state finds nothing, and after a time-out or failure a new
    // begin is needed.
    listener = std::move(it->second);
    r.listeners.erase(it);
  }
  std::chrono::milliseconds wait = timings.default_wait;
  if (timeout_secs) {
    // Capping the count before multiplying keeps huge requests from overflowing: with the default
    // timings the cap is 600, so 5000 waits 600 seconds. A request of 0 times out at once.
    const auto cap_secs = static_cast<std::uint64_t>(timings.max_wait / timings.second);
    wait = timings.second * static_cast<std::int64_t>(std::min(*timeout_secs, cap_secs));
  }
  const auto deadline = Clock::now() + wait;
  for (;;) {
    // Rounded up so that a remainder under a millisecond still counts as 1 and not as time run
    // out.
    const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (remaining.count() <= 0) return fail(std::string(kTimedOut));
    auto ready = wait_readable(listener.get(), remaining);
    if (!ready) return fail(fmt::format("loopback accept failed: {}", ready.error()));
    if (!*ready) return fail(std::string(kTimedOut));
    UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) {
      // These concern one connection attempt or a signal, not the listener, so accepting goes on
      // under the same deadline.
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      return fail(fmt::format("loopback accept failed: {}", errno_text(errno)));
    }
    // Connections are handled in turn, so without this limit one that never sends would block the
    // real redirect behind it.
    auto readable = wait_readable(conn.get(), timings.read_limit);
    if (!readable || !*readable) continue;  // silent or broken: closed without an answer
    // A placeholder: serve fills it in before it returns done, and on go_on it is discarded.
    Result<std::string> result = fail(std::string());
    if (serve(conn.get(), state, result) == Outcome::done) return result;
  }
}

void register_oauth_commands(host::CommandTable& table) {
  table.add({"oauth_loopback_begin", host::Runs::task, [](host::CommandContext& ctx) -> host::Reply {
               auto state = ctx.args().text("state");
               if (!state) return fail(std::move(state).error());
               auto port = oauth_loopback_begin(*state);
               if (!port) return fail(std::move(port).error());
               return *port;
             }});
  table.add({"oauth_loopback_wait", host::Runs::task, [](host::CommandContext& ctx) -> host::Reply {
               auto state = ctx.args().text("state");
               if (!state) return fail(std::move(state).error());
               auto timeout = ctx.args().opt_whole("timeoutSecs");
               if (!timeout) return fail(std::move(timeout).error());
               auto code = oauth_loopback_wait(*state, *timeout);
               if (!code) return fail(std::move(code).error());
               return *code;
             }});
}

}  // namespace orv::workspace
