#pragma once
// The streamed reply of a chat-completions request: events cut from the body bytes and turned
// into typed chunks.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orv/result.hpp"

namespace orv::llm {

struct StreamUsage {
  std::uint64_t prompt_tokens = 0;
  std::uint64_t prompt_cache_hit_tokens = 0;
  std::uint64_t prompt_cache_miss_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t reasoning_tokens = 0;
  bool operator==(const StreamUsage&) const = default;
};

struct ReasoningDelta {
  std::string text;  // never empty
  bool operator==(const ReasoningDelta&) const = default;
};
struct ContentDelta {
  std::string text;  // never empty
  bool operator==(const ContentDelta&) const = default;
};
struct ToolCallDelta {
  std::uint64_t index = 0;
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::string arguments;  // possibly empty
  bool operator==(const ToolCallDelta&) const = default;
};
struct Finish {
  std::string reason;  // possibly empty
  bool operator==(const Finish&) const = default;
};
struct Usage {
  StreamUsage usage;
  bool operator==(const Usage&) const = default;
};

using StreamChunk = std::variant<ReasoningDelta, ContentDelta, ToolCallDelta, Finish, Usage>;

// The chunks of one event's text (its lines, each ended by a line break or not), in reply order.
// Malformed events give an empty list.
std::vector<StreamChunk> parse_sse_event(std::string_view event);

// The token counts of a JSON "usage" value given as text; five zeros for anything that is not an
// object.
StreamUsage parse_usage_text(std::string_view json_text);

// Cuts body bytes into events and queues their chunks. It accepts the line ends of the
// event-stream standard (LF, CR LF, lone CR); an empty line ends an event. A partial event is
// bounded: once it exceeds kMaxPendingEvent bytes feed() fails.
class SseDecoder {
 public:
  static constexpr std::size_t kMaxPendingEvent = 16u * 1024u * 1024u;

  // Appends body bytes and queues the chunks of every event they complete.
  orv::Result<void> feed(std::string_view bytes);
  // The body has ended: a leftover holding anything but white space is parsed as a last event.
  void finish();
  // The body failed: drops what is pending unparsed and ends (queued chunks stay).
  void abandon();

  bool has_chunk() const noexcept { return !queue_.empty(); }
  std::optional<StreamChunk> pop();
  bool finished() const noexcept { return finished_; }
  // Bytes held that are not yet part of a complete event.
  std::size_t pending_bytes() const noexcept { return event_.size() + line_.size(); }

 private:
  void end_line(std::string_view line);
  void dispatch(std::string_view event);

  std::string line_;   // the line being received, without its line end
  std::string event_;  // complete lines of the current event, each followed by '\n'
  bool pending_cr_ = false;  // the last byte seen was a CR: a following LF belongs to it
  bool finished_ = false;
  std::deque<StreamChunk> queue_;
};

}  // namespace orv::llm
