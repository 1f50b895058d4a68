/*
 * Turns the raw bytes of one HTTP request to the bridge into a route and a JSON body, and builds
 * the answer texts. The reader gathers bytes until head and body are complete, and the head then
 * passes a chain of checks that ends in a route or a ready refusal. The route's arguments are read
 * from the body one string at a time, and an address to open must pass its own check. Only the
 * reader holds state, and no function here touches a socket.
 */
#include "browser/bridge_protocol.hpp"

#include "orv/json.hpp"
#include "orv/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <utility>

namespace orv::browser {
namespace {

constexpr std::string_view blanks = " \t\r\n\v\f";

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// Folds ASCII letters only, so the result does not depend on the locale; other bytes must match
// exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Calls fn(line) for each line of the head (split at LF, one trailing CR removed); stops when
// fn returns true.
template <class F>
void for_each_line(std::string_view head, F fn) {
  while (!head.empty()) {
    const auto lf = head.find('\n');
    std::string_view line = head.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (fn(line)) return;
    if (lf == std::string_view::npos) return;
    head.remove_prefix(lf + 1);
  }
}

// Takes digits after at most one '+': "+12" gives 12, while "", "-1" and "1 2" give nothing.
std::optional<std::uint64_t> parse_length(std::string_view value) {
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying: n * 10 + digit fits only while n <= (UINT64_MAX - digit) / 10.
    // Without this a very long number would wrap round to a small length.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

BridgeResponse plain(std::string status, std::string body) { return {std::move(status), std::move(body)}; }

// These texts reach the agent's dispatcher as a browser tool's failure, which takes "http",
// "connect", "连接", "refused" or "9300" in one to mean that the bridge is down (and then waits for
// a browser launch): so they carry none of them, and nothing of the refused address.
constexpr std::string_view text_address_without_scheme = "网址需以 HTTPS:// 或 HTTP:// 开头";
constexpr std::string_view text_address_refused =
    "浏览器工具只能打开 HTTP、HTTPS 网址或 about:blank，本地文件和其他协议的地址不能打开";

}  // namespace

// Failure is final: feed returns at once in any state but need_more, so the first error text
// stays.
BridgeRequestReader::State BridgeRequestReader::fail_with(std::string text) {
  error_ = std::move(text);
  return state_ = State::failed;
}

// Empty `bytes` mean that the peer has ended its stream. A head_length_ of 0 marks the head phase;
// once the blank line is found it is at least 4, and later bytes belong to the body.
BridgeRequestReader::State BridgeRequestReader::feed(std::string_view bytes) {
  if (state_ != State::need_more) return state_;
  if (head_length_ == 0) {
    if (bytes.empty()) return fail_with("连接关闭（请求头不完整）");
    // Only the new bytes and the three before them can complete the blank line.
    const std::size_t from = buffer_.size() < 3 ? 0 : buffer_.size() - 3;
    // `from` depends on the size before this append. With 100 bytes held the search starts at 97,
    // so a blank line split into "\r\n\r" and "\n" is still found.
    buffer_.append(bytes);
    const auto end = buffer_.find("\r\n\r\n", from);
    if (end == std::string::npos) {
      if (buffer_.size() >= bridge_request_limit) return fail_with("请求头过大");
      return state_;
    }
    head_length_ = end + 4;
    const std::uint64_t length = content_length_of(std::string_view(buffer_).substr(0, head_length_));
    // Head and body share one limit. The head is compared first because the subtraction would wrap
    // if the head alone were over the limit.
    if (head_length_ > bridge_request_limit || length > bridge_request_limit - head_length_) {
      return fail_with("请求体过大");
    }
    content_length_ = static_cast<std::size_t>(length);
  } else {
    if (bytes.empty()) return fail_with("连接关闭（请求体不完整）");
    buffer_.append(bytes);
  }
  // Also reached by the call that completed the head, so a request without a body, or with its
  // body in the same chunk, is done at once. Bytes past the declared length stay in the buffer and
  // are left out by request().
  if (buffer_.size() >= head_length_ + content_length_) state_ = State::done;
  return state_;
}

// Both lengths count raw bytes, so the buffer is cut before the UTF-8 conversion, which can change
// sizes. Meaningful once the state is done.
BridgeRequest BridgeRequestReader::request() const {
  BridgeRequest r;
  r.head = text::to_valid_utf8(std::string_view(buffer_).substr(0, head_length_));
  r.body = text::to_valid_utf8(std::string_view(buffer_).substr(head_length_, content_length_));
  return r;
}

// The first matching line wins. A missing header and an empty one both give "", which none of the
// checks in check_bridge_request accepts.
std::string find_header(std::string_view head, std::string_view name) {
  std::string found;
  for_each_line(head, [&](std::string_view line) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || !iequals(trim(line.substr(0, colon)), name)) return false;
    found = std::string(trim(line.substr(colon + 1)));
    return true;
  });
  return found;
}

