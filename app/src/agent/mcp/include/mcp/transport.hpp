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
#include <utility>
#include <vector>
#include <functional>

namespace orv::mcp {

inline constexpr std::string_view kNoStdin = "stdio 模式但 stdin 为 None";
inline constexpr std::string_view kChannelClosed = "MCP 响应通道关闭";
inline constexpr std::string_view kNoResult = "MCP 响应无 result";
// A reply line longer than the reader's cap (64 MiB): the request it answers fails with this.
inline constexpr std::string_view kReplyTooLarge = "MCP 响应过大（超过 64 MiB 上限），已丢弃";

// A caller's hold on the request it waits for. fire() makes the wait give up at once (the server
// is then told with notifications/cancelled); `deadline` bounds the wait below the method's own
// limit. Safe from any thread; fire() only runs the cheap wake-ups the waits registered.
class CallControl {
 public:
  using Clock = std::chrono::steady_clock;
  explicit CallControl(std::optional<Clock::time_point> deadline = std::nullopt) : deadline_(deadline) {}
  CallControl(const CallControl&) = delete;
  CallControl& operator=(const CallControl&) = delete;

  void fire();
  bool fired() const;
  std::optional<Clock::time_point> deadline() const noexcept { return deadline_; }
  // `limit`, shortened to what is left until the deadline (never below zero).
  std::chrono::milliseconds bound(std::chrono::milliseconds limit) const;

  // Keeps `wake` registered while it lives; a wake-up never runs after its destructor returned.
  class Hook {
   public:
    Hook() = default;
    Hook(const CallControl* control, std::uint64_t id) : control_(control), id_(id) {}
    Hook(Hook&& other) noexcept : control_(std::exchange(other.control_, nullptr)), id_(other.id_) {}
    Hook& operator=(Hook&& other) noexcept;
    ~Hook();

   private:
    const CallControl* control_ = nullptr;
    std::uint64_t id_ = 0;
  };
  // Registers `wake` (run at once when already fired).
  [[nodiscard]] Hook on_fire(std::function<void()> wake) const;

 private:
  mutable std::mutex mutex_;
  bool fired_ = false;
  mutable std::uint64_t next_hook_ = 1;
  mutable std::vector<std::pair<std::uint64_t, std::function<void()>>> wakes_;
  std::optional<Clock::time_point> deadline_;
};

// "MCP 调用 {} 已取消": a request given up through its CallControl.
std::string cancelled_request_text(std::string_view method);

class Channel {
 public:
  virtual ~Channel() = default;
  // Sends one request and gives its reply's "result", or the error text.
  // With a control, the wait ends when it fires or its deadline passes.
  virtual Result<nlohmann::json> request(std::string_view method, const nlohmann::json& params,
                                         const CallControl* control = nullptr) = 0;
  // Sends one notification.
  virtual Result<> notify(std::string_view method, const nlohmann::json& params) = 0;
  // Ends the process tree and the readers (standard streams); nothing for a remote endpoint.
  // Idempotent; any thread.
  virtual void terminate() = 0;
  virtual bool remote() const = 0;
};

Result<nlohmann::json> mcp_request(McpServer& server, std::string_view method, const nlohmann::json& params,
                                   const CallControl* control = nullptr);
Result<> mcp_notify(McpServer& server, std::string_view method, const nlohmann::json& params);

// The request and notification messages, compact, keys in ascending order.
std::string request_text(std::uint64_t id, std::string_view method, const nlohmann::json& params);
std::string notification_text(std::string_view method, const nlohmann::json& params);

// The answer to a request the server sent ({"id", "jsonrpc", "method", ...}): an empty result for
// "ping", "method not found" for any other method.
std::string answer_to_server_request(const nlohmann::json& request);

// A reply as a request's outcome on standard streams: "MCP 错误: {}" when it has "error"
// (whatever its value), its "result" when it has one, else "MCP 响应无 result".
// The result is moved out of the reply (a reply may be tens of megabytes).
Result<nlohmann::json> interpret_stdio_reply(nlohmann::json reply);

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

// One waiting request's reply slot: filled once, failed, cancelled or closed.
class ReplySlot {
 public:
  enum class Outcome { reply, closed, timed_out, failed, cancelled };
  void deliver(nlohmann::json message);
  void close();
  // The request fails with this text (its reply cannot be had).
  void fail(std::string text);
  // The caller gave the request up.
  void cancel();
  // Waits at most `limit`; a reply that arrives with the deadline still wins. With `failed` the
  // message is the failure's text as a JSON string.
  Outcome wait_for(std::chrono::milliseconds limit, nlohmann::json& message);

 private:
  // Changes the state under the lock, then wakes the wait.
  template <class Change>
  void settle(Change&& change);

  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<nlohmann::json> message_;
  std::optional<std::string> failure_;
  bool closed_ = false;
  bool cancelled_ = false;
};

// Finds the top-level "id" of one JSON object fed in pieces, keeping a few bytes of state, so that
// a message too large to keep can still be matched to its request.
class ReplyIdScanner {
 public:
  void feed(std::string_view bytes);
  // The first top-level "id" when it is a non-negative whole number.
  std::optional<std::uint64_t> id() const;
  // True when the text began with "{" (after blanks): a message, not a log line.
  bool is_object() const noexcept { return object_; }
  // True when a top-level "method" was seen: the server's own request or notification.
  bool has_method() const noexcept { return method_; }

 private:
  enum class Expect { start, key, colon, value, after_value, done };
  Expect expect_ = Expect::start;
  int depth_ = 0;  // nesting inside a top-level value
  bool in_string_ = false;
  bool escaped_ = false;
  bool reading_key_ = false;
  bool in_scalar_ = false;
  bool object_ = false;
  bool method_ = false;
  bool id_seen_ = false;
  bool capturing_id_ = false;
  std::string key_;
  std::string id_text_;
  std::optional<std::uint64_t> id_;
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
  // Fails the request under that id with the text; false when none waits under it.
  bool fail(std::uint64_t id, const std::string& text);
  // Fails every waiting request with the text (later requests are not affected); how many.
  std::size_t fail_all(const std::string& text);
  // The connection's output ended: every waiting request (and every later one) sees its slot closed.
  void close_all();
  std::size_t size();

 private:
  // Removes and gives the slot of that id (null when none).
  std::shared_ptr<ReplySlot> take(std::uint64_t id);

  std::mutex mutex_;
  std::unordered_map<std::uint64_t, std::shared_ptr<ReplySlot>> slots_;
  bool closed_ = false;
};

// A message too long to keep, seen only through its scanner: a reply fails its request with
// kReplyTooLarge; a reply without a usable id fails every waiting request; the server's own
// messages and lines that are no JSON object are dropped. Each case is logged, naming `server`.
void fail_oversize_reply(PendingRequests& pending, const ReplyIdScanner& scanner, std::string_view server);

}  // namespace orv::mcp
