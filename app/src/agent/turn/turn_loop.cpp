/*
 * Drives one agent turn from the user's message to the final answer. Each round rebuilds the
 * messages from the event store, calls the model, and either runs the requested tools and goes
 * round again or ends. What a round adds (tool results, interjections, nudges) therefore has to be
 * persisted before the next round can see it. Events and row writes pass through the turn's gate,
 * so a turn that was given up stops leaving traces. Caps, user stops and plain answers leave
 * through finish, errors through fail_turn.
 */
#include "turn/turn_loop.hpp"

#include <fmt/format.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <set>

#include "orv/log.hpp"
#include "orv/uuid.hpp"
#include "records/event_store.hpp"
#include "turn/attempt.hpp"
#include "turn/compaction.hpp"
#include "turn/limited_run.hpp"
#include "turn/loop_guard.hpp"
#include "turn/messages.hpp"
#include "turn/model_client.hpp"
#include "turn/offload.hpp"
#include "turn/routing.hpp"
#include "turn/text.hpp"
#include "turn/tool_batch.hpp"
#include "turn/usage.hpp"
#include "llm/message_store.hpp"
#include "llm/text_tool_calls.hpp"

namespace orv::turn {
namespace {

constexpr std::string_view kTarget = "app_lib::agent::agent_loop";
using Clock = std::chrono::steady_clock;

// Drops every event once the caller gave the turn up; a send checked before that lands before it.
class GatedChannel final : public records::EventChannel {
 public:
  GatedChannel(records::EventChannel& inner, const TurnGate& gate) : inner_(inner), gate_(gate) {}
  orv::Result<void> send(std::string json_text) override {
    // This failure is what the caller sees when the gate is shut, because the lambda is then not
    // run.
    orv::Result<void> sent = orv::fail(std::string("turn abandoned"));
    gate_.run_if_live([&] { sent = inner_.send(std::move(json_text)); });
    return sent;
  }

 private:
  records::EventChannel& inner_;
  const TurnGate& gate_;
};

class Turn {
 public:
  // Without a gate from the caller the turn gets one of its own, so the rest of the class need not
  // test for null.
  Turn(const agent::TurnRequest& request, std::string_view turn_id, const std::vector<llm::ToolDef>& caller_tools,
       const agent::CancelToken& cancel, TurnDeps& deps)
      : request_(request),
        turn_id_(turn_id),
        caller_tools_(caller_tools),
        cancel_(cancel),
        deps_(deps),
        gate_(deps.gate ? deps.gate : std::make_shared<const TurnGate>()),
        events_(deps.events, *gate_),
        store_(*deps.state->event_store) {}

  orv::Result<void> run();
  // Closes the turn's usage row after an exception left the loop.
  orv::Result<void> fail_internally(const char* what);

 private:
  bool live() const { return gate_->live(); }
  // Runs one send or row write of the turn unless it was given up.
  template <class F>
  void step(F&& fn) {
    gate_->run_if_live(std::forward<F>(fn));
  }
  void send(records::AgentEvent ev) { (void)records::emit_event(events_, std::move(ev)); }
  void send_text(std::string text) { send(records::events::Text{std::move(text)}); }
  // Invalid UTF-8 in the data is replaced during the dump; the default handling would throw and
  // end the turn.
  void append(std::string_view type, const nlohmann::json& data) {
    const auto text = data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    step([&] { (void)store_.append_event(request_.session_id, turn_id_, type, text); });
  }
  // A failed write is swallowed on purpose: the turn goes on even if one message is missing from
  // the store.
  void persist(llm::ChatMessage message) {
    step([&] {
      try {
        (void)llm::persist_message(store_, orv::new_uuid_v4(), request_.session_id, message);
      } catch (...) {
      }
    });
  }
  void persist_user(std::string content) { persist(llm::ChatMessage::user(std::move(content))); }
  void persist_assistant(std::string content) { persist(llm::ChatMessage::assistant(std::move(content))); }
  std::uint64_t elapsed_ms() const {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_).count());
  }
  // A failed turn still closes its usage row: "cancelled" when stopped, else "error".
  orv::Result<void> fail_turn(std::string error, std::string_view error_type) {
    const bool stopped = cancel_.fired();
    step([&] {
      finish_turn_usage(store_, turn_id_,
                        {stopped ? "cancelled" : "error", stopped, reply_.model_request_count, tool_call_count_,
                         tool_error_count_, elapsed_ms(), error_type});
    });
    return orv::fail(std::move(error));
  }

