/*
 * Lets one process per key hold an abstract Unix socket name, and makes later launches hand their
 * arguments and working directory to it. claim_instance tries to connect first: if that works it
 * sends one line of JSON and waits for `ok`, otherwise it binds the name and returns a listener.
 * The holder calls accept_one to read such a line, acknowledge it and return the hand-over. Both
 * directions use the same framing, text ended by a line feed.
 */
#include "host/single_instance.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace orv::host {

namespace {

// A launch that connected writes its hand-over at once: the first instance never waits long.
constexpr int accept_read_timeout_ms = 500;

// Abstract names are compared over the exact length given, so the result counts the family field,
// the leading NUL and the name, not the whole struct. Key `abc` gives a 20-byte name and the
// length 2 + 1 + 20 = 23. Both bind and connect must use this same length.
socklen_t make_address(const std::string& key, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string name = "orvanta-instance-" + key;
  const auto len = std::min(name.size(), sizeof(addr.sun_path) - 2);
  std::memcpy(addr.sun_path + 1, name.data(), len);  // leading NUL: abstract name
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + len);
}

// A timeout (0) and a poll error (-1) both give false. A hang-up counts as ready, so the next recv
// is what discovers the closed peer.
bool wait_ready(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, timeout_ms) == 1;
}

bool write_all(int fd, std::string_view data, int timeout_ms) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE could
    // end the process.
    const auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!wait_ready(fd, POLLOUT, timeout_ms)) return false;
      continue;
    }
    if (n <= 0) return false;
    // send may accept only part of the data, so the loop goes on with the remainder.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads up to the first line feed (at most 1 MiB).
std::optional<std::string> read_line(int fd, int timeout_ms) {
  std::string out;
  char buf[4096];
  // The size is tested before each read, so `out` can pass the limit by at most 4095 bytes before
  // a missing line feed ends the loop.
  while (out.size() < (1u << 20)) {
    if (!wait_ready(fd, POLLIN, timeout_ms)) return std::nullopt;
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // Zero means the peer closed: a partial line is dropped, not returned.
    if (n <= 0) return std::nullopt;
    out.append(buf, static_cast<std::size_t>(n));
    if (const auto nl = out.find('\n'); nl != std::string::npos) return out.substr(0, nl);
  }
  return std::nullopt;
}

}  // namespace

InstanceListener::~InstanceListener() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<Handover> InstanceListener::accept_one() {
  // The listener is non-blocking, so an empty queue returns nullopt at once and ends a caller's
  // draining loop. The accepted socket does not inherit that flag; read_line polls before each
  // recv instead.
  const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return std::nullopt;
  std::optional<Handover> result;
  if (auto line = read_line(client, accept_read_timeout_ms)) {
    Handover h;
    // Parsing with exceptions off turns bad JSON into a value that is not an object. The hand-over
    // is then empty but still returned and acknowledged, so the launch counts as a wake-up.
    const auto j = nlohmann::json::parse(*line, nullptr, false);
    if (j.is_object()) {
      if (auto it = j.find("args"); it != j.end() && it->is_array()) {
        for (const auto& a : *it) {
          if (a.is_string()) h.args.push_back(a.get<std::string>());
        }
      }
      if (auto it = j.find("cwd"); it != j.end() && it->is_string()) h.cwd = it->get<std::string>();
    }
    result = std::move(h);
    write_all(client, "ok\n", accept_read_timeout_ms);
  }
  ::close(client);
  return result;
}

std::string instance_key(const std::string& identifier) {
  if (const char* k = std::getenv("ORV_INSTANCE_KEY"); k && *k) return k;
  // Abstract names are not separated by user, so the user id keeps two users' instances apart:
  // `app` and user 1000 give `app-1000`.
  return fmt::format("{}-{}", identifier, ::getuid());
}

Result<InstanceClaim> claim_instance(const std::string& key, const Handover& mine, std::chrono::milliseconds io_timeout) {
  sockaddr_un addr{};
  const auto addr_len = make_address(key, addr);
  const int timeout_ms = static_cast<int>(io_timeout.count());
  nlohmann::json message{{"args", mine.args}, {"cwd", mine.cwd}};
  // Arguments and paths need not be UTF-8; the replace handler substitutes bad bytes where the
  // default would throw. Line feeds inside strings are escaped, so the one appended is the only
  // raw one.
  const std::string line = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  bool reached_instance = false;
  for (int attempt = 0; attempt < 5; ++attempt) {
    // A running instance?
    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0) return fail(fmt::format("socket: {}", std::strerror(errno)));
    if (::connect(client, reinterpret_cast<sockaddr*>(&addr), addr_len) == 0) {
      // From here on this launch never runs as an instance of its own: the running one may be
      // stopped or busy, but it holds the name, and our hand-over waits in its queue.
      reached_instance = true;
      const bool sent = write_all(client, line, timeout_ms);
      const auto ack = sent ? read_line(client, timeout_ms) : std::nullopt;
      ::close(client);
      // A complete send settles the matter even without an answer: another attempt could deliver
      // the same hand-over twice.
      if (sent) return InstanceClaim{nullptr, true, ack && *ack == "ok"};
      ::usleep(100'000);
      continue;
    }
    ::close(client);
    // None: become the first.
    const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (server < 0) return fail(fmt::format("socket: {}", std::strerror(errno)));
    if (::bind(server, reinterpret_cast<sockaddr*>(&addr), addr_len) == 0 && ::listen(server, 64) == 0) {
      return InstanceClaim{std::make_unique<InstanceListener>(server), false, false};
    }
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(server);
    if (err != EADDRINUSE) return fail(fmt::format("bind: {}", std::strerror(err)));
    ::usleep(50'000);  // another launch won the race: hand over to it
  }
  // Connected but never sent everything: reported as handed over without acknowledgement, so the
  // caller still does not become a second instance.
  if (reached_instance) return InstanceClaim{nullptr, true, false};
  return fail("the running instance does not answer");
}

}  // namespace orv::host
