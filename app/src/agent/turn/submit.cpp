#include "turn/submit.hpp"

#include <fmt/format.h>

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "llm/message_store.hpp"
#include "orv/log.hpp"
#include "orv/uuid.hpp"
#include "records/event_store.hpp"
#include "turn/model_client.hpp"
#include "turn/tool_batch.hpp"
#include "turn/turn_loop.hpp"
#include "turn/usage.hpp"

namespace orv::turn {
namespace {

constexpr std::string_view kTarget = "app_lib::agent::agent_loop";

void send(records::EventChannel& ch, records::AgentEvent ev) { (void)records::emit_event(ch, std::move(ev)); }

// What the turn's thread keeps alive while it runs, also after it was given up.
struct TurnJob {
  agent::TurnRequest request;
  std::vector<llm::ToolDef> tools;
  std::string turn_id;
  agent::CancelToken cancel;
  SubmitDeps deps;
  std::atomic<bool> abandoned{false};
  std::promise<agent::TurnOutcome> done;

  TurnJob(agent::TurnRequest r, std::vector<llm::ToolDef> t, std::string id, agent::CancelToken c, SubmitDeps d)
      : request(std::move(r)), tools(std::move(t)), turn_id(std::move(id)), cancel(std::move(c)), deps(std::move(d)) {}
};

}  // namespace

agent::TurnOutcome submit_turn(agent::TurnRequest request, std::vector<llm::ToolDef> tools, SubmitDeps deps) {
  auto& state = deps.state;
  const std::string session_id = request.session_id;
  std::string turn_id = orv::new_uuid_v4();
  agent::CancelToken token;

  const bool admitted = state.running_sessions.with([&](auto& running) { return running.insert(session_id).second; });
  if (!admitted) {
    send(*deps.events, records::events::Error{std::string(kSessionBusy), true});
    return orv::fail(std::string(kSessionBusy));
  }
  state.cancel_tokens.with([&](auto& tokens) { tokens.insert_or_assign(session_id, token); });

  const bool deeper = request.deeper;
  const auto limit = deps.timings.force_idle_for(deeper);
  auto events = deps.events;
  auto job = std::make_shared<TurnJob>(std::move(request), std::move(tools), turn_id, token, std::move(deps));
  auto future = job->done.get_future();
  std::thread([job] {
    agent::TurnOutcome outcome;
    try {
      TurnDeps td{job->deps.state,  *job->deps.events, *job->deps.model, *job->deps.tools, job->deps.collect_mcp_tools,
                  job->deps.timings, job->deps.wall_clock, &job->abandoned};
      outcome = run_turn(job->request, job->turn_id, job->tools, job->cancel, td);
    } catch (const std::exception& e) {
      outcome = orv::fail(fmt::format("turn 内部错误: {}", e.what()));
    }
    job->done.set_value(std::move(outcome));
  }).detach();

  agent::TurnOutcome outcome;
  if (future.wait_for(limit) == std::future_status::ready) {
    outcome = future.get();
  } else {
    job->abandoned = true;
    const long long limit_secs = deeper ? 3660 : 1860;
    log::error(kTarget, "[agent] forceIdle 兜底触发：turn_loop 超 {}s 仍未退出，强制清理 session {}", limit_secs, session_id);
    token.fire();
    send(*events, records::events::Error{"任务超时未响应，已强制停止", true});
    outcome = orv::fail(std::string("forceIdle: turn 超时未退出，已强制停止"));
    // The given-up turn never reaches its own end: close its usage row here.
    finish_turn_usage(*state.event_store, turn_id, {"cancelled", false, 0, 0, 0,
                                                    static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()),
                                                    "force_idle"});
  }

  state.cancel_tokens.with([&](auto& tokens) {
    tokens.erase(session_id);
    state.running_sessions.with([&](auto& running) { running.erase(session_id); });
  });

  {
    auto pending = state.pending_permissions->lock();
    for (auto it = pending->begin(); it != pending->end();) {
      if (it->second.session_id == session_id) {
        (void)it->second.reply_sender.send("reject");
        it = pending->erase(it);
      } else {
        ++it;
      }
    }
  }

  auto& store = *state.event_store;
  if (!outcome) {
    const std::string& error = outcome.error();
    send(*events, records::events::Error{error, false});
    (void)store.append_event(session_id, turn_id, "error", nlohmann::json{{"message", error}}.dump(
                                                               -1, ' ', false, nlohmann::json::error_handler_t::replace));
    if (std::string_view(error).starts_with(agent::kSessionPoisonedMarker)) {
      state.session_cache.with([&](auto& cache) {
        std::erase_if(cache, [&](const auto& kv) { return kv.second == session_id; });
      });
      log::info(kTarget, "[agent] 毒化 session 已从缓存剔除：下次发消息将新建干净 session");
    }
  }

  std::vector<std::string> leftovers;
  state.interjection_queues.with([&](auto& queues) {
    auto it = queues.find(session_id);
    if (it != queues.end()) leftovers.swap(it->second);
  });
  if (!leftovers.empty()) {
    std::string joined;
    for (const auto& t : leftovers) joined += (joined.empty() ? "" : "\n") + t;
    (void)llm::persist_message(store, orv::new_uuid_v4(), session_id, llm::ChatMessage::user(joined));
    std::size_t lines = 1;
    for (char c : joined) lines += c == '\n' ? 1 : 0;
    if (!joined.empty() && joined.back() == '\n') --lines;
    log::info(kTarget, "[agent] 残留插话已落库（{} 条），随下轮对话带上", lines);
  }
  return outcome;
}

}  // namespace orv::turn