  void take_interjections();
  bool total_time_exceeded();
  bool budget_exceeded();
  void maybe_compact(std::vector<llm::ChatMessage>& messages, const std::vector<records::StoredMessage>& rows);
  std::vector<llm::ToolDef> round_tools();
  void text_tool_call_fallback();
  void tool_round();
  bool continuation_or_nudge();
  void finish();

  // Held by reference, like the tools, the token and deps_, so the caller must keep them alive
  // until run() returns.
  const agent::TurnRequest& request_;
  // A copy of the request whose permission mode run() may raise to "plan". It is filled at the
  // start of run(), so the helpers that read it must not be called earlier.
  agent::TurnRequest effective_;
  std::string turn_id_;
  const std::vector<llm::ToolDef>& caller_tools_;
  const agent::CancelToken& cancel_;
  TurnDeps& deps_;
  // Must be declared before events_, which takes a reference to the gate while the members are
  // initialised in declaration order.
  std::shared_ptr<const TurnGate> gate_;
  GatedChannel events_;
  records::EventStore& store_;
  Clock::time_point started_;
  ModelRoute route_;
  ReplyAccumulator reply_;
  LoopGuard guard_;
  std::uint64_t tool_call_count_ = 0;
  std::uint64_t tool_error_count_ = 0;
  // Counts for the whole turn and is not reset between rounds, so two continuations are the limit
  // even with tool calls in between.
  std::uint32_t continuation_count_ = 0;
  std::uint32_t iteration_ = 0;
};

// Takes the queue by swap so that the lock is released before logging, sending and storing. It
// runs ahead of build_turn_messages, which is how the text reaches the model in the same round.
// Anything queued later is picked up by the next round, or by settle() once the turn is over.
void Turn::take_interjections() {
  std::vector<std::string> taken;
  deps_.state->interjection_queues.with([&](auto& queues) {
    auto it = queues.find(request_.session_id);
    if (it != queues.end() && !it->second.empty()) taken.swap(it->second);
  });
  if (taken.empty()) return;
  std::string joined;
  for (const auto& t : taken) joined += (joined.empty() ? "" : "\n") + t;
  log::info(kTarget, "[agent] 消费中途插话：{}", joined);
  send_text(fmt::format("\n\n💬 用户补充：{}\n", joined));
  const std::string stored = "（用户中途补充）" + joined;
  persist_user(stored);
  append("user_interjection", {{"message", stored}});
}

// Measured on the steady clock, so changes to the system time have no effect. It is checked
// between rounds: a model call or tool batch in progress is not interrupted here.
bool Turn::total_time_exceeded() {
  const auto limit = deps_.timings.total_time_for(effective_.deeper);
  if (Clock::now() - started_ <= limit) return false;
  log::warn(kTarget, "[agent] turn_loop 总超时：{}s（depth={}，迭代上限 {} 轮未跑满即中止）",
            effective_.deeper ? 3600 : 1800, effective_.deeper ? "Deeper" : "Deep", kMaxIterations);
  send_text("\n\n⏱️ 本次任务已运行较久，为避免长时间等待已自动停止。你可以换个更具体的指令重试，或拆分成小步骤。\n");
  return true;
}

bool Turn::budget_exceeded() {
  if (!effective_.budget_usd_limit) return false;
  const double limit = *effective_.budget_usd_limit;
  // Written as a negated >= so that a NaN cost lets the turn continue. With a limit of 0 and a
  // cost of 0 the turn stops already.
  if (!(reply_.cost >= limit)) return false;
  log::info(kTarget, "[agent] 预算封顶：估算 ${:.2f} >= 上限 ${:.2f}，停止迭代", reply_.cost, limit);
  send_text(fmt::format("\n\n💰 本次任务预估花费已达 ${:.2f}（预算上限 ${:.2f}），已自动停止。如需继续，可提高预算后重试。\n",
                        reply_.cost, limit));
  return true;
}

