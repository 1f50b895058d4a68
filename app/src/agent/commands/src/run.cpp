// agent_run and agent_resume: from the page's message to a turn running on a thread of its own.

#include <fmt/format.h>

#include <thread>

#include "commands/session_commands.hpp"
#include "orv/log.hpp"
#include "orv/text.hpp"
#include "orv/uuid.hpp"
#include "llm/user_token.hpp"
#include "records/sqlite.hpp"
#include "tools/executor.hpp"
#include "tools/tool_defs.hpp"
#include "turn/submit.hpp"
#include "turn/vendor_model_client.hpp"

namespace orv::commands {
namespace {

constexpr std::string_view kCommands = "app_lib::agent::commands";
constexpr std::string_view kStoreTarget = "app_lib::agent::event_store";

// Until the tool batch is wired in: every call gets a text saying so, and the turn goes on.
class UnavailableTools final : public turn::ToolBatchRunner {
 public:
  // Gives one text per call in the order of the calls, so the answers line up with them; an empty
  // batch gives an empty list.
  std::vector<std::string> execute_tool_batch(const std::vector<llm::ToolCallRequest>& calls,
                                              const turn::ToolBatchContext&) override {
    std::vector<std::string> out;
    out.reserve(calls.size());
    for (const auto& c : calls) out.push_back(tools_unavailable_text(c.name));
    return out;
  }
};

// The factory goes first, then a client for the given origin, and last a client that finds its
// origin itself. An empty vendor_origin must not reach the one-argument constructor, as it means
// that no origin was given.
std::shared_ptr<turn::ModelClient> model_of(const SessionServices& s) {
  if (s.model) return s.model();
  if (!s.vendor_origin.empty()) return std::make_shared<turn::VendorModelClient>(s.vendor_origin);
  return std::make_shared<turn::VendorModelClient>();
}

// The executor is built for this turn and handed over to the factory; without a factory it is
// dropped unused.
std::shared_ptr<turn::ToolBatchRunner> tool_batch_of(const SessionServices& s) {
  auto executor = tools::make_builtin_executor();
  if (s.tool_batch) return s.tool_batch(std::move(executor));
  return std::make_shared<UnavailableTools>();
}

// The tools a turn has without any tool server. Both commands append the servers' tools after
// these.
std::vector<llm::ToolDef> base_tool_list() {
  auto list = tools::builtin_tool_defs();
  list.push_back(tools::task_tool_def());
  return list;
}

turn::SubmitDeps submit_deps(const std::shared_ptr<agent::AgentState>& state, const SessionServices& s,
                             std::shared_ptr<records::EventChannel> events) {
  turn::SubmitDeps deps;
  deps.state = state;
  deps.events = std::move(events);
  deps.model = model_of(s);
  deps.tools = tool_batch_of(s);
  // Captures the shared pointer, not the services reference, which may be gone while the turn
  // still runs. The turn can thus ask again for tools registered after it started.
  deps.collect_mcp_tools = [servers = s.servers] { return servers->collect_mcp_tools(); };
  deps.timings = s.timings;
  return deps;
}

void start(agent::TurnRequest request, std::vector<llm::ToolDef> tools, turn::SubmitDeps deps, TurnEnd on_end) {
  // The callback is needed in two places, the turn's end and a failed start, so both share one
  // object. That it runs once rests on start_turn not calling its callback when it returns an
  // error.
  auto shared_end = std::make_shared<TurnEnd>(std::move(on_end));
  auto started = turn::start_turn(std::move(request), std::move(tools), std::move(deps),
                                  [shared_end](agent::TurnOutcome outcome) { (*shared_end)(std::move(outcome)); });
  if (!started) (*shared_end)(orv::fail(started.error()));
}

// The turn request of both commands, before the fields only agent_run sets.
agent::TurnRequest request_of(TurnArgs&& args, std::string session_id) {
  agent::TurnRequest request;
  request.budget_usd_limit = args.budget_usd_limit;
  request.session_id = std::move(session_id);
  request.message = std::move(args.message);
  // begin_agent_run uses the same fallback when it looks up the session; the two must agree, or
  // the turn would run under another agent than its session.
  request.agent_id = args.agent_id.value_or("general");
  request.permission_mode = args.permission_mode.value_or("auto");
  request.user_token = args.user_token;
  request.agent_prompt = std::move(args.agent_prompt);
  request.work_dir = args.work_dir;
  // Only the exact text "deeper" sets this; any other depth, "Deeper" included, gives false
  // without an error.
  request.deeper = args.depth == "deeper";
  return request;
}

// Step 2 of agent_run: the session the turn belongs to.
orv::Result<std::string> resolve_session(agent::AgentState& state, const RunArgs& args, const std::string& agent_id) {
  if (args.session_id) {
    // An id of nothing but spaces counts as none and falls through to the cache. Otherwise the
    // trimmed form is the id, so " s1 " and "s1" name one session.
    const std::string trimmed(orv::text::trim_unicode_space(*args.session_id));
    if (!trimmed.empty()) return ensure_session(*state.event_store, trimmed, agent_id, args.work_dir);
  }
  // Runs without a session id share a session as long as agent and working directory are the same.
  // Without the one hold of the lock, two first runs at the same time could each create a row.
  const std::string key = agent::session_cache_key(agent_id, args.work_dir);
  auto cache = state.session_cache.lock();  // held across lookup, row and insertion
  if (auto it = cache->find(key); it != cache->end()) return it->second;
  std::string id = orv::new_uuid_v4();
  // The row comes before the cache entry, so a failed creation leaves no entry that points to a
  // missing session.
  if (auto created = state.event_store->create_session_row(id, std::nullopt, agent_id, args.work_dir); !created) {
    return orv::fail(created.error());
  }
  cache->emplace(key, id);
  return id;
}

// Steps 7 and 8: a changed token stops the servers; the run that finds them not started launches
// the background start and waits a little for the first tools.
void prepare_tool_servers(agent::AgentState& state, const SessionServices& s, const std::string& user_token) {
  {
    // Held over the shutdown, so a second run with the same new token waits and then finds it
    // stored, instead of stopping the servers again. While mcp_started is false, a new token is
    // only stored.
    auto last = state.last_user_token.lock();
    if (*last != user_token) {
      if (state.mcp_started.load()) {
        orv::log::warn(kCommands, "[agent] 用户 token 已变更（退出重登/换账号），重启全部 MCP sidecar 刷新鉴权");
        s.servers->shutdown_all_servers();
        state.mcp_started.store(false);
      }
      *last = user_token;
    }
  }
  bool expected = false;
  // The exchange lets a single run through when several arrive together; the others go on without
  // waiting for tools.
  if (!state.mcp_started.compare_exchange_strong(expected, true)) return;
  auto enabled = state.enabled_capabilities.with([](auto& set) { return set; });
  s.servers->spawn_background_start(state.app_handle, std::move(enabled));
  // With the defaults of 3000 and 200 ms the servers are asked at about 0, 200, 400 ms and so on,
  // some 15 times at the most. If no tool has appeared by then, the turn starts without them.
  const auto deadline = std::chrono::steady_clock::now() + s.first_tools_wait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!s.servers->collect_mcp_tools().empty()) break;
    std::this_thread::sleep_for(s.first_tools_poll);
  }
}

}  // namespace

