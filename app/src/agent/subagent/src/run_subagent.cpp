/*
 * Runs one delegated task as a nested turn in a session of its own and gives the parent a text and
 * a cost. The call's arguments become a child session row and a ChildTurn, which runs under a time
 * limit and reports through a relay. After a finished or timed-out run the answer is read back
 * from the event store rather than taken from the run's outcome. A finish event then closes the
 * delegation, and the child's token use is booked on the parent's session. Creating the row and
 * booking the use both pass the parent's gate.
 */
#include "subagent/run_subagent.hpp"

#include <fmt/format.h>

#include <chrono>
#include <optional>

#include "orv/log.hpp"
#include "orv/text.hpp"
#include "orv/uuid.hpp"
#include "records/event_store.hpp"
#include "records/sqlite.hpp"
#include "relay.hpp"
#include "subagent/roles.hpp"
#include "tools/tool_defs.hpp"
#include "turn/limited_run.hpp"
#include "turn/text.hpp"
#include "turn/turn_loop.hpp"

namespace orv::subagent {
namespace {

constexpr std::string_view kTarget = "app_lib::agent::subagent";
constexpr std::string_view kAgentTarget = "app_lib::agent::agent_loop";
constexpr std::string_view kStoreTarget = "app_lib::agent::event_store";
constexpr std::string_view kNoReply = "（子 agent 未返回结果）";
constexpr std::string_view kNoPartial = "（无部分产出）";
// Shortens only the text in the DelegationFinished event; the result handed to the parent carries
// the reply in full.
constexpr std::size_t kSummaryChars = 500;
using Clock = std::chrono::steady_clock;

SubagentOutcome failed_before_finish(std::string_view error) { return {fmt::format("子 agent 执行失败: {}", error), 0.0}; }

// Runs one step of the parent turn (an event row, a session row, the roll-up) unless the parent
// was given up meanwhile. False: it did not run.
template <class F>
bool parent_step(const turn::ToolBatchContext& ctx, F&& fn) {
  // Without a gate nothing can have given the parent up, so the step runs at once and counts as
  // done.
  if (!ctx.gate) {
    std::forward<F>(fn)();
    return true;
  }
  return ctx.gate->run_if_live(std::forward<F>(fn));
}

// What the child's thread holds. A child given up at its limit keeps it until it notices the stop.
struct ChildTurn {
  agent::TurnRequest request;
  std::vector<llm::ToolDef> tools = child_tool_defs();
  std::string turn_id = orv::new_uuid_v4();
  std::shared_ptr<agent::AgentState> state;
  std::shared_ptr<detail::ChildRelay> relay;
  std::shared_ptr<const turn::NestedTurnKit> kit;
  std::shared_ptr<turn::TurnGate> gate;
  agent::CancelToken token;
  turn::ParentTurn parent;

