/*
 * Runs one turn per session on its own thread under a time limit and tidies up afterwards. admit
 * registers the session, turn_work supplies the thread's job, and settle undoes the registration,
 * whether the turn ended, failed to start or was given up. submit_turn hands the outcome back as
 * its result, start_turn through a callback. A Submission is shared by caller and thread, so a
 * thread that outlives its limit still finds its request, tools and token alive.
 */
#include "turn/submit.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "llm/message_store.hpp"
#include "orv/log.hpp"
#include "orv/uuid.hpp"
#include "records/event_store.hpp"
#include "turn/limited_run.hpp"
#include "turn/model_client.hpp"
#include "turn/tool_batch.hpp"
#include "turn/turn_loop.hpp"
#include "turn/usage.hpp"

namespace orv::turn {
namespace {

constexpr std::string_view kTarget = "app_lib::agent::agent_loop";

void send(records::EventChannel& ch, records::AgentEvent ev) { (void)records::emit_event(ch, std::move(ev)); }

// One submitted turn: what its thread keeps alive, also after it was given up.
struct Submission {
  agent::TurnRequest request;
  std::vector<llm::ToolDef> tools;
  SubmitDeps deps;
  std::string turn_id = orv::new_uuid_v4();
  agent::CancelToken token;
  std::shared_ptr<TurnGate> gate = std::make_shared<TurnGate>();

  Submission(agent::TurnRequest r, std::vector<llm::ToolDef> t, SubmitDeps d)
      : request(std::move(r)), tools(std::move(t)), deps(std::move(d)) {}

  // Carries the same gate and token that the turn itself uses, so giving up shuts off the very
  // turn that is running.
  TurnLimit limit() const { return {deps.timings.force_idle_for(request.deeper), gate, token}; }
};

// Registers the session as running with the turn's token, or refuses a session that runs already.
orv::Result<void> admit(const Submission& s) {
  auto& state = *s.deps.state;
  const auto& session_id = s.request.session_id;
  // Testing and registering are one insert under one lock, so of two simultaneous submissions for
  // a session just one gets in.
  const bool admitted = state.running_sessions.with([&](auto& running) { return running.insert(session_id).second; });
  if (!admitted) {
    send(*s.deps.events, records::events::Error{std::string(kSessionBusy), true});
    return orv::fail(std::string(kSessionBusy));
  }
  state.cancel_tokens.with([&](auto& tokens) { tokens.insert_or_assign(session_id, s.token); });
  return {};
}

// The lambda owns a share of the Submission because run_turn works with references into it,
// possibly after the submitter has moved on.
std::function<agent::TurnOutcome()> turn_work(std::shared_ptr<Submission> s) {
  return [s] {
    TurnDeps td{s->deps.state,  *s->deps.events,  *s->deps.model, *s->deps.tools, s->deps.collect_mcp_tools,
                s->deps.timings, s->deps.wall_clock, s->gate};
    td.nested = std::make_shared<const NestedTurnKit>(NestedTurnKit{
        s->deps.model, s->deps.tools, s->deps.collect_mcp_tools, s->deps.timings, s->deps.wall_clock});
    return run_turn(s->request, s->turn_id, s->tools, s->token, td);
  };
}

// The force-idle report of a given-up turn, then the tidy-up of every admitted turn.
agent::TurnOutcome settle(const Submission& s, std::optional<agent::TurnOutcome> ended) {
  auto& state = *s.deps.state;
  auto& events = *s.deps.events;
  auto& store = *state.event_store;
  const std::string& session_id = s.request.session_id;

  agent::TurnOutcome outcome;
  if (ended) {
    outcome = std::move(*ended);
  } else {
    // run_under_limit has shut the turn's gate and fired its token.
    const long long limit_secs = s.request.deeper ? 3660 : 1860;
    log::error(kTarget, "[agent] forceIdle 兜底触发：turn_loop 超 {}s 仍未退出，强制清理 session {}", limit_secs, session_id);
    send(events, records::events::Error{"任务超时未响应，已强制停止", true});
    outcome = orv::fail(std::string("forceIdle: turn 超时未退出，已强制停止"));
    // The given-up turn never reaches its own end: close its usage row here.
    const auto limit = s.limit().limit;
    // The turn's own counts are out of reach here, so they are stored as zero and the limit itself
    // serves as the duration.
    finish_turn_usage(store, s.turn_id,
                      {"cancelled", false, 0, 0, 0,
                       static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()),
                       "force_idle"});
  }

