/*
 * Routes one tool call of the model to what can run it and turns the result, failure, time-out or
 * stop into a text with a cost and an outcome. A call is tried as sub-agent work first, then as a
 * tool of an MCP server, then as a sign that a capability is off, and last as a built-in tool.
 * Server and built-in calls run on kept threads under a time limit, so their closures own what
 * they use through shared pointers. The options hold the executor, the servers and the waits that
 * the routes share.
 */
#include "dispatch/dispatcher.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "dispatch/capability_tool.hpp"
#include "limited.hpp"
#include "orv/log.hpp"
#include "subagent/run_subagent.hpp"
#include "turn/capabilities.hpp"

namespace orv::dispatch {
namespace {

constexpr std::string_view kTarget = "app_lib::agent::agent_loop";
constexpr auto kFailed = toolexec::CallOutcome::failed;
// The figures the texts name, whatever the configured waits.
constexpr int kCallLimitSeconds = 180;
constexpr int kRetryBudgetMs = 15'000;
constexpr int kRetryPauseMs = 1'000;

constexpr std::string_view kBrowserPrefix = "webhand_";
constexpr std::array<std::string_view, 5> kBridgeDownMarkers = {"连接", "connect", "refused", "9300", "http"};
constexpr std::string_view kBrowserTimeout = "浏览器启动超时，请稍后重试或检查 Chrome 是否正常运行。";

// One marker anywhere in the text is enough, and the comparison is by exact bytes, so case counts.
// server_route asks this only for names with the browser prefix, since words this general would
// match errors of other servers too.
bool bridge_down(std::string_view error) {
  return std::any_of(kBridgeDownMarkers.begin(), kBridgeDownMarkers.end(),
                     [&](std::string_view m) { return error.find(m) != std::string_view::npos; });
}

// One tools/call on a kept thread, waited for at most `limit` and only while the turn runs.
// Nothing: the limit passed or the turn was stopped; the call is then given up (the server is
// told, a wait for the server's lock ends).
std::optional<Result<std::string>> limited_server_call(const std::shared_ptr<ToolServers>& servers,
                                                       const turn::ToolBatchContext& ctx, const std::string& name,
                                                       const std::string& arguments, std::chrono::milliseconds limit) {
  // The state and the control are held by shared pointers because the worker may still use both
  // after this function has given up and returned.
  std::shared_ptr<agent::AgentState> state = ctx.state;
  auto control = std::make_shared<mcp::CallControl>(std::chrono::steady_clock::now() + limit);
  auto stop = ctx.cancel.on_fire([control] { control->fire(); });
  auto result = detail::run_limited<Result<std::string>>(
      *state->turn_threads,
      [servers, state, name, arguments, control] { return servers->call_tool(*state, name, arguments, control.get()); },
      limit, &ctx.cancel);
  // A call that failed because its deadline came is the limit's time-out too.
  if (result && !*result && control->bound(std::chrono::milliseconds(1)).count() == 0) result.reset();
  // Covers the limit as well as the stop: the wait here is over, but the worker may still be
  // inside call_tool, and firing the control is what tells it to give up.
  if (!result) control->fire();
  return result;
}

// Sleeps `pause`, or less when the turn is stopped meanwhile. False: stopped.
bool pause_unless_stopped(const agent::CancelToken& cancel, std::chrono::milliseconds pause) {
  struct Wake {
    std::mutex mutex;
    std::condition_variable cv;
    bool fired = false;
  };
  // Shared with the callback, so a token that fires late still finds the mutex and the flag alive.
  auto wake = std::make_shared<Wake>();
  // Registered before the mutex is locked below, because the callback takes the same mutex. A fire
  // that comes before the wait is not lost: the wait checks the flag before it sleeps.
  auto sub = cancel.on_fire([wake] {
    std::lock_guard lock(wake->mutex);
    wake->fired = true;
    wake->cv.notify_all();
  });
  std::unique_lock lock(wake->mutex);
  wake->cv.wait_for(lock, pause, [&] { return wake->fired; });
  return !wake->fired;
}

}  // namespace

// Only an absent executor or server set is replaced by the real one, so a caller can put in its
// own. An absent delegate stays absent and is dealt with in delegate().
Dispatcher::Dispatcher(DispatchOptions options) : options_(std::move(options)) {
  if (!options_.executor) options_.executor = tools::make_builtin_executor();
  if (!options_.servers) options_.servers = make_mcp_tool_servers();
}

// The batch runner's entry: it gets the text and the outcome, while the cost is dropped here.
// Callers that need the cost use dispatch().
toolexec::CallResult Dispatcher::dispatch_tool_call(const llm::ToolCallRequest& call, const turn::ToolBatchContext& ctx,
                                                    const toolexec::CallGrant& grant) {
  auto done = dispatch(call, ctx, grant);
  return {std::move(done.text), done.outcome};
}

std::string Dispatcher::enable_capability_tool(const llm::ToolCallRequest& call, const turn::ToolBatchContext& ctx) {
  return dispatch::enable_capability_tool(call.arguments, ctx.events, *ctx.state, *options_.servers);
}

DispatchOutcome Dispatcher::dispatch(const llm::ToolCallRequest& call, const turn::ToolBatchContext& ctx) {
  return dispatch(call, ctx, toolexec::CallGrant{});
}

// The order decides who owns a name. A tool offered by a server wins over a capability or built-in
// tool of the same name, and the capability check must precede the built-in route, or the call
// would go to the executor instead of prompting the user. The grant matters to the built-in route
// alone.
DispatchOutcome Dispatcher::dispatch(const llm::ToolCallRequest& call, const turn::ToolBatchContext& ctx,
                                     const toolexec::CallGrant& grant) {
  if (call.name == "task") return delegate(call, ctx);
  if (options_.servers->is_mcp_tool(*ctx.state, call.name)) return server_route(call, ctx);
  // The call itself did not run: the capability was asked for instead.
  if (auto text = capability_fallback(call, ctx)) return {std::move(*text), 0.0, kFailed};
  return builtin_route(call, ctx, grant);
}

// A delegate from the options takes precedence over the real sub-agent and needs no ctx.nested,
// but the depth check binds both. Exceptions end here as a failed outcome, so the model gets a
// text it can answer to.
DispatchOutcome Dispatcher::delegate(const llm::ToolCallRequest& call, const turn::ToolBatchContext& ctx) {
  // One level only: a sub-agent's "task" is no tool, whatever its model asks for.
  if (ctx.depth >= 1) return {std::string(kTaskUnavailable), 0.0, kFailed};
  try {
    if (options_.delegate) return options_.delegate(call, ctx);
    if (!ctx.nested) return {std::string(kTaskUnavailable), 0.0, kFailed};
    auto outcome = subagent::run_subagent(call, ctx);
    return {std::move(outcome.text), outcome.cost};
  } catch (const std::exception& e) {
    return {fmt::format("工具执行失败: {}", e.what()), 0.0, kFailed};
  }
}

// An absent result can mean a stop or a time-out, so the stop is tested first; otherwise an
// interrupted call would be reported as timed out. A call that succeeded keeps its text even if
// the turn was stopped meanwhile.
DispatchOutcome Dispatcher::server_route(const llm::ToolCallRequest& call, const turn::ToolBatchContext& ctx) {
  auto result = limited_server_call(options_.servers, ctx, call.name, call.arguments, options_.timings.server_call);
  // Stopped: the call ends as cancelled, whatever it had come to.
  if (ctx.cancel.fired() && (!result || !*result)) {
    log::info(kTarget, "[agent] MCP 工具 {} 随用户中断取消", call.name);
    return {toolexec::cancelled_text(call.name), 0.0, kFailed};
  }
  if (!result) {
    log::warn(kTarget, "[agent] MCP 工具 {} 执行超时（{}s）", call.name, kCallLimitSeconds);
    return {fmt::format("MCP 工具 {} 执行超时（{}s），已跳过", call.name, kCallLimitSeconds), 0.0, kFailed};
  }
  if (*result) return {std::move(**result)};
  const std::string error = result->error();
  log::warn(kTarget, "[agent] MCP 工具 {} 执行失败: {}", call.name, error);
  // Only a browser tool whose error looks like a missing bridge is worth waiting for; its other
  // errors go straight back to the model.
  if (call.name.starts_with(kBrowserPrefix) && bridge_down(error)) return browser_retry(call, ctx);
  return {fmt::format("MCP 工具执行失败: {}", error), 0.0, kFailed};
}

DispatchOutcome Dispatcher::browser_retry(const llm::ToolCallRequest& call, const turn::ToolBatchContext& ctx) {
  log::info(kTarget, "[agent] 浏览器 HTTP 桥未启动，通知前端启动 Chrome 并等待重试");
  (void)records::emit_event(ctx.events, records::events::CapabilityEnabled{"webhand", "操控浏览器"});
  // Counts pauses at their nominal length, not elapsed time: each round adds 1000 whatever
  // retry_pause is, and time spent in the calls is not counted. With a budget of 15000 the call is
  // therefore made at most 15 times, the last one with waited_ms at 15000.
  int waited_ms = 0;
  for (;;) {
    if (waited_ms >= kRetryBudgetMs) break;
    // A stopped turn ends the wait for the browser; the model never reads this text then.
    if (!pause_unless_stopped(ctx.cancel, options_.timings.retry_pause)) break;
    waited_ms += kRetryPauseMs;
    auto result = limited_server_call(options_.servers, ctx, call.name, call.arguments, options_.timings.retry_call);
    // Nothing means a time-out or a stop. Both go round again, where the budget check or the pause
    // ends the loop.
    if (!result) continue;
    if (*result) {
      log::info(kTarget, "[agent] 浏览器启动完成，重试 {} 成功（等待 {}s）", call.name, waited_ms / 1000);
      return {std::move(**result)};
    }
    log::debug(kTarget, "[agent] 浏览器重试仍失败（{}s）：{}", waited_ms / 1000, result->error());
  }
  log::warn(kTarget, "[agent] 浏览器启动等待超时（15s），放弃重试");
  return {std::string(kBrowserTimeout), 0.0, kFailed};
}

// Gives the text of the request to enable a capability, or nothing when the call should go on to
// the built-in route.
std::optional<std::string> Dispatcher::capability_fallback(const llm::ToolCallRequest& call,
                                                           const turn::ToolBatchContext& ctx) {
  const turn::CapabilityInfo* matched = nullptr;
  for (const auto& c : turn::capability_catalogue()) {
    const std::string_view name = call.name;
    // The name must be the id itself or the id followed by an underscore. For an id "webhand",
    // "webhand_open" matches and "webhandle" does not, as its character at index 7 is "l".
    if (name == c.id || (name.starts_with(c.id) && name.size() > c.id.size() && name[c.id.size()] == '_')) {
      matched = &c;
      break;
    }
  }
  if (!matched) return std::nullopt;
  const std::string id(matched->id);
  const auto running = options_.servers->running_server_names(*ctx.state);
  // A running server means the capability is already on, so asking for it again would not help;
  // the name is left to the built-in executor.
  if (std::find(running.begin(), running.end(), id) != running.end()) return std::nullopt;
  const turn::CapabilityInfo* info = turn::find_capability(id);
  if (!info) return std::nullopt;
  log::info(kTarget, "[agent] 能力兜底：{} 失败，疑似「{}」未注册，弹窗请求开启", call.name, info->label);
  // Built as JSON text because enable_capability_tool takes its arguments in the form in which the
  // model sends them.
  nlohmann::ordered_json args;
  args["capability"] = id;
  args["reason"] = fmt::format("调用 {} 失败，需要开启「{}」能力才能继续", call.name, info->label);
  return dispatch::enable_capability_tool(args.dump(), ctx.events, *ctx.state, *options_.servers);
}

DispatchOutcome Dispatcher::builtin_route(const llm::ToolCallRequest& call, const turn::ToolBatchContext& ctx,
                                      const toolexec::CallGrant& grant) {
  // The call may outlive this wait: everything it uses is owned by its closure.
  auto channel = std::make_shared<detail::ForwardingChannel>(ctx.events);
  // A child token lets a time-out cancel this one call without stopping the whole turn.
  auto cancel = std::make_shared<agent::CancelToken>(ctx.cancel.child());
  auto executor = options_.executor;
  tools::ToolCallContext tool_ctx;
  tool_ctx.work_dir = ctx.request.work_dir;
  // The context holds plain pointers into channel and cancel. The closure below captures both
  // shared pointers beside it, which keeps these pointers valid after a time-out.
  tool_ctx.events = channel.get();
  tool_ctx.call_id = call.id;
  tool_ctx.cancel = cancel.get();
  tool_ctx.user_token_allowed = grant.user_token;
  // No stop token is passed, unlike for server calls: a stopped turn does not cut this wait short,
  // and the tool has to notice the stop through its own token.
  auto result = detail::run_limited<tools::ToolResult>(
      *ctx.state->turn_threads,
      [executor, channel, cancel, tool_ctx, name = call.name, arguments = call.arguments] {
        return executor->execute_streaming(name, arguments, tool_ctx);
      },
      options_.timings.builtin_call);
  if (!result) {
    // Cut off first, so that nothing the tool sends in reaction to the cancel reaches the turn's
    // channel. It must also happen before returning, since that channel is only borrowed.
    channel->cut_off();
    cancel->fire();
    log::warn(kTarget, "[agent] 工具 {} 执行超时（{}s）", call.name, kCallLimitSeconds);
    return {fmt::format("工具 {} 执行超时（{}s），已跳过", call.name, kCallLimitSeconds), 0.0, kFailed};
  }
  if (*result) return {std::move(**result)};
  return {fmt::format("工具执行失败: {}", result->error()), 0.0, kFailed};
}

}  // namespace orv::dispatch
