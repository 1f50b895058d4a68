#pragma once
// One JSON-RPC message to one tool server: `mcp_request` sends a request and waits for its reply,
// `mcp_notify` sends a notification. The server's `Channel` carries it: a child's standard streams
// (one compact JSON text per line) or a remote endpoint over HTTP.
//
// A message that carries "method" is the server's own request or notification, never a reply: it
// completes no pending request; a request is answered (`ping` with an empty result, anything else
// with "method not found").

#include "mcp/records.hpp"
#include "orv/result.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace orv::mcp {

inline constexpr std::string_view kNoStdin = "stdio 模式但 stdin 为 None";
inline constexpr std::string_view kChannelClosed = "MCP 响应通道关闭";
inline constexpr std::string_view kNoResult = "MCP 响应无 result";

class Channel {
 public:
  virtual ~Channel() = default;
  // Sends one request and gives its reply's "result", or the error text.
  virtual Result<nlohmann::json> request(std::string_view method, const nlohmann::json& params) = 0;
  // Sends one notification.
  virtual Result<> notify(std::string_view method, const nlohmann::json& params) = 0;
  // Ends the process tree and the readers (standard streams); nothing for a remote endpoint.
  // Idempotent; any thread.
  virtual void terminate() = 0;
  virtual bool remote() const = 0;
};

Result<nlohmann::json> mcp_request(McpServer& server, std::string_view method, const nlohmann::json& params);
Result<> mcp_notify(McpServer& server, std::string_view method, const nlohmann::json& params);

// The request and notification messages, compact, keys in ascending order.
std::string request_text(std::uint64_t id, std::string_view method, const nlohmann::json& params);
std::string notification_text(std::string_view method, const nlohmann::json& params);

// The answer to a request the server sent ({"id", "jsonrpc", "method", ...}): an empty result for
// "ping", "method not found" for any other method.
std::string answer_to_server_request(const nlohmann::json& request);

// A reply as a request's outcome on standard streams: "MCP 错误: {}" when it has "error"
// (whatever its value), its "result" when it has one, else "MCP 响应无 result".
Result<nlohmann::json> interpret_stdio_reply(const nlohmann::json& reply);

// What a reply line on standard streams is.
struct ParsedLine {
  enum class Kind { skip, reply, server_request, server_notification };
  Kind kind = Kind::skip;
  std::uint64_t id = 0;  // a reply's id
  nlohmann::json message;
};
// A line without its line ending: skipped unless it starts with "{" and is a JSON object; with
// "method" it is the server's request (it has "id") or notification; otherwise a reply when its
// "id" is a non-negative whole number.
ParsedLine parse_line(std::string_view line);

// One waiting request's reply slot: filled once, or closed.
class ReplySlot {
 public:
  enum class Outcome { reply, closed, timed_out };
  void deliver(nlohmann::json message);
  void close();
  // Waits at most `limit`; a reply that arrives with the deadline still wins.
  Outcome wait_for(std::chrono::milliseconds limit, nlohmann::json& message);

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<nlohmann::json> message_;
  bool closed_ = false;
};

// The requests of one standard-stream connection that wait for their replies, shared by the
// requests and the output reader.
class PendingRequests {
 public:
  // Registers a request; after close_all the slot comes back closed.
  std::shared_ptr<ReplySlot> add(std::uint64_t id);
  // Hands a reply to its request; false when no request waits under that id.
  bool complete(std::uint64_t id, nlohmann::json message);
  void remove(std::uint64_t id);
  // The connection's output ended: every waiting request (and every later one) sees its slot closed.
  void close_all();
  std::size_t size();

 private:
  std::mutex mutex_;
  std::unordered_map<std::uint64_t, std::shared_ptr<ReplySlot>> slots_;
  bool closed_ = false;
};

}  // namespace orv::mcp
