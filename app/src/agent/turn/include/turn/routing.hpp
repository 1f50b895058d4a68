#pragma once
// Model routing (one route per turn), the plan-first switch and the plan-approval entry.

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/agent_state.hpp"

namespace orv::turn {

struct ModelRoute {
  std::string provider;
  std::string model;
  std::string fallback_model;
  std::uint64_t context_size = 0;
  std::string reasoning_effort;
  double temperature = 0.0;
  bool web_search = false;
  std::string reason;
};

// The compaction's own model and every route's fallback.
inline constexpr std::string_view kFastModel = "deepseek-v4-flash";

// The route for a turn: images (even an empty list) first, then time-sensitive words,
// then the deeper flag.
ModelRoute choose_route(std::string_view message, bool has_images, bool deeper);

// True when the message asks for work that should be planned before acting.
bool is_complex_task(std::string_view message);

// True when the message starts with an approval word or phrase.
bool is_plan_approval(std::string_view message);

using PlanApproval = agent::PlanApproval;

// Turn-start update of a session's entry. An approval armed in an earlier turn ends with that
// turn (`approval_turn`); within its own turn it works as before.
// from the effective mode and the user's message.
// Returns true when an approval was armed (the caller logs it).
bool update_plan_approval(PlanApproval& entry, std::string_view turn_id, std::string_view effective_mode,
                          std::string_view message);

// Whether the permission gate may treat the approval flags as valid for this turn.
bool approval_applies(const PlanApproval& entry, std::string_view turn_id);

}  // namespace orv::turn
