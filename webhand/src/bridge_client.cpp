// The client side of app's local browser bridge: one HTTP/1.1 POST per call on a new loopback
// connection, authenticated by the token app keeps in the data root.
#include "webhand/browser_tools.hpp"

#include "orv/data_root.hpp"
#include "orv/json.hpp"
#include "orv/process.hpp"
#include "orv/safe_file.hpp"
#include "orv/text.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace webhand {
namespace {

// Bounds only the wait for the connection to be established; waiting for the reply has its own
// limit.
constexpr int kConnectTimeoutMs = 3000;
constexpr int kReadTimeoutSeconds = 30;
// Counted after trimming; a shorter token is treated as if there were none.
constexpr std::size_t kMinTokenBytes = 32;

// The socket layer's description of a system error: its message and number.
std::string os_error(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

// Connects to 127.0.0.1:port, waiting at most the connect time-out.
orv::Result<orv::process::UniqueFd> connect_loopback(std::uint16_t port) {
  // Non-blocking from the start, so that connect returns at once and poll can bound the wait.
  orv::process::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return orv::fail(os_error(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return orv::fail(os_error(errno));
    pollfd p{fd.get(), POLLOUT, 0};
    int r;
    // A signal that interrupts poll is not a connection failure, so the wait is taken up again.
    do {
      r = ::poll(&p, 1, kConnectTimeoutMs);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return orv::fail(os_error(errno));
    if (r == 0) return orv::fail("connection timed out");
    // Writability only says that the attempt has ended. SO_ERROR tells how: 0 is success, anything
    // else, such as a refused connection, is the error to report.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return orv::fail(os_error(errno));
    if (err != 0) return orv::fail(os_error(err));
  }
  // Blocking mode is restored because send_all and receive_all treat EAGAIN as a failure, and the
  // receive time-out set later works only on a blocking socket.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return orv::fail(os_error(errno));
  return fd;
}

// Sends all of `data`, going on after partial writes by dropping the bytes already accepted.
// MSG_NOSIGNAL turns a connection closed by the peer into an EPIPE error instead of a SIGPIPE that
// would end the process.
orv::Result<> send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return orv::fail(os_error(errno));
    }
    if (n == 0) return orv::fail("failed to write whole buffer");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Reads until the peer closes, which is why the request asks for "Connection: close";
// Content-Length in the reply is not consulted. An error or an expired time-out discards what had
// arrived. UTF-8 is checked on the whole text, since a character may be split between two recv
// calls.
orv::Result<std::string> receive_all(int fd) {
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return orv::fail(os_error(errno));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (!orv::text::is_valid_utf8(out)) return orv::fail("stream did not contain valid UTF-8");
  return out;
}

// nlohmann's message without its "[json.exception....] " prefix.
std::string parser_message(const std::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with('[')) {
    if (const auto close = text.find("] "); close != std::string_view::npos) text.remove_prefix(close + 2);
  }
  return std::string(text);
}

}  // namespace

// An unresolved root, an unreadable file, invalid UTF-8 and a short token all give the same empty
// string, so callers cannot tell them apart.
std::string read_bridge_token() {
  const auto root = orv::data_root::resolve_data_root(orv::platform::system_host(), orv::data_root::Logging::off);
  if (!root) return {};
  const auto content = orv::safe_file::read_whole(*root / std::string(kBridgeTokenFile));
  if (!content || !orv::text::is_valid_utf8(*content)) return {};
  const std::string& text = *content;
  const std::string_view token = orv::text::trim_unicode_space(text);
  // A 32-byte token followed by a line feed passes, 31 bytes and a line feed do not. The view
  // points into `content`, so it is copied before returning.
  return token.size() >= kMinTokenBytes ? std::string(token) : std::string();
}

std::string bridge_request(std::string_view path, std::string_view body, std::string_view token) {
  std::string request;
  // The fixed text takes 133 bytes and the length at most 20 digits, so 160 covers both without
  // growing the string.
  request.reserve(160 + path.size() + token.size() + body.size());
  request.append("POST ").append(path).append(" HTTP/1.1\r\n");
  request.append("Host: 127.0.0.1:").append(std::to_string(kBridgePort)).append("\r\n");
  request.append("Content-Type: application/json\r\n");
  request.append("Authorization: Bearer ").append(token).append("\r\n");
  request.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  request.append("Connection: close\r\n\r\n");
  request.append(body);
  return request;
}

// Returns a view into `reply`, which must outlive it. The body starts after the first blank line
// and stops before the next one, if there is one; without a second, find gives npos and substr
// keeps the rest. A reply with no blank line gives an empty body, which the JSON parser then
// rejects. The status line is not examined.
std::string_view reply_body(std::string_view reply) {
  const auto head_end = reply.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return {};
  std::string_view body = reply.substr(head_end + 4);
  return body.substr(0, body.find("\r\n\r\n"));
}

orv::Result<nlohmann::json> post_to_bridge(std::string_view path, std::string_view body) {
  auto connected = connect_loopback(kBridgePort);
  if (!connected) return orv::fail("连接主进程失败：" + connected.error());
  // Owns the socket until the function returns, on the error paths too.
  const orv::process::UniqueFd fd = std::move(*connected);

  // Limits each recv, not the reply as a whole. When it expires, recv fails with EAGAIN and
  // receive_all reports that as an error.
  const timeval timeout{kReadTimeoutSeconds, 0};
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) return orv::fail(os_error(errno));

  // An empty token is no error here: the request still goes out, with nothing after "Bearer".
  const std::string token = read_bridge_token();
  if (auto sent = send_all(fd.get(), bridge_request(path, body, token)); !sent) return orv::fail(sent.error());
  auto reply = receive_all(fd.get());
  if (!reply) return orv::fail(reply.error());

  const std::string_view body_text = reply_body(*reply);
  // Measured on the raw text, so a reply nested too deeply is refused before a tree is built from
  // it.
  if (orv::json::nesting_depth(body_text) > orv::json::max_nesting_depth) {
    return orv::fail("解析响应失败：nesting deeper than " + std::to_string(orv::json::max_nesting_depth) + " levels");
  }
  try {
    return nlohmann::json::parse(body_text);
  } catch (const nlohmann::json::exception& e) {
    return orv::fail("解析响应失败：" + parser_message(e));
  }
}

}  // namespace webhand