// Replaces older history with a summary when the request has grown too large. Failure, timeout and
// too little history all leave `messages` as it was, so the round carries on with the full
// history. On success the result is recorded in three places: the folded rows, the session's
// summary and STATE.md.
void Turn::maybe_compact(std::vector<llm::ChatMessage>& messages, const std::vector<records::StoredMessage>& rows) {
  if (!compaction_needed(messages, route_)) return;
  log::info(kTarget, "[agent] 触发上下文压缩（{} 条消息超阈值）", messages.size());
  send_text("\n\n📦 上下文较长，正在压缩历史对话…\n");
  // Tells a timeout from other failures, since both arrive as a plain error string.
  bool timed_out = false;
  auto outcome = compact_history(deps_.model, effective_.user_token, messages, Clock::now() + deps_.timings.compaction,
                                 cancel_, &timed_out);
  if (std::holds_alternative<NothingToCompact>(outcome)) {
    log::info(kTarget, "[agent] compaction 判定无需压缩（轮次不足），跳过");
    return;
  }
  if (auto* failure = std::get_if<std::string>(&outcome)) {
    if (timed_out)
      log::warn(kTarget, "[agent] 上下文压缩超时（180s），继续用未压缩历史");
    else
      log::warn(kTarget, "[agent] 上下文压缩失败: {}（继续用未压缩历史）", *failure);
    return;
  }
  auto& result = std::get<CompactionResult>(outcome);
  // Which stored rows were folded: the request ends with the history rows.
  auto split = plan_compaction(messages);
  // Must be worked out before `messages` is replaced below. With 12 messages and 10 rows the
  // offset is 2, so message 5 is rows[3]; indexes below 2 have no stored row.
  const std::size_t offset = messages.size() - rows.size();
  std::optional<std::int64_t> last_seq;
  if (split)
    for (auto i : split->old_part)
      if (i >= offset) last_seq = rows[i - offset].seq;
  messages = std::move(result.messages);
  // The compacted messages are already in place, but a turn that was given up has no business
  // changing the stored session.
  if (!live()) return;
  // Stays empty when nothing that was folded came from a stored row; then there is nothing to
  // mark.
  if (last_seq) {
    step([&] {
      try {
        auto marked = store_.locked([&](records::sql::Database& db) -> orv::Result<std::int64_t> {
          // The last condition skips rows folded earlier, so db.changes() reports what this
          // compaction added.
          auto st = db.prepare("UPDATE message SET compacted = 1 WHERE session_id = ?1 AND seq <= ?2 AND compacted = 0");
          if (!st) return orv::fail("标记折叠失败: " + st.error());
          (void)st->bind(1, request_.session_id);
          (void)st->bind(2, *last_seq);
          if (auto r = st->run(); !r) return orv::fail("标记折叠失败: " + r.error());
          return db.changes();
        });
        if (marked)
          log::info(kTarget, "[agent] compaction 落库：折叠 {} 条 DB 消息（seq ≤ {}）", *marked, *last_seq);
        else
          log::warn(kTarget, "[agent] compaction 折叠标记失败: {}", marked.error());
      } catch (...) {
      }
    });
  }
  // Separate from the marking above, so the summary is saved even if that step failed.
  step([&] {
    try {
      auto saved = store_.locked([&](records::sql::Database& db) -> orv::Result<void> {
        auto st = db.prepare("UPDATE session SET compaction_summary = ?2, updated_at = ?3 WHERE id = ?1");
        if (!st) return orv::fail("保存压缩摘要失败: " + st.error());
        (void)st->bind(1, request_.session_id);
        (void)st->bind(2, result.summary);
        (void)st->bind(3, store_.now_ms());
        if (auto r = st->run(); !r) return orv::fail("保存压缩摘要失败: " + r.error());
        return {};
      });
      if (!saved) log::warn(kTarget, "[agent] compaction 摘要落库失败: {}", saved.error());
    } catch (...) {
    }
  });
  // The work directory's state file carries the summary over to later prompts: build_system_prompt
  // reads STATE.md back as working memory.
  if (effective_.work_dir) {
    step([&] {
      auto written = write_state_file(*effective_.work_dir, effective_.message, result.summary, deps_.wall_clock());
      if (written)
        log::info("app_lib::agent::compaction", "[compaction] STATE.md 已更新: {}", *written);
      else
        log::warn("app_lib::agent::compaction", "[compaction] {}", fmt::format("写入 STATE.md 失败: {}", written.error()));
    });
  }
  send_text("✅ 对话历史已压缩（关键信息已保留），继续工作。\n");
}

