#pragma once
// The permission gate of a running turn and the permission questions it leads to.
//
// The gate adds to the exec policy the session's approved plan (which turns a plan-mode turn into
// an auto-mode one, for the turn that armed the approval only) and the tools the user answered
// with "always". A question is registered before its PermissionAsk is sent (a fast reply is never
// lost), shown again after the first wait, and ends with the reply, a time-out, or the turn's stop.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/agent_state.hpp"
#include "agent/cancel_token.hpp"
#include "agent/turn_request.hpp"
#include "llm/chat_message.hpp"
#include "records/agent_event.hpp"
#include "toolexec/exec_policy.hpp"
#include "turn/turn_gate.hpp"

namespace orv::toolexec {

inline constexpr std::string_view kUserRejected = "用户拒绝了此操作";

// The waits of a question. Texts always name the real figures; tests divide the waits by `scale`.
struct PermissionTimings {
  std::chrono::milliseconds first_wait{30'000};
  std::chrono::milliseconds min_second_wait{10'000};
  std::uint64_t scale = 1;
  std::chrono::milliseconds scaled(std::chrono::milliseconds d) const {
    return std::chrono::milliseconds(d.count() / static_cast<std::int64_t>(scale ? scale : 1));
  }
};

// W: the whole wait in seconds, the larger of permissionWaitSecs and 40, or 120 without one.
std::uint64_t permission_wait_limit(const std::optional<std::uint64_t>& permission_wait_secs);
std::string permission_timeout_text(std::uint64_t wait_secs);

// The policy's view of the program: the vendor's host (QV_VENDOR_ORIGIN or the build's), whether
// a user token is stored, and the process environment.
PolicyEnv program_policy_env();

struct GateCall {
  const llm::ToolCallRequest& call;
  const agent::TurnRequest& request;  // permission_mode is the turn's effective mode
  agent::AgentState& state;
  std::string_view session_id;
  std::string_view turn_id;
};
Rating permission_gate(const GateCall& in, const PolicyEnv& env);

struct AskOutcome {
  bool approved = false;
  std::string text;  // the call's result when refused
};

struct QuestionContext {
  std::string_view turn_id;
  std::string_view session_id;
  records::EventChannel& events;
  agent::AgentState& state;
  const agent::TurnRequest& request;
  const agent::CancelToken& cancel;
  const turn::TurnGate* gate = nullptr;
  // The session whose pending questions hold this one (a sub-agent asks through its parent's, so
  // the parent's end rejects it). Empty: session_id.
  std::string_view owner_session_id = {};
};
AskOutcome ask_permission(const llm::ToolCallRequest& call, const QuestionContext& ctx, const PermissionTimings& timings);

// The PermissionAsk content for a question (keys in byte order, no spaces).
std::string permission_ask_content(const llm::ToolCallRequest& call, std::string_view request_id);

}  // namespace orv::toolexec
