#pragma once
// The local browser bridge's HTTP/1.1 subset, without sockets: the request reader (fed the bytes
// as they arrive), the header lookup, the three checks, the routes and the response text.
// One request per connection; 2 MiB for head and body together.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orv::browser {

inline constexpr std::size_t bridge_read_chunk = 8192;
inline constexpr std::size_t bridge_request_limit = 2 * 1024 * 1024;

struct BridgeRequest {
  std::string head;  // up to and including the first CR LF CR LF, invalid UTF-8 repaired
  std::string body;  // Content-Length bytes after the head, repaired the same way
};

// Reads one request from the bytes fed to it.
class BridgeRequestReader {
 public:
  enum class State { need_more, done, failed };

  // Appends bytes read from the peer; an empty span means the peer closed its sending side.
  State feed(std::string_view bytes);
  State state() const noexcept { return state_; }
  // The reading failure's text ("连接关闭（请求头不完整）", "请求头过大", "请求体过大",
  // "连接关闭（请求体不完整）"), once failed.
  const std::string& error() const noexcept { return error_; }
  // The request, once done.
  BridgeRequest request() const;

 private:
  State fail_with(std::string text);
  std::string buffer_;
  std::size_t head_length_ = 0;  // 0 until the blank line was seen
  std::size_t content_length_ = 0;
  State state_ = State::need_more;
  std::string error_;
};

// The value of the first head line whose name (before the first ':', trimmed) equals `name`
// ignoring ASCII case, trimmed; empty when none.
std::string find_header(std::string_view head, std::string_view name);

// The body's string member `key`; absent when the body is not a JSON object or the member is
// missing or not a string.
std::optional<std::string> json_str_field(std::string_view body, std::string_view key);

// The Content-Length of a head: the first line named content-length whose value is an unsigned
// decimal number (a leading '+' allowed) that fits 64 bits; 0 when none.
std::uint64_t content_length_of(std::string_view head);

enum class BridgeRoute { eval, type, click, status, navigate, screenshot };

// A response: its status line text ("200 OK", ...) and body.
struct BridgeResponse {
  std::string status;
  std::string body;
};

// The checks before a route, in order: request line, Host, Authorization, Content-Type, path.
// The route, or the refusal to send.
struct CheckedRequest {
  std::optional<BridgeRoute> route;
  std::optional<BridgeResponse> refusal;
};
CheckedRequest check_bridge_request(std::string_view head, std::string_view token);

// Whether a Host value names this machine's loopback by the names the bridge answers to: exactly
// "127.0.0.1" or "localhost", alone or with a port. A name that only begins with one of them
// (localhost.example.com) is another host, as a DNS-rebinding page would send it.
bool is_bridge_host(std::string_view host);

// The address a bridge navigation may open, as the browser will read it (tabs and line breaks
// removed, surrounding control characters and spaces trimmed), or the refusal text. The bridge
// serves the agent, so it opens web pages only: http, https and about:blank; file:, data:,
// javascript:, chrome: and every other scheme would hand local files or the browser itself to
// whatever drives the agent.
struct BridgeAddress {
  std::optional<std::string> url;
  std::string refusal;
};
BridgeAddress check_bridge_address(std::string_view url);

// "HTTP/1.1 <status>", the JSON content type, Content-Length, Connection: close, blank line, body.
std::string bridge_response_text(const BridgeResponse& response);

// The reply envelope: {"data":…,"ok":true} from the data's JSON text, or {"error":…,"ok":false}.
std::string bridge_success(std::string_view data_json);
std::string bridge_failure(std::string_view error);

}  // namespace orv::browser