  // The token goes first and the running entry second, inside the same lock. Were the session
  // freed earlier, a new submission could store its token and have it erased here. admit takes
  // these two locks one after the other, not nested, so the nesting cannot deadlock with it.
  state.cancel_tokens.with([&](auto& tokens) {
    tokens.erase(session_id);
    state.running_sessions.with([&](auto& running) { running.erase(session_id); });
  });

  {
    auto pending = state.pending_permissions->lock();
    // Answers permission requests still open for this session, so that a waiting tool gets a
    // rejection instead of no reply.
    for (auto it = pending->begin(); it != pending->end();) {
      if (it->second.session_id == session_id) {
        (void)it->second.reply_sender.send("reject");
        it = pending->erase(it);
      } else {
        ++it;
      }
    }
  }

  if (!outcome) {
    const std::string& error = outcome.error();
    send(events, records::events::Error{error, false});
    (void)store.append_event(session_id, s.turn_id, "error", nlohmann::json{{"message", error}}.dump(
                                                                 -1, ' ', false, nlohmann::json::error_handler_t::replace));
    // A poisoned session is removed from the cache by its id, whichever key it is stored under.
    if (std::string_view(error).starts_with(agent::kSessionPoisonedMarker)) {
      state.session_cache.with([&](auto& cache) {
        std::erase_if(cache, [&](const auto& kv) { return kv.second == session_id; });
      });
      log::info(kTarget, "[agent] 毒化 session 已从缓存剔除：下次发消息将新建干净 session");
    }
  }

  // Interjections that came in after the turn's last pickup are stored as one user message, so the
  // history keeps them for the next turn.
  std::vector<std::string> leftovers;
  state.interjection_queues.with([&](auto& queues) {
    auto it = queues.find(session_id);
    if (it != queues.end()) leftovers.swap(it->second);
  });
  if (!leftovers.empty()) {
    std::string joined;
    for (const auto& t : leftovers) joined += (joined.empty() ? "" : "\n") + t;
    (void)llm::persist_message(store, orv::new_uuid_v4(), session_id, llm::ChatMessage::user(joined));
    // Counts lines, not queue entries: both "a\nb" and "a\nb\n" give 2.
    std::size_t lines = 1;
    for (char c : joined) lines += c == '\n' ? 1 : 0;
    if (!joined.empty() && joined.back() == '\n') --lines;
    log::info(kTarget, "[agent] 残留插话已落库（{} 条），随下轮对话带上", lines);
  }
  return outcome;
}

}  // namespace

// Refusal of a busy session returns before settle, because settling would unregister the turn that
// is still running.
agent::TurnOutcome submit_turn(agent::TurnRequest request, std::vector<llm::ToolDef> tools, SubmitDeps deps) {
  auto s = std::make_shared<Submission>(std::move(request), std::move(tools), std::move(deps));
  if (auto admitted = admit(*s); !admitted) return orv::fail(admitted.error());
  std::optional<agent::TurnOutcome> ended;
  try {
    ended = run_under_limit(*s->deps.state->turn_threads, s->limit(), turn_work(s));
  } catch (const std::exception& e) {
    // No thread: the turn never ran, and the session must not stay registered as running.
    ended = internal_error_outcome(e.what());
  }
  return settle(*s, std::move(ended));
}

// on_end is called after settle, when the session is already free for another turn. It is not
// called when the session is refused or the thread cannot start; the returned error reports those.
orv::Result<void> start_turn(agent::TurnRequest request, std::vector<llm::ToolDef> tools, SubmitDeps deps,
                             std::function<void(agent::TurnOutcome)> on_end) {
  auto s = std::make_shared<Submission>(std::move(request), std::move(tools), std::move(deps));
  if (auto admitted = admit(*s); !admitted) return admitted;
  try {
    start_under_limit(s->deps.state->turn_threads, s->limit(), turn_work(s),
                      [s, on_end = std::move(on_end)](std::optional<agent::TurnOutcome> ended) {
                        auto outcome = settle(*s, std::move(ended));
                        if (on_end) on_end(std::move(outcome));
                      });
  } catch (const std::exception& e) {
    return orv::fail(settle(*s, internal_error_outcome(e.what())).error());
  }
  return {};
}

}  // namespace orv::turn
