#pragma once
// Usage rows of a turn (turn_usage) and of every model try (model_usage), and the turn's cost
// estimate.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orv::records {
class EventStore;
}

namespace orv::turn {

// "{turn}#{n}" where n counts every try of every model call of the turn, so each try keeps
// its own row.
std::string model_usage_id(std::string_view turn_id, std::uint64_t try_counter);

void start_model_usage(records::EventStore& store, std::string_view usage_id, std::string_view turn_id,
                       std::string_view session_id, std::uint32_t attempt_index, std::string_view model);

struct ModelUsageEnd {
  std::string_view status;  // "completed" or "error"
  bool cancelled_by_user = false;
  bool retryable = false;
  // This try's own counts (a roll-up sums rows without counting anything twice).
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t reasoning_tokens = 0;
  std::optional<std::string_view> finish_reason;
  std::optional<std::string_view> error_type;
};
void finish_model_usage(records::EventStore& store, std::string_view usage_id, const ModelUsageEnd& end);

void start_turn_usage(records::EventStore& store, std::string_view turn_id, std::string_view session_id);

struct TurnUsageEnd {
  std::string_view status;  // "completed", "cancelled" or "error"
  bool cancelled_by_user = false;
  std::uint64_t model_request_count = 0;
  std::uint64_t tool_call_count = 0;
  std::uint64_t tool_error_count = 0;
  std::uint64_t duration_ms = 0;
  std::optional<std::string_view> error_type;
};
void finish_turn_usage(records::EventStore& store, std::string_view turn_id, const TurnUsageEnd& end);

// Price rate per 100,000 tokens.
inline double price_rate(bool deeper) { return deeper ? 0.3 : 0.1; }

// The cost of one usage block, unrounded: the turn accumulates these and rounds only in texts.
double usage_cost(std::uint64_t prompt, std::uint64_t completion, std::uint64_t reasoning, bool deeper);

// The BudgetProgress content: {"seg":..,"totalTk":..,"yuanEstimate":..}.
std::string budget_progress_json(std::uint64_t total_tokens, bool deeper);

}  // namespace orv::turn