// A line whose value is not a number is passed over and the search goes on: "abc" followed by a
// second header with 12 gives 12. Without a usable line the length is 0, meaning no body.
std::uint64_t content_length_of(std::string_view head) {
  std::uint64_t length = 0;
  for_each_line(head, [&](std::string_view line) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || !iequals(trim(line.substr(0, colon)), "content-length")) return false;
    const auto value = parse_length(trim(line.substr(colon + 1)));
    if (!value) return false;
    length = *value;
    return true;
  });
  return length;
}

// The depth is measured on the text before parsing, so a deeply nested body never reaches the
// parser. Too deep and malformed both give nothing, which the routes report as a missing member.
std::optional<std::string> json_str_field(std::string_view body, std::string_view key) {
  if (json::nesting_depth(body) > json::max_nesting_depth) return std::nullopt;
  auto parsed = json::parse(body);
  if (!parsed) return std::nullopt;
  return json::get_string(*parsed, key);
}

// The order of the checks decides which refusal is sent: request line, host, token, content type,
// path. An unknown path is therefore reported as 404 only to a caller that has the token.
CheckedRequest check_bridge_request(std::string_view head, std::string_view token) {
  std::string_view request_line = head.substr(0, head.find('\n'));
  if (!request_line.empty() && request_line.back() == '\r') request_line.remove_suffix(1);
  // Split at runs of white space: the second part is the path.
  std::array<std::string_view, 2> parts{};
  std::size_t count = 0;
  // "POST /eval HTTP/1.1" gives "POST" and "/eval"; the loop stops there, so the version is not
  // examined.
  for (std::size_t i = 0; i < request_line.size() && count < 2;) {
    const auto start = request_line.find_first_not_of(blanks, i);
    if (start == std::string_view::npos) break;
    const auto end = std::min(request_line.find_first_of(blanks, start), request_line.size());
    parts[count++] = request_line.substr(start, end - start);
    i = end;
  }
  if (count < 2) return {std::nullopt, plain("400 Bad Request", "bad request")};
  // A web page whose own host name resolves to this machine still sends that name as Host, and so
  // is turned away here.
  if (!is_bridge_host(find_header(head, "host"))) {
    return {std::nullopt, plain("403 Forbidden", "forbidden: bad host")};
  }
  // The match is exact, including the case of "Bearer". find_header trims the value, so it can
  // never end in a space, and an empty token therefore matches no request.
  if (find_header(head, "authorization") != "Bearer " + std::string(token)) {
    return {std::nullopt, plain("401 Unauthorized", "unauthorized")};
  }
  // Compares the beginning only, so that "application/json; charset=utf-8" passes too.
  if (!find_header(head, "content-type").starts_with("application/json")) {
    return {std::nullopt, plain("415 Unsupported Media Type", "unsupported media type")};
  }
  static constexpr std::array<std::pair<std::string_view, BridgeRoute>, 6> routes{{
      {"/eval", BridgeRoute::eval},
      {"/type", BridgeRoute::type},
      {"/click", BridgeRoute::click},
      {"/status", BridgeRoute::status},
      {"/navigate", BridgeRoute::navigate},
      {"/screenshot", BridgeRoute::screenshot},
  }};
  for (const auto& [path, route] : routes) {
    // The whole path must match: "/eval/" and "/eval?x=1" are not found.
    if (parts[1] == path) return {route, std::nullopt};
  }
  return {std::nullopt, plain("404 Not Found", "not found")};
}

