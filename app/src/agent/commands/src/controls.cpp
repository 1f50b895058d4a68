// The running-turn controls, the history commands, the capability switches and the token sync.

#include <fmt/format.h>

#include "commands/session_commands.hpp"
#include "llm/user_token.hpp"
#include "orv/log.hpp"
#include "records/retention.hpp"
#include "records/sqlite.hpp"

namespace orv::commands {
namespace {

// The log target under which the messages of this code are filed.
constexpr std::string_view kCommands = "app_lib::agent::commands";
constexpr std::string_view kMcp = "app_lib::agent::commands";

}  // namespace

// ---- running-turn controls ----------------------------------------------------------------

bool agent_interject(agent::AgentState& state, const std::string& session_id, const std::string& message) {
  // A session without a running turn gets false and no queue entry; operator[] below would create
  // one for whatever id it is given.
  const bool running = state.running_sessions.with([&](auto& set) { return set.contains(session_id); });
  if (!running) return false;
  state.interjection_queues.with([&](auto& queues) {
    // operator[] makes the queue at a session's first interjection and later ones are appended, so
    // the order of arrival is kept.
    queues[session_id].push_back(message);
    orv::log::info(kCommands, "[agent] 中途插话入队：session={} msg={}", session_id, message);
  });
  return true;
}

void agent_permission_reply(agent::AgentState& state, const std::string& request_id, const std::string& reply) {
  // One hold of the question map: removal, the always-allow rule and the delivery are one step.
  auto pending = state.pending_permissions->lock();
  // An unknown id returns quietly. A second reply to the same question ends here too, because the
  // first one erased the entry.
  auto it = pending->find(request_id);
  if (it == pending->end()) return;
  // Moved out before the erase, which destroys the map's element; the sender and the tool name are
  // still needed below.
  agent::PendingPermission question = std::move(it->second);
  pending->erase(it);
  // An "always" for bash is delivered like any other reply but leaves no rule. For another tool
  // the name goes into the set before the reply is sent, so the rule is in place when the waiting
  // side goes on.
  if (reply == "always" && question.tool_name != "bash") {
    state.always_allow_tools->with([&](auto& set) {
      set.insert(question.tool_name);
      orv::log::info(kCommands, "[agent] 「总是允许」规则已记录：{}（本次运行内有效，红线/敏感仍逐次问）", question.tool_name);
    });
  }
  (void)question.reply_sender.send(reply);
  orv::log::info(kCommands, "[agent] 权限回复 request_id={} session={}", request_id, question.session_id);
}

void agent_abort(agent::AgentState& state, const std::string& session_id) {
  // The token is fired under the map's lock, so its entry cannot be removed meanwhile. This is a
  // signal to the turn, not a wait for its end; a session without a token is left alone.
  state.cancel_tokens.with([&](auto& tokens) {
    auto it = tokens.find(session_id);
    if (it == tokens.end()) return;
    it->second.fire();
    orv::log::info(kCommands, "[agent] 用户中断 session={}", session_id);
  });
}

// ---- history ------------------------------------------------------------------------------

orv::Result<std::int64_t> agent_undo_last_turn(agent::AgentState& state, const std::string& session_id) {
  // The running-session lock stays held over the deletions, so no turn of this session is
  // admitted between the check and the last statement (lock order: running sessions, then the
  // store).
  auto running = state.running_sessions.lock();
  // agent_abort does not take the session out of the running set, so an undo sent right after it
  // can still be refused here.
  if (running->contains(session_id)) return orv::fail(std::string("该会话正在运行中，请先停止再回退"));
  return state.event_store->locked([&](records::sql::Database& db) -> orv::Result<std::int64_t> {
    std::int64_t last_seq = 0;
    {
      // A turn begins at its user message, so the highest user seq is the cut. With user 1,
      // assistant 2, user 3, tool 4 and assistant 5 the cut is 3: rows 3 to 5 go, 1 and 2 stay.
      auto st = db.prepare("SELECT seq FROM message WHERE session_id = ?1 AND role = 'user' ORDER BY seq DESC LIMIT 1");
      if (!st) return orv::fail("查询最后轮次失败: " + st.error());
      if (auto b = st->bind(1, session_id); !b) return orv::fail("查询最后轮次失败: " + b.error());
      auto row = st->step();
      if (!row) return orv::fail("查询最后轮次失败: " + row.error());
      if (!*row) return orv::fail(std::string("没有可回退的轮次"));
      auto seq = st->column_int(0);
      if (!seq) return orv::fail("查询最后轮次失败: " + seq.error());
      last_seq = *seq;
    }
    std::int64_t listed = 0;
    {
      // Counted before anything is deleted, because the count is the command's answer; the example
      // above gives 3.
      auto st = db.prepare("SELECT id FROM message WHERE session_id = ?1 AND seq >= ?2");
      if (!st) return orv::fail("查询消息失败: " + st.error());
      if (auto b = st->bind(1, session_id); !b) return orv::fail("读取消息失败: " + b.error());
      if (auto b = st->bind(2, last_seq); !b) return orv::fail("读取消息失败: " + b.error());
      for (;;) {
        auto row = st->step();
        if (!row) return orv::fail("读取消息失败: " + row.error());
        if (!*row) break;
        if (st->column_text(0)) ++listed;
      }
    }
    if (listed == 0) return orv::fail(std::string("没有可回退的轮次"));
    // One transaction: a failed message deletion keeps the index and feedback rows too.
    if (auto begun = db.exec("SAVEPOINT undo_turn"); !begun) return orv::fail("回退轮次失败: " + begun.error());
    // Shared by the four deletions, so each must use ?1 for the session and ?2 for the cut. The
    // index and feedback rows have to go first, as their subqueries look up the ids in message.
    // Their errors are dropped and do not stop the undo.
    auto run = [&](std::string_view sql) -> orv::Result<void> {
      auto st = db.prepare(sql);
      if (!st) return orv::fail(st.error());
      if (auto b = st->bind(1, session_id); !b) return b;
      if (auto b = st->bind(2, last_seq); !b) return b;
      return st->run();
    };
    (void)run("DELETE FROM message_fts WHERE message_id IN (SELECT id FROM message WHERE session_id = ?1 AND seq >= ?2)");
    (void)run("DELETE FROM message_fts_cjk WHERE message_id IN (SELECT id FROM message WHERE session_id = ?1 AND seq >= ?2)");
    (void)run("DELETE FROM feedback WHERE session_id = ?1 AND message_id IN (SELECT id FROM message WHERE session_id = ?1 AND seq >= ?2)");
    // This deletion decides the result. ROLLBACK TO takes the changes back but leaves the
    // savepoint open, so a RELEASE must follow it to close the transaction.
    if (auto deleted = run("DELETE FROM message WHERE session_id = ?1 AND seq >= ?2"); !deleted) {
      (void)db.exec("ROLLBACK TO undo_turn");
      (void)db.exec("RELEASE undo_turn");
      return orv::fail("回退轮次失败: " + deleted.error());
    }
    // Releasing the outermost savepoint is the commit, so a write error can first show up here.
    if (auto done = db.exec("RELEASE undo_turn"); !done) {
      (void)db.exec("ROLLBACK TO undo_turn");
      (void)db.exec("RELEASE undo_turn");
      return orv::fail("回退轮次失败: " + done.error());
    }
    return listed;
  });
}

orv::Result<void> agent_delete_session(agent::AgentState& state, const std::string& session_id) {
  // As for undo: no turn of this session is admitted until the rows are gone.
  auto running = state.running_sessions.lock();
  if (running->contains(session_id)) return orv::fail(std::string("该会话正在运行中，请先停止再删除"));
  // agent_run without a session id takes its session from this cache; an entry left behind would
  // send the next such run to a session whose row is gone. The id is the value, not the key, so
  // all entries are searched.
  state.session_cache.with([&](auto& cache) {
    std::erase_if(cache, [&](const auto& kv) { return kv.second == session_id; });
  });
  return records::delete_session_rows(*state.event_store, session_id);
}

orv::Result<Json> read_session_messages(agent::AgentState& state, const std::string& session_id) {
  auto history = state.event_store->load_session_history(session_id, false);
  if (!history) return orv::fail(history.error());
  Json out = Json::array();
  // A missing optional field becomes null, so each row has the same five keys.
  auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  for (const auto& m : *history) {
    Json row = Json::object();
    // Content alone falls back to an empty string instead of null.
    row["content"] = m.content.value_or("");
    row["reasoning"] = opt(m.reasoning);
    row["role"] = m.role;
    row["tool_call_id"] = opt(m.tool_call_id);
    // Passed on as the stored string, not parsed into JSON.
    row["tool_calls"] = opt(m.tool_calls);
    out.push_back(std::move(row));
  }
  return out;
}

// ---- capabilities, token, servers ---------------------------------------------------------

void agent_set_enabled_capabilities(agent::AgentState& state, const SessionServices& services,
                                    const std::vector<std::string>& names) {
  const std::set<std::string> next(names.begin(), names.end());
  std::set<std::string> previous;
  // Copied and replaced in one hold, so the comparison below is with exactly the set this call
  // replaced.
  state.enabled_capabilities.with([&](auto& set) {
    previous = set;
    set = next;
  });
  // Only changes are recorded. Going from {a, b} to {b, c}, a joins the disabled set, c leaves it
  // and b is not touched.
  state.disabled_capabilities.with([&](auto& set) {
    for (const auto& n : previous)
      if (!next.contains(n)) set.insert(n);
    for (const auto& n : next)
      if (!previous.contains(n)) set.erase(n);
  });
  auto& servers = *services.servers;
  // One snapshot serves both loops, so the second does not look at servers the first has started.
  const auto running = servers.running_server_names();
  // Without an app handle no server is started or stopped, but both capability sets are already
  // updated.
  if (!state.app_handle) return;
  const std::set<std::string> running_set(running.begin(), running.end());
  for (const auto& name : next) {
    if (running_set.contains(name)) continue;
    auto started = servers.start_builtin(*state.app_handle, name);
    if (started.kind == BuiltinStart::Kind::started) {
      orv::log::info(kMcp, "[mcp] 能力同步：注册 {}", name);
    } else if (started.kind == BuiltinStart::Kind::failed) {
      orv::log::warn(kMcp, "[mcp] 能力同步：注册 {} 失败：{}", name, started.error);
    }
  }
  for (const auto& name : running) {
    // Servers that are not built in keep running, whatever the list of names says.
    if (next.contains(name) || !servers.is_builtin_server(name)) continue;
    servers.stop_server(name);
    orv::log::info(kMcp, "[mcp] 能力同步：注销 {}", name);
  }
}

void agent_mcp_set_enabled(agent::AgentState& state, const SessionServices& services, const std::string& name,
                           bool enabled) {
  auto& servers = *services.servers;
  // Stopping needs no app handle, so it comes before that check. The enabled set is not changed by
  // this command, and a restart after a token change goes by that set.
  if (!enabled) return servers.stop_server(name);
  if (!state.app_handle) return;
  auto started = servers.start_builtin(*state.app_handle, name);
  switch (started.kind) {
    case BuiltinStart::Kind::no_launch: orv::log::warn(kMcp, "[mcp] {} 的 exe 未找到，跳过", name); break;
    case BuiltinStart::Kind::started: orv::log::info(kMcp, "[mcp] {} 注册成功", name); break;
    case BuiltinStart::Kind::failed: orv::log::warn(kMcp, "[mcp] {} 注册失败: {}", name, started.error); break;
  }
}

void sync_user_token(agent::AgentState& state, const SessionServices& services, const std::string& token) {
  // An empty token does not clear the stored one, and an unchanged one must not cost a restart.
  if (token.empty()) return;
  if (state.last_user_token.with([&](auto& last) { return last == token; })) return;
  // The token is handed over before the restart, because the registry gives it only to servers
  // spawned from then on.
  llm::set_user_token(token);
  services.servers->set_user_token(token);
  state.last_user_token.with([&](auto& last) { last = token; });
  auto& servers = *services.servers;
  if (servers.running_server_names().empty()) return;
  orv::log::warn(kCommands, "[agent] sync_user_token：token 变更，重启 MCP sidecar 刷新鉴权（UI 直达路径）");
  servers.shutdown_all_servers();
  // Cleared so that the next agent_run launches the background start again; the loop below brings
  // back the enabled built-in servers at once.
  state.mcp_started.store(false);
  // A copy, so the lock is not held while servers start.
  const auto enabled = state.enabled_capabilities.with([](auto& set) { return set; });
  if (!state.app_handle) return;
  for (const auto& name : enabled) {
    if (!servers.is_builtin_server(name)) continue;
    auto started = servers.start_builtin(*state.app_handle, name);
    if (started.kind == BuiltinStart::Kind::started) {
      orv::log::info(kMcp, "[mcp] token 刷新：重注册 {}", name);
    } else if (started.kind == BuiltinStart::Kind::failed) {
      orv::log::warn(kMcp, "[mcp] token 刷新：重注册 {} 失败：{}", name, started.error);
    }
  }
}

Json agent_list_mcp(const SessionServices& services) {
  Json out = Json::array();
  for (auto& name : services.servers->running_server_names()) out.push_back(std::move(name));
  return out;
}

}  // namespace orv::commands