std::string tools_unavailable_text(std::string_view tool) {
  return fmt::format("工具 {} 暂不可用：本程序尚未接入工具执行，请直接回答用户", tool);
}

std::optional<std::vector<agent::ImageInput>> images_of(const std::optional<Json>& images) {
  // Missing, not an array and without a usable entry all give nullopt, so a returned list has at
  // least one picture. Of {image, mimeType}, {image} and 7 only the first is kept.
  if (!images || !images->is_array()) return std::nullopt;
  std::vector<agent::ImageInput> out;
  for (const auto& el : *images) {
    if (!el.is_object()) continue;
    auto image = el.find("image");
    auto mime = el.find("mimeType");
    if (image == el.end() || mime == el.end() || !image->is_string() || !mime->is_string()) continue;
    out.push_back({image->get<std::string>(), mime->get<std::string>()});
  }
  if (out.empty()) return std::nullopt;
  return out;
}

orv::Result<std::string> ensure_session(records::EventStore& store, const std::string& requested,
                                        const std::string& agent_id, const std::optional<std::string>& work_dir) {
  // A failure to read the status counts as no row; only a broken lock is reported.
  std::optional<std::string> status;
  auto read = store.locked([&](records::sql::Database& db) -> orv::Result<void> {
    auto st = db.prepare("SELECT status FROM session WHERE id = ?1");
    // A failed prepare or bind leaves status empty and returns success, so the code below tries to
    // create the row and reports an error from that step.
    if (!st || !st->bind(1, requested)) return {};
    auto row = st->step();
    if (row && *row) {
      if (auto text = st->column_text(0)) status = *text;
    }
    return {};
  });
  if (!read) return orv::fail(read.error());
  if (!status) {
    if (auto created = store.create_session_row(requested, std::nullopt, agent_id, work_dir); !created) {
      return orv::fail(created.error());
    }
    return requested;
  }
  if (*status == "failed") {
    // The given-up session keeps its row and history; the turn moves to a new id. Callers must
    // therefore go on with the returned id, not the requested one.
    std::string fresh = orv::new_uuid_v4();
    if (auto created = store.create_session_row(fresh, std::nullopt, agent_id, work_dir); !created) {
      return orv::fail(created.error());
    }
    orv::log::info(kStoreTarget, "[event_store] 请求的 session {} 已毒化，换新 session {}", requested, fresh);
    return fresh;
  }
  return requested;
}