// Collected anew for each round, so a tool that becomes available during the turn can be offered
// in the next request.
std::vector<llm::ToolDef> Turn::round_tools() {
  std::vector<llm::ToolDef> all = caller_tools_;
  if (deps_.collect_mcp_tools) {
    auto more = deps_.collect_mcp_tools();
    all.insert(all.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  std::set<std::string> seen;
  std::vector<llm::ToolDef> out;
  // The first definition of a name wins. Since the caller's tools lead the list, an MCP tool
  // cannot replace one of them.
  for (auto& t : all)
    if (seen.insert(t.name).second) out.push_back(std::move(t));
  if (out.size() != all.size()) log::warn(kTarget, "[agent] 工具定义按名去重:{} → {}(存在 MCP 重复注册)", all.size(), out.size());
  return out;
}

// Rescues calls that the model wrote as text instead of using the function-calling channel. In
// "A<tool_call>X</tool_call>B" a parsable X becomes a call and the text becomes "AB"; an
// unparsable X stays in the text, tags included.
void Turn::text_tool_call_fallback() {
  const std::string& text = reply_.text;
  constexpr std::string_view kOpen = "<tool_call>", kClose = "</tool_call>";
  std::string remaining;
  std::vector<llm::ToolCallRequest> calls;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto open = text.find(kOpen, pos);
    if (open == std::string::npos) {
      remaining.append(text, pos);
      break;
    }
    remaining.append(text, pos, open - pos);
    const std::size_t seg_start = open + kOpen.size();
    const auto close = text.find(kClose, seg_start);
    // A missing closing tag is tolerated: the segment then runs to the end of the text and the
    // scan stops there.
    const std::size_t seg_end = close == std::string::npos ? text.size() : close;
    const std::size_t resume = close == std::string::npos ? text.size() : close + kClose.size();
    if (auto call = llm::parse_text_tool_calls(std::string_view(text).substr(seg_start, seg_end - seg_start)))
      calls.push_back(std::move(*call));
    else
      remaining.append(text, open, resume - open);
    pos = resume;
  }
  // Nothing in reply_ has been changed yet, so a reply without a usable call goes on as an
  // ordinary answer.
  if (calls.empty()) return;
  log::warn(kTarget, "[agent] 模型未走 function-calling:从正文兜底解析出 {} 个文本态 tool_call 并执行", calls.size());
  send_text("\n\n(检测到工具调用指令,正在执行…)\n");
  reply_.tool_calls.clear();
  for (auto& c : calls) reply_.tool_calls.push_back({std::move(c.id), std::move(c.name), std::move(c.arguments)});
  // This flag is what sends run() into tool_round().
  reply_.has_tool_calls = true;
  // `text` refers to reply_.text, so the assignment has to wait until the scan is finished.
  reply_.text = std::string(trim(remaining));
}

// Runs the calls of one reply and stores them with their results. The loop guard is asked before
// execution and told the outcome afterwards, which lets it notice calls that keep failing or
// repeating.
void Turn::tool_round() {
  std::vector<llm::ToolCallRequest> calls;
  for (const auto& c : reply_.tool_calls) calls.push_back({c.id, c.name, c.arguments});
  std::vector<BatchCall> views;
  for (const auto& c : calls) views.push_back({c.name, c.arguments});
  auto check = guard_.doom_loop_check(views);
  std::vector<std::string> results;
  // The calls are not run, yet each still needs an answer in the history. The loop below reads
  // results by call index, so blocked_results has to hold one entry per call.
  if (check.blocked) {
    send_text("\n\n🔁 检测到重复/死磕操作（同一工具连续多次失败或相同调用无进展重复），已阻止并跳过。正在换一种方式继续…\n");
    results = std::move(check.blocked_results);
  } else {
    ToolBatchContext ctx{turn_id_, request_.session_id, effective_, deps_.state, events_, cancel_, gate_};
    // A sub-agent's batch names the parent's session and turn as owner and is marked as one level
    // deep.
    if (deps_.parent) {
      ctx.depth = 1;
      ctx.owner_session_id = deps_.parent->session_id;
      ctx.owner_turn_id = deps_.parent->turn_id;
    }
    ctx.nested = deps_.nested;
    results = deps_.tools.execute_tool_batch(calls, ctx);
    // Guarantees one result per call even if the batch returned fewer; the missing ones become
    // empty strings.
    results.resize(calls.size());
  }
  // Sees the raw results, before long output may be offloaded further down.
  const auto failed = guard_.after_batch(views, results);
  tool_call_count_ += results.size();
  tool_error_count_ += failed;
  std::vector<llm::ToolCall> stored;
  for (const auto& c : calls) stored.push_back(llm::ToolCall{c.id, "function", {c.name, c.arguments}});
  llm::ChatMessage assistant;
  assistant.role = llm::ChatRole::assistant;
  if (!reply_.text.empty()) assistant.content = reply_.text;
  assistant.tool_calls = std::move(stored);
  // Stored ahead of the tool results because each result refers to a call id announced in this
  // message.
  persist(std::move(assistant));
  // The offload file is written under the gate with its message: a given-up turn writes neither.
  for (std::size_t i = 0; i < calls.size(); ++i)
    step([&] {
      persist(llm::ChatMessage::tool_result(calls[i].id,
                                            offload_tool_output(effective_.work_dir, turn_id_, calls[i].id, results[i])));
    });
  reply_.failure_streak = 0;
}

// Returns true when another round is needed. Both cases work through the store: what the model
// produced is saved as an assistant message, followed by an instruction in the user role, so the
// next request contains both.
bool Turn::continuation_or_nudge() {
  // After the first and second cut the count becomes 1 and 2. A third cut fails this test and
  // falls through to the notice below, and the turn ends with what it has.
  if (!cancel_.fired() && reply_.finish_reason == "length" && !reply_.text.empty() && continuation_count_ < 2) {
    ++continuation_count_;
    log::warn(kTarget, "[agent] 输出被 max_tokens 截断（length），自动续写（第 {}/{} 次，已产出 {} 字符）", continuation_count_,
              2, char_count(reply_.text));
    persist_assistant(reply_.text);
    persist_user(std::string("（系统提示）你的上一条回复因输出长度限制被截断。请直接从断点处继续输出剩余内容，不要重复已输出的部分，不要解释。"));
    send_text("\n\n✍️ 内容较长，正在继续生成…\n");
    reply_.reset_scratch();
    reply_.failure_streak = 0;
    return true;
  }
  if (reply_.finish_reason == "length" && continuation_count_ >= 2)
    send_text("\n\n⚠️ 内容超出单次回复长度上限，已自动续写多次仍未能完成。建议拆分需求分次生成。\n");
  const std::size_t reasoning_chars = char_count(reply_.reasoning);
  // Long reasoning with no text would otherwise end the turn without an answer. This case has no
  // counter of its own; the round, time and budget checks in run() bound it.
  if (reply_.text.empty() && reasoning_chars >= 1500 && !cancel_.fired()) {
    log::warn(kTarget, "[agent] 检测到纯思考无产出：reasoning {} 字符但无正文无工具调用，注入行动提示", reasoning_chars);
    // The reasoning is saved as ordinary content so that the model can build on it instead of
    // starting over.
    persist_assistant(reply_.reasoning);
    persist_user(std::string("（系统提示）你刚才思考了很久但没有采取任何行动，也没有给出回复。请立刻行动：要么调用需要的工具，"
                                "要么直接给出结论。不要再权衡——选最简单可行的方式立刻执行。"));
    send_text("\n\n💡 重新聚焦，直接行动…\n");
    reply_.reset_scratch();
    reply_.failure_streak = 0;
    return true;
  }
  return false;
}

// Closes a turn that did not fail: checks and stores the answer, then reports cost, tokens and
// duration. It also runs after a user stop or a cap, where no answer may be left to store.
void Turn::finish() {
  if (!reply_.text.empty() && !reply_.has_tool_calls) {
    std::string answer = reply_.text;
    // If the history cannot be loaded there is nothing to check against, and the answer is stored
    // unchanged.
    if (auto history = store_.load_session_history(request_.session_id, false); !history) {
      log::warn(kTarget, "[hard_data_guard] 拉工具结果失败，跳过拦截: {}", history.error());
    } else {
      std::string evidence;
      bool first = true;
      for (const auto& row : *history) {
        if (row.role != "tool" || !row.content) continue;
        if (!first) evidence += "\n";
        evidence += *row.content;
        first = false;
      }
      evidence += " ";
      // Figures the user supplied in the message count as evidence just like tool output.
      evidence += effective_.message;
      if (auto revised = revise_unsupported_answer(answer, evidence)) {
        log::info(kTarget, "[hard_data_guard] 命中编造拦截，回答改写为反问（session={}，原回答前 60 字：{}）",
                  request_.session_id, first_chars(answer, 60));
        // Tells the client about the new wording, and the line below makes sure the stored answer
        // matches it.
        send(records::events::AnswerRevised{*revised});
        answer = std::move(*revised);
      }
    }
    auto final_message = llm::ChatMessage::assistant(std::move(answer));
    final_message.reasoning = reply_.reasoning;
    persist(std::move(final_message));
  }
  // Read once so that the event, the stored record and the usage row agree.
  const std::uint64_t duration = elapsed_ms();
  records::TokenUsage tokens{reply_.input_tokens, reply_.output_tokens, reply_.reasoning_tokens,
                             reply_.input_tokens + reply_.output_tokens + reply_.reasoning_tokens};
  send(records::events::TurnComplete{reply_.cost, tokens, duration});
  // JSON has no NaN or infinity, so such a cost is written as null.
  nlohmann::json data = {{"cost", std::isfinite(reply_.cost) ? nlohmann::json(reply_.cost) : nlohmann::json(nullptr)},
                         {"tokens",
                          {{"input", tokens.input},
                           {"output", tokens.output},
                           {"reasoning", tokens.reasoning},
                           {"total", tokens.total}}},
                         {"duration_ms", duration}};
  append("turn_complete", data);
  // Read once for the same reason: status and flag in the row cannot contradict each other.
  const bool stopped = cancel_.fired();
  step([&] {
    finish_turn_usage(store_, turn_id_,
                      {stopped ? "cancelled" : "completed", stopped, reply_.model_request_count, tool_call_count_,
                       tool_error_count_, duration, std::nullopt});
  });
}

orv::Result<void> Turn::fail_internally(const char* what) {
  log::error(kTarget, "[agent] turn 内部错误: {}", what);
  // Closing the usage row may throw as well, for instance when the store caused the first
  // exception. The original error is then returned without the row.
  try {
    return fail_turn(internal_error_outcome(what).error(), "internal_error");
  } catch (...) {
    return internal_error_outcome(what);
  }
}

// Records the start of the turn, picks the model and mode, then loops. A stop, a cap or a plain
// answer all return success; errors come from fail_turn or from exceptions caught in run_turn.
orv::Result<void> Turn::run() {
  started_ = Clock::now();
  send(records::events::TurnStarted{request_.session_id, turn_id_, request_.message});
  append("turn_started", {{"input", request_.message}});
  step([&] { start_turn_usage(store_, turn_id_, request_.session_id); });
  // Stored before the first round, because the request is built from the store.
  persist_user(request_.message);
  // Chosen once from the opening message; later interjections do not change the model.
  route_ = choose_route(request_.message, request_.images.has_value(), request_.deeper);
  send(records::events::ModelRouted{route_.provider, route_.model, route_.reason});
  effective_ = request_;
  // Raises just "auto" to "plan"; a mode the user set to "ask" stays as it is.
  if (request_.permission_mode == "auto" && is_complex_task(request_.message)) {
    log::info(kTarget, "[agent] 自动切「先出方案」：检测到复杂/高风险任务");
    send_text("\n📋 这个任务比较复杂，我先出方案给你过目，你批准后再动手。\n");
    effective_.permission_mode = "plan";
  }
  // A sub-agent's calls go by its parent's approval (the user approves the parent's plan).
  const bool armed = !deps_.parent && deps_.state->plan_approvals.with([&](auto& map) {
    // Judged by the effective mode, so a plan phase that was switched on automatically can be
    // approved too. The map creates an empty entry the first time a session appears.
    return update_plan_approval(map[request_.session_id], turn_id_, effective_.permission_mode, request_.message);
  });
  if (armed) log::info(kTarget, "[agent] plan 批准已武装：用户表达执行意图，下次工具调用放行");

  while (true) {
    if (iteration_ >= kMaxIterations) break;
    ++iteration_;
    // Tested at the top of each round, so a stop during a tool batch takes effect before another
    // model call is paid for.
    if (cancel_.fired()) {
      send(records::events::Error{std::string(kUserStopped), true});
      break;
    }
    // Comes before the caps, so a remark from the user is stored even if this round then stops.
    take_interjections();
    if (total_time_exceeded()) break;
    if (budget_exceeded()) break;
    // Clears the previous round's reply so that its text or tool calls are not mistaken for new
    // ones.
    reply_.reset_scratch();
    auto built = build_turn_messages(store_, request_.session_id, effective_, deps_.wall_clock());
    if (!built) return fail_turn(built.error(), "history_error");
    auto messages = std::move(built->messages);
    // Works on the local copy, so it has to run before the messages move into the request.
    maybe_compact(messages, built->rows);
    llm::ChatRequest chat;
    chat.model = route_.model;
    chat.messages = std::move(messages);
    auto tools = round_tools();
    if (!tools.empty()) chat.tools = std::move(tools);
    chat.reasoning_effort = route_.reasoning_effort;
    chat.temperature = route_.temperature;
    chat.images = effective_.images;
    chat.web_search = route_.web_search;
    AttemptContext actx{deps_.model,          route_,   reply_,   events_,
                        store_,               cancel_,  effective_.deeper,
                        effective_.user_token, turn_id_, request_.session_id,
                        deps_.timings,        *gate_};
    // A failed attempt ends the turn in either branch; the streak decides which error is reported.
    // A streak of 2 becomes 3 here and marks the session as failed. That error's opening word has
    // to stay in step with agent::kSessionPoisonedMarker, which settle() tests before dropping the
    // session from the cache.
    if (auto attempt = run_model_attempt(chat, actx); !attempt) {
      reply_.failure_streak += 1;
      if (reply_.failure_streak > 2) {
        log::warn(kTarget, "[agent] session 毒化检测：连续 {} 次失败，判定毒化，建议重建干净 session", reply_.failure_streak);
        send_text("\n\n⚠️ 连续多次失败，正在重建会话上下文…\n");
        step([&] { (void)store_.set_session_status(request_.session_id, "failed"); });
        return fail_turn(fmt::format("SESSION_POISONED: 连续{}次失败，session已标记毒化", reply_.failure_streak),
                         "session_poisoned");
      }
      return fail_turn(attempt.error(), cancel_.fired() ? "cancelled" : "model_error");
    }
    // Skipped after a stop, so that text is not turned into tool calls the user no longer wants.
    if (!reply_.has_tool_calls && !cancel_.fired() && reply_.text.find("<tool_call>") != std::string::npos)
      text_tool_call_fallback();
    if (reply_.has_tool_calls && !cancel_.fired()) {
      tool_round();
      // Goes straight to the next round, where the model sees the tool results; continuation is
      // not considered for replies with tool calls.
      continue;
    }
    if (continuation_or_nudge()) continue;
    break;
  }
  // After a cap, a stop or a tool round the reply's scratch is stale: only the normal end stores an answer.
  if (reply_.has_tool_calls) reply_.reset_scratch();
  finish();
  return {};
}

}  // namespace

// Turns exceptions from the loop into an ordinary failed result. The Turn is built outside the try
// block so that both handlers can still use it to close the usage row.
orv::Result<void> run_turn(const agent::TurnRequest& request, std::string_view turn_id,
                           const std::vector<llm::ToolDef>& caller_tools, const agent::CancelToken& cancel,
                           TurnDeps& deps) {
  Turn turn(request, turn_id, caller_tools, cancel, deps);
  try {
    return turn.run();
  } catch (const std::exception& e) {
    return turn.fail_internally(e.what());
  } catch (...) {
    return turn.fail_internally("unknown exception");
  }
}

}  // namespace orv::turn
