/*
 * Decides whether a tool call may run and, when the answer is ask, puts the question to the user
 * and waits. permission_gate works out the effective mode from any plan approval, rates the call
 * and applies the always-allow list. ask_permission registers a pending entry under a new id,
 * shows the question and blocks the turn on a Waiter, which the reply callback and the stop
 * callback fill in under its mutex.
 */
#include "toolexec/permission.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <mutex>

#include "llm/user_token.hpp"
#include "orv/json.hpp"
#include "orv/log.hpp"
#include "orv/uuid.hpp"
#include "records/event_store.hpp"
#include "toolexec/gate_decision.hpp"
#include "turn/routing.hpp"
#include "vendor/vendor.hpp"

namespace orv::toolexec {
namespace {

constexpr std::string_view kTarget = "app_lib::agent::agent_loop";

// What the waiting turn and the reply's sender share: the reply (or its absence) and a wake-up.
// The sender's side only stores and notifies; it never takes a lock of the agent state.
struct Waiter {
  std::mutex mutex;
  std::condition_variable wake;
  bool done = false;
  std::optional<std::string> reply;
  bool stopped = false;
};

enum class WaitEnd { reply, closed, stopped, time };

// The predicate is tested before sleeping, so a reply that came before the wait is not lost. done
// is looked at first: a reply wins over a stop when both have arrived.
WaitEnd wait_until(Waiter& w, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock hold(w.mutex);
  w.wake.wait_until(hold, deadline, [&] { return w.done || w.stopped; });
  if (w.done) return w.reply ? WaitEnd::reply : WaitEnd::closed;
  if (w.stopped) return WaitEnd::stopped;
  return WaitEnd::time;
}

void remove_pending(agent::AgentState& state, const std::string& id) {
  auto pending = state.pending_permissions->lock();
  pending->erase(id);
}

}  // namespace

// An absent setting means 120 seconds, and a given one is raised to at least 40: 10 becomes 40,
// 300 stays 300.
std::uint64_t permission_wait_limit(const std::optional<std::uint64_t>& permission_wait_secs) {
  if (!permission_wait_secs) return 120;
  return std::max<std::uint64_t>(*permission_wait_secs, 40);
}

std::string permission_timeout_text(std::uint64_t wait_secs) {
  return fmt::format("权限确认超时（{}s），已跳过此操作", wait_secs);
}

PolicyEnv program_policy_env() {
  PolicyEnv env;
  if (auto origin = orv::vendor::vendor_origin()) env.vendor_host = vendor_host_of(*origin);
  env.user_token_stored = !orv::llm::current_user_token().empty();
  env.lookup = process_env_lookup();
  return env;
}

Rating permission_gate(const GateCall& in, const PolicyEnv& env) {
  std::string mode = in.request.permission_mode;
  {
    auto approvals = in.state.plan_approvals.lock();
    auto it = approvals->find(std::string(in.session_id));
    if (it != approvals->end() && turn::approval_applies(it->second, in.turn_id)) {
      // The first call after an approval turns the armed flag into turn_approved, and later calls
      // the approval applies to take the second branch. Either way only the mode changes to auto;
      // the call is still rated, so denials and risk questions remain.
      if (it->second.approval_armed) {
        it->second.approval_armed = false;
        it->second.turn_approved = true;
        log::info(kTarget, "[agent] plan approval 已消费：{} 放行（plan→执行，整 turn 放行）", in.call.name);
        mode = "auto";
      } else if (it->second.turn_approved) {
        log::debug(kTarget, "[agent] plan 已批准（整 turn 放行）：{}", in.call.name);
        mode = "auto";
      }
    }
  }
  const PermissionMode m = permission_mode_from(mode);
  const Rating first = rate_tool_call(m, in.call.name, in.call.arguments, in.request.work_dir, env);
  if (first.decision != ExecDecision::ask) return first;
  // The list holds tool names, not single calls, so always_allowed_decision must still examine
  // this call's arguments.
  const bool always = in.state.always_allow_tools->with([&](auto& set) { return set.contains(in.call.name); });
  if (!always) return first;
  Rating r = always_allowed_decision(first, in.call.name, in.call.arguments, in.request.work_dir, env);
  if (r.decision == ExecDecision::allow) log::info(kTarget, "[agent] 「总是允许」规则命中：{} 免确认放行", in.call.name);
  return r;
}

// The double braces around callID matter: nlohmann reads a list of key and value pairs as an
// object, while a single pair of braces would give a two-element array.
std::string permission_ask_content(const llm::ToolCallRequest& call, std::string_view request_id) {
  return orv::json::to_text(nlohmann::json{{"metadata", {{"arguments", call.arguments}, {"toolName", call.name}}},
                                           {"patterns", nlohmann::json::array()},
                                           {"permission", call.name},
                                           {"requestId", request_id},
                                           {"tool", {{"callID", call.id}}}});
}

AskOutcome ask_permission(const llm::ToolCallRequest& call, const QuestionContext& ctx,
                          const PermissionTimings& timings) {
  const std::string id = orv::new_uuid_v4();
  const std::string content = permission_ask_content(call, id);
  auto waiter = std::make_shared<Waiter>();

  // Registered before the question is shown, so that an immediate reply finds its entry.
  auto channel = agent::make_reply_channel();
  // The callback shares ownership of the Waiter, so a reply that comes after ask_permission has
  // returned still writes to a live object.
  channel.receiver.on_reply([waiter](std::optional<std::string> reply) {
    std::lock_guard hold(waiter->mutex);
    waiter->done = true;
    waiter->reply = std::move(reply);
    waiter->wake.notify_all();
  });
  {
    auto pending = ctx.state.pending_permissions->lock();
    const std::string_view owner = ctx.owner_session_id.empty() ? ctx.session_id : ctx.owner_session_id;
    (*pending)[id] = agent::PendingPermission{std::string(owner), call.name, std::move(channel.sender)};
  }
  // The turn's stop ends the wait at once; the callback only marks and wakes.
  auto stop = ctx.cancel.on_fire([waiter] {
    std::lock_guard hold(waiter->mutex);
    waiter->stopped = true;
    waiter->wake.notify_all();
  });

  // Both showings carry the same id and content, so an answer to either one reaches the same
  // Waiter.
  auto show = [&] {
    auto send = [&] { (void)records::emit_event(ctx.events, records::AgentEvent(records::events::PermissionAsk{content})); };
    if (ctx.gate) {
      ctx.gate->run_if_live(send);
    } else {
      send();
    }
  };
  show();
  const std::string row =
      orv::json::to_text(nlohmann::json{{"requestId", id}, {"tool", call.name}});
  auto write_row = [&] { (void)ctx.state.event_store->append_event(ctx.session_id, ctx.turn_id, "permission_ask", row); };
  if (ctx.gate) {
    ctx.gate->run_if_live(write_row);
  } else {
    write_row();
  }

  const std::uint64_t w = permission_wait_limit(ctx.request.permission_wait_secs);
  auto end = wait_until(*waiter, std::chrono::steady_clock::now() + timings.scaled(timings.first_wait));
  if (end == WaitEnd::time) {
    log::warn(kTarget, "[agent] 权限确认 30s 无响应（{}），重推 PermissionAsk 防前端漏弹窗", call.name);
    show();
    // The second wait is what remains of the limit, but at least min_second_wait. With a limit of
    // 120 s and a first wait of 30 s, 90 s remain before scaling.
    const auto rest = std::max(std::chrono::milliseconds(static_cast<std::int64_t>(w) * 1000) - timings.first_wait,
                               timings.min_second_wait);
    end = wait_until(*waiter, std::chrono::steady_clock::now() + timings.scaled(rest));
  }
  std::optional<std::string> reply;
  {
    std::lock_guard hold(waiter->mutex);
    reply = waiter->reply;
  }
  // The answering side can report its own timeout as the text __timeout__, which ends the same way
  // as a deadline passing here.
  if (end == WaitEnd::time || (end == WaitEnd::reply && reply == "__timeout__")) {
    remove_pending(ctx.state, id);
    return AskOutcome{false, permission_timeout_text(w)};
  }
  if (end == WaitEnd::stopped) {
    remove_pending(ctx.state, id);
    return AskOutcome{false, std::string(kUserRejected)};
  }
  // "once" and "always" have the same effect here; no lasting permission is stored by this
  // function. Any other text, or a channel closed without a reply, counts as a rejection.
  if (end == WaitEnd::reply && (reply == "once" || reply == "always")) return AskOutcome{true, {}};
  return AskOutcome{false, std::string(kUserRejected)};
}

}  // namespace orv::toolexec
