#pragma once
// One model call of a turn: up to four tries with pauses, the fourth on the fallback model,
// first-chunk and stall watchdogs, the stream guards, and one usage row per try. Every try's row
// is closed, also when an exception leaves the call ("error", "internal_error").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/cancel_token.hpp"
#include "llm/chat_request.hpp"
#include "orv/result.hpp"
#include "turn/routing.hpp"
#include "turn/timings.hpp"
#include "turn/turn_gate.hpp"

namespace orv::records {
class EventStore;
class EventChannel;
}  // namespace orv::records

namespace orv::turn {

class ModelClient;

struct PartialToolCall {
  std::string id;
  std::string name;
  std::string arguments;
};

// The reply of the current round and the turn's running totals.
struct ReplyAccumulator {
  std::vector<PartialToolCall> tool_calls;
  std::string text;
  std::string reasoning;
  std::optional<std::string> finish_reason;
  bool has_tool_calls = false;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t reasoning_tokens = 0;
  std::uint64_t cache_hit_tokens = 0;
  std::uint64_t cache_miss_tokens = 0;
  double cost = 0.0;  // unrounded; texts round it
  std::uint64_t model_request_count = 0;
  std::int32_t failure_streak = 0;
  std::uint64_t text_chars = 0;
  std::uint64_t reasoning_chars = 0;
  std::uint64_t try_counter = 0;  // every try of every call of the turn (usage row ids)

  void reset_scratch() {
    tool_calls.clear();
    text.clear();
    reasoning.clear();
    finish_reason.reset();
    has_tool_calls = false;
  }
};

struct AttemptContext {
  ModelClient& client;
  const ModelRoute& route;
  ReplyAccumulator& reply;
  records::EventChannel& events;
  records::EventStore& store;
  const agent::CancelToken& cancel;
  bool deeper = false;
  std::string_view user_token;
  std::string_view turn_id;
  std::string_view session_id;
  const TurnTimings& timings;
  // Usage rows and stored text pass it (events is gated by the caller).
  const TurnGate& gate;
};

inline constexpr std::string_view kUserStopped = "用户已停止";

orv::Result<void> run_model_attempt(const llm::ChatRequest& request_template, AttemptContext& ctx);

}  // namespace orv::turn
