#pragma once
// What the session commands hand to the turn runner for one user message, and what it hands back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orv/result.hpp"

namespace orv::agent {

// One picture attached to a user message by the interface (keys "image" and "mimeType").
struct ImageInput {
  std::string image;      // base64 text
  std::string mime_type;  // media type, e.g. "image/png"
};

struct TurnRequest {
  std::optional<double> budget_usd_limit;              // "budgetUsdLimit"; absent: no limit
  std::optional<std::uint64_t> permission_wait_secs;   // "permissionWaitSecs"
  std::string session_id;
  std::string message;
  std::string agent_id = "general";
  std::string permission_mode = "auto";                // "ask", "auto" or "plan"
  std::string user_token;                              // empty when there is none; never log it
  std::optional<std::string> agent_prompt;
  std::optional<std::string> work_dir;
  std::optional<std::vector<ImageInput>> images;
  bool deeper = false;                                 // depth argument exactly "deeper"
};

// Success, or an error text; one that begins with "SESSION_POISONED" marks the session poisoned.
using TurnOutcome = orv::Result<void>;

inline constexpr std::string_view kSessionPoisonedMarker = "SESSION_POISONED";

}  // namespace orv::agent