  // relay and kit are dereferenced here, so both must be set before the thread starts.
  agent::TurnOutcome run() {
    turn::TurnDeps deps{state, *relay, *kit->model, *kit->tools, kit->collect_mcp_tools, kit->timings, kit->wall_clock, gate};
    deps.nested = kit;
    deps.parent = parent;
    return turn::run_turn(request, turn_id, tools, token, deps);
  }
};

// The content of the child session's last assistant message: nothing when there is none or it
// has no content (only the very last one counts).
orv::Result<std::optional<std::string>> last_assistant_content(records::EventStore& store, const std::string& session) {
  auto history = store.load_session_history(session, false);
  if (!history) return orv::fail(history.error());
  for (auto it = history->rbegin(); it != history->rend(); ++it) {
    if (it->role != "assistant") continue;
    // An empty last message ends the search instead of falling back: "A" followed by an assistant
    // message without content gives nothing, not "A".
    if (!it->content || it->content->empty()) return std::optional<std::string>{};
    return std::optional<std::string>{*it->content};
  }
  return std::optional<std::string>{};
}

struct UsageSums {
  std::int64_t input = 0, output = 0, reasoning = 0, duration = 0, count = 0;
};

// One usage row of the parent's session per delegation: the sums of the child's completed tries.
void roll_up_usage(records::EventStore& store, std::string_view parent_turn, std::string_view parent_session,
                   const std::string& ticket, std::string_view title) {
  // Summing and inserting share one locked call, so no other locked user of the store gets in
  // between.
  auto summed = store.locked([&](records::sql::Database& db) -> orv::Result<std::optional<UsageSums>> {
    auto st = db.prepare(
        "SELECT COALESCE(SUM(input_tokens), 0), COALESCE(SUM(output_tokens), 0), COALESCE(SUM(reasoning_tokens), 0), "
        "COALESCE(SUM(duration_ms), 0), COUNT(*) FROM model_usage WHERE session_id=?1 AND status='completed'");
    // A statement that fails here gives an empty optional rather than an error, and the caller
    // then returns without logging.
    if (!st || !st->bind(1, ticket)) return std::optional<UsageSums>{};
    auto row = st->step();
    if (!row || !*row) return std::optional<UsageSums>{};
    UsageSums sums;
    std::int64_t* cells[] = {&sums.input, &sums.output, &sums.reasoning, &sums.duration, &sums.count};
    for (int i = 0; i < 5; ++i) {
      auto v = st->column_int(i);
      if (!v) return std::optional<UsageSums>{};
      *cells[i] = *v;
    }
    // COUNT(*) tells "no completed tries" apart from tries that used 0 tokens, since COALESCE
    // turns both sums into 0. No row is written for the former.
    if (sums.count == 0) return std::optional<UsageSums>{sums};
    // Two completed tries with 100 and 250 input tokens become one row with 350. The id joins
    // parent turn and ticket, so turn T and ticket C give "T#sub#C" and two delegations of one
    // turn keep separate rows.
    auto insert = db.prepare(
        "INSERT OR REPLACE INTO model_usage (id, turn_id, session_id, attempt_index, model, status, cancelled_by_user, "
        "retryable, time_to_first_token_ms, duration_ms, input_tokens, output_tokens, reasoning_tokens, finish_reason, "
        "error_type, started_at, first_token_at, completed_at) VALUES (?1, ?2, ?3, -1, ?4, 'completed', 0, NULL, NULL, ?5, "
        "?6, ?7, ?8, 'subagent_rollup', NULL, ?9, NULL, ?9)");
    if (insert) {
      // A negative clock value is stored as 0; the same moment serves as start and completion.
      const std::int64_t now = std::max<std::int64_t>(store.now_ms(), 0);
      (void)insert->bind(1, fmt::format("{}#sub#{}", parent_turn, ticket));
      (void)insert->bind(2, parent_turn);
      (void)insert->bind(3, parent_session);
      (void)insert->bind(4, fmt::format("subagent:{}", title));
      (void)insert->bind(5, sums.duration);
      (void)insert->bind(6, sums.input);
      (void)insert->bind(7, sums.output);
      (void)insert->bind(8, sums.reasoning);
      (void)insert->bind(9, now);
      (void)insert->run();
    }
    return std::optional<UsageSums>{sums};
  });
  // A failed roll-up is only logged, so it never changes the result of the delegation.
  if (!summed) {
    log::warn(kAgentTarget, "[agent] 子 agent token 归集失败: {}", summed.error());
    return;
  }
  if (!*summed || (*summed)->count == 0) return;
  const UsageSums& s = **summed;
  log::info(kStoreTarget, "[event_store] 子 agent token 归集: {} → 父 session={} turn={} | in={} out={} reason={} ({} 次模型请求)",
            title, parent_session, parent_turn, s.input, s.output, s.reasoning, s.count);
}

}  // namespace

// Leaving out "task" keeps a child from being offered the delegation tool itself, so delegations
// do not nest through this list.
std::vector<llm::ToolDef> child_tool_defs() {
  std::vector<llm::ToolDef> out;
  for (auto& def : tools::builtin_tool_defs())
    if (def.name != "enable_capability" && def.name != "task") out.push_back(std::move(def));
  return out;
}

SubagentOutcome run_subagent(const llm::ToolCallRequest& call, const turn::ToolBatchContext& ctx) {
  auto args = read_task_args(call.arguments);
  if (!args) return failed_before_finish(fmt::format("task 参数解析失败: {}", args.error()));
  // The failures up to the session row return before DelegationStarted is sent, so they need no
  // finish event.
  if (!ctx.nested) return failed_before_finish("子 agent 无法启动");
  const std::string slug = args->subagent_type;
  const std::string title = role_title(slug).value_or(std::string(kUnknownRoleTitle));
  std::string prompt = build_role_prompt(slug, title);
  // The ticket is the child's session id and also ties together its events, its stored history and
  // its usage rows.
  const std::string ticket = orv::new_uuid_v4();
  records::EventStore& store = *ctx.state->event_store;

  // Preset to a failure because parent_step may skip the lambda: a parent given up meanwhile then
  // leaves by the same return as a failed insert.
  orv::Result<void> created = orv::fail(std::string("任务已停止"));
  parent_step(ctx, [&] { created = store.create_session_row(ticket, std::string(ctx.session_id), slug, ctx.request.work_dir); });
  if (!created) return failed_before_finish(created.error());

  log::info(kTarget, "[subagent] 委派子 agent: slug={} name={} parent={}", slug, title, ctx.session_id);
  const auto started = Clock::now();
  (void)records::emit_event(ctx.events, records::events::DelegationStarted{ticket, slug, title, args->description});

  // Shared, because a child that overruns its limit may still be using this after run_subagent has
  // returned.
  auto child = std::make_shared<ChildTurn>();
  child->request.session_id = ticket;
  child->request.message = args->description;
  child->request.agent_id = slug;
  // The parent's mode, not "auto": a sub-agent never does more than its parent may.
  child->request.permission_mode = ctx.request.permission_mode;
  child->request.user_token = ctx.request.user_token;
  child->request.agent_prompt = std::move(prompt);
  child->request.work_dir = ctx.request.work_dir;
  child->request.deeper = ctx.request.deeper;
  child->state = ctx.state;
  child->relay = std::make_shared<detail::ChildRelay>(ctx.events, slug, title, ticket);
  child->kit = ctx.nested;
  // Gate and cancel token both derive from the parent's, which ties the child to the parent's
  // stop.
  child->gate = std::make_shared<turn::TurnGate>(ctx.gate);
  child->token = ctx.cancel.child();
  // The owner's ids go along because a sub-agent's permission questions are held under its
  // parent's session, where the parent's end rejects them.
  child->parent = turn::ParentTurn{std::string(ctx.owner_session()), std::string(ctx.owner_turn())};

  const bool deeper = ctx.request.deeper;
  // Used in the texts only; the wait itself comes from the kit's timings, so changing one means
  // changing the other.
  const int limit_secs = deeper ? 900 : 600;
  // Three outcomes are told apart below: empty means the limit was reached, an error means the
  // turn failed, and a value means it finished.
  std::optional<agent::TurnOutcome> ended;
  try {
    ended = turn::run_under_limit(*ctx.state->turn_threads,
                                  turn::TurnLimit{ctx.nested->timings.subagent_for(deeper), child->gate, child->token},
                                  [child] { return child->run(); });
  } catch (const std::exception& e) {
    // An exception becomes an ordinary failed outcome, so the finish event and the roll-up still
    // follow.
    ended = turn::internal_error_outcome(e.what());
  }
  // Comes before the totals are read and the finish event is sent, because a timed-out child may
  // still be running.
  child->relay->cut_off();
  const double cost = child->relay->child_cost();
  const std::uint64_t tokens = child->relay->child_tokens();

  // Every path below calls this once, since DelegationStarted has already been sent.
  auto finish = [&](std::string_view status, std::string_view text) {
    const auto elapsed = Clock::now() - started;
    // The event takes an unsigned duration, so a negative one is held at 0 instead of wrapping to
    // a huge number.
    const auto ms = elapsed.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    (void)records::emit_event(ctx.events, records::events::DelegationFinished{
                                              ticket, slug, title, std::string(status),
                                              std::string(turn::first_chars(text, kSummaryChars)), cost, tokens,
                                              static_cast<std::uint64_t>(ms)});
  };
  // Also used after time-outs and failures, because tries completed before them have still used
  // tokens.
  auto roll_up = [&] { parent_step(ctx, [&] { roll_up_usage(store, ctx.turn_id, ctx.session_id, ticket, title); }); };

  std::string result;
  if (!ended) {
    log::warn(kTarget, "[subagent] 子 agent {} 执行超时（{}s），已中止", title, limit_secs);
    auto partial = last_assistant_content(store, ticket);
    std::optional<std::string> kept;
    // A store error, no content and nothing but white space all count as no partial output.
    // Trimming is only the test; the text is kept as written.
    if (partial && *partial && !orv::text::trim_unicode_space(**partial).empty()) kept = **partial;
    if (!kept) {
      finish("timeout", kNoPartial);
      result = fmt::format("[{} 执行超时（{}s），已中止。可拆分成更小的子任务重试。]", title, limit_secs);
    } else {
      finish("timeout", *kept);
      result = fmt::format("[{} 执行超时（{}s）已中止，以下是其部分产出：\n{}]", title, limit_secs, *kept);
    }
  } else if (!*ended) {
    const std::string& error = ended->error();
    log::warn(kTarget, "[subagent] 子 agent 执行失败: {}", error);
    finish("failed", fmt::format("执行失败: {}", error));
    result = fmt::format("[{} 执行失败: {}]", title, error);
  } else {
    auto reply = last_assistant_content(store, ticket);
    if (!reply) {
      // The delegation still ends for the page, so its card does not wait for ever.
      finish("failed", fmt::format("执行失败: {}", reply.error()));
      roll_up();
      return failed_before_finish(reply.error());
    }
    // A finished turn without a final text is still "completed" and gets the placeholder.
    const std::string text = reply->value_or(std::string(kNoReply));
    finish("completed", text);
    result = fmt::format("【{}】的回复：\n{}", title, text);
  }
  roll_up();
  return {std::move(result), cost};
}

}  // namespace orv::subagent