void begin_agent_run(const std::shared_ptr<agent::AgentState>& state, const SessionServices& services, RunArgs args,
                     std::shared_ptr<records::EventChannel> events, TurnEnd on_end) {
  const std::string agent_id = args.agent_id.value_or("general");
  auto session = resolve_session(*state, args, agent_id);
  // Up to here no turn exists, so the refusal goes straight to the callback and nothing has to be
  // undone.
  if (!session) return on_end(orv::fail(session.error()));

  // The pictures, the wait and the token are taken out first, because request_of is given args as
  // an rvalue and moves from it.
  const auto images = images_of(args.images);
  const auto wait = args.permission_wait_secs;
  const std::string user_token = args.user_token;
  agent::TurnRequest request = request_of(std::move(args), *session);
  request.permission_wait_secs = wait;
  request.images = images;

  // Must come before prepare_tool_servers, since servers get the token when they are spawned. An
  // empty token leaves the one handed over earlier in place.
  if (!user_token.empty()) {
    llm::set_user_token(user_token);
    services.servers->set_user_token(user_token);
  }
  auto tools = base_tool_list();
  prepare_tool_servers(*state, services, user_token);
  // Collected after the wait, so that tools which appeared during it are in the turn's list.
  for (auto& def : services.servers->collect_mcp_tools()) tools.push_back(std::move(def));

  start(std::move(request), std::move(tools), submit_deps(state, services, std::move(events)), std::move(on_end));
}

void begin_agent_resume(const std::shared_ptr<agent::AgentState>& state, const SessionServices& services,
                        ResumeArgs args, std::shared_ptr<records::EventChannel> events, TurnEnd on_end) {
  auto& store = *state->event_store;
  // Unlike a run, a resume creates no session, hands over no token and starts no servers; it takes
  // the tools registered at this moment.
  auto history = store.load_session_history(args.session_id, false);
  if (!history) return on_end(orv::fail(history.error()));
  // An unknown id and a session without messages look the same here, and both are refused.
  if (history->empty()) return on_end(orv::fail(fmt::format("会话 {} 无历史记录，无法恢复", args.session_id)));
  orv::log::info(kCommands, "[agent] 恢复会话 {}（已有 {} 条历史消息）", args.session_id, history->size());

  std::optional<std::string> anchor_tool;
  auto anchor = store.locked([&](records::sql::Database& db) -> orv::Result<void> {
    auto st = db.prepare(
        "SELECT anchor_id, session_id, turn_id, tool_call_id, tool_name, committed_seq, created_at FROM "
        "recovery_anchor WHERE session_id = ?1 ORDER BY created_at DESC LIMIT 1");
    if (!st) return orv::fail("查询锚点失败: " + st.error());
    // The anchor only serves the notice below, so a failed bind or step, or no row, means resuming
    // without it. A failed prepare or store lock does end the resume.
    if (!st->bind(1, args.session_id)) return {};
    auto row = st->step();
    if (!row || !*row) return {};
    // Columns count from 0: five texts, then two integers. If one of them cannot be read, the
    // whole anchor is ignored, though only the tool name in column 4 is used.
    for (int col = 0; col < 5; ++col)
      if (!st->column_text(col)) return {};
    if (!st->column_int(5) || !st->column_int(6)) return {};
    anchor_tool = *st->column_text(4);
    return {};
  });
  if (!anchor) return on_end(orv::fail(anchor.error()));
  // Sent before the turn starts, so the notice comes ahead of the turn's own output. A failed send
  // does not stop the resume.
  if (anchor_tool) {
    (void)records::emit_event(
        *events, records::events::Text{fmt::format("\n📌 上次任务中断在「{}」工具调用处，已恢复上下文继续。\n", *anchor_tool)});
  }

  // Copied before args is given away, so the id does not depend on what request_of moves.
  std::string session_id = args.session_id;
  agent::TurnRequest request = request_of(std::move(args), std::move(session_id));

  auto tools = base_tool_list();
  for (auto& def : services.servers->collect_mcp_tools()) tools.push_back(std::move(def));
  start(std::move(request), std::move(tools), submit_deps(state, services, std::move(events)), std::move(on_end));
}

}  // namespace orv::commands