// After the name only the end or ':' and a port may follow: "localhost:8080" passes, while
// "localhost.example", "localhost:" and "localhost:70000" do not.
bool is_bridge_host(std::string_view host) {
  for (const std::string_view name : {std::string_view("127.0.0.1"), std::string_view("localhost")}) {
    if (!host.starts_with(name)) continue;
    const std::string_view rest = host.substr(name.size());
    if (rest.empty()) return true;
    if (rest.front() != ':') return false;
    const std::string_view port = rest.substr(1);
    // Five digits at most keep the number within 99999, so std::stoul cannot throw and the range
    // test below decides.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
    return std::stoul(std::string(port)) <= 65535;
  }
  return false;
}

// On success the result holds the cleaned address, not the given text, so what was checked is also
// what gets opened.
BridgeAddress check_bridge_address(std::string_view url) {
  // What a browser's URL parser does first: drop every tab and line break, then trim control
  // characters and spaces at both ends; "fi\nle:" is file: to the browser, so it is here too.
  std::string address;
  for (const char c : url) {
    if (c != '\t' && c != '\n' && c != '\r') address.push_back(c);
  }
  // The cast matters where char is signed: the bytes of non-ASCII characters would be negative
  // there and be trimmed as blanks.
  const auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!address.empty() && is_c0_or_space(address.back())) address.pop_back();
  const auto first = std::find_if_not(address.begin(), address.end(), is_c0_or_space);
  address.erase(address.begin(), first);

  // The scheme: a letter, then letters, digits, '+', '-' or '.', up to the first ':'.
  const auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  const auto is_scheme_char = [&](char c) {
    return is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  };
  const auto colon = address.find(':');
  // "example.com" has no colon and counts as having no scheme, but in "localhost:80/x" the part
  // before the colon is a well-formed scheme, so that address gets the other refusal.
  const bool has_scheme = colon != std::string::npos && colon > 0 && is_alpha(address.front()) &&
                          std::all_of(address.begin(), address.begin() + static_cast<std::ptrdiff_t>(colon), is_scheme_char);
  if (!has_scheme) return {std::nullopt, std::string(text_address_without_scheme)};
  std::string scheme = address.substr(0, colon);
  for (auto& c : scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (scheme == "http" || scheme == "https") return {address, {}};
  // The scheme may be in any case but the rest must be exactly "blank": "ABOUT:blank" passes,
  // "about:blank#x" does not.
  if (scheme == "about" && std::string_view(address).substr(colon + 1) == "blank") return {address, {}};
  return {std::nullopt, std::string(text_address_refused)};
}

// Content-Length counts the bytes of the body, not its characters.
std::string bridge_response_text(const BridgeResponse& response) {
  std::string out = "HTTP/1.1 " + response.status + "\r\nContent-Type: application/json; charset=utf-8\r\n";
  out += "Content-Length: " + std::to_string(response.body.size()) + "\r\nConnection: close\r\n\r\n";
  out += response.body;
  return out;
}

// `data_json` goes in unquoted and unchecked, so the caller must pass complete JSON text;
// bridge_failure, by contrast, quotes its plain text itself.
std::string bridge_success(std::string_view data_json) {
  std::string out = "{\"data\":";
  out += data_json;
  out += ",\"ok\":true}";
  return out;
}

std::string bridge_failure(std::string_view error) {
  std::string out = "{\"error\":";
  json::append_quoted(out, error);
  out += ",\"ok\":false}";
  return out;
}

}  // namespace orv::browser
