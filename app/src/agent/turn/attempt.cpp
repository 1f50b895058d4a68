/*
 * Runs one model request, trying again when the connection or the stream fails in a retryable way.
 * Each try opens a stream, and handle_chunk adds its chunks to ctx.reply, sends them on as events,
 * stores the text and lets the guards stop a runaway reply. A retry after a broken stream clears
 * the text, reasoning and tool calls, while token sums, cost and request count carry on over the
 * tries. Writes of usage rows and streamed text go through the turn's gate, so a turn that was
 * given up stores nothing more.
 */
#include "turn/attempt.hpp"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "orv/log.hpp"
#include "records/agent_event.hpp"
#include "records/event_store.hpp"
#include "turn/model_client.hpp"
#include "turn/stream_guards.hpp"
#include "turn/text.hpp"
#include "turn/usage.hpp"

namespace orv::turn {
namespace {

constexpr std::string_view kTarget = "app_lib::agent::agent_loop";
// Retries come on top of the first try, so attempts run from 0 to 3, four in all.
constexpr std::uint32_t kRetries = 3;
// How far past the calls seen so far a tool-call index may point; models number their calls
// 0, 1, 2, ... and a larger jump is a broken stream, not a reason to allocate.
constexpr std::uint64_t kMaxToolCallIndexGap = 16;

using Clock = std::chrono::steady_clock;

// The result is dropped on purpose: an event that cannot be emitted does not end the try.
void send(AttemptContext& ctx, records::AgentEvent ev) { (void)records::emit_event(ctx.events, std::move(ev)); }

void send_text(AttemptContext& ctx, std::string text) { send(ctx, records::events::Text{std::move(text)}); }

// This try's own token counts, for its usage row.
struct TryCounts {
  // ctx.reply adds up tokens over the tries, so it cannot supply the figures for a single one.
  std::uint64_t input = 0, output = 0, reasoning = 0;
};

// `guard_tripped` and `broken` come with the reason in handle_chunk's `error` argument; the other
// two leave it alone.
enum class ChunkOutcome { next, finished, guard_tripped, broken };

// The usage row of one try: opened on construction, closed exactly once, by close() or, when an
// exception leaves the try, as "error" with the type "internal_error".
class TryUsageRow {
 public:
  TryUsageRow(AttemptContext& ctx, std::string id, std::uint32_t attempt_index, std::string_view model)
      : ctx_(ctx), id_(std::move(id)) {
    ctx_.gate.run_if_live([&] { start_model_usage(ctx_.store, id_, ctx_.turn_id, ctx_.session_id, attempt_index, model); });
  }
  TryUsageRow(const TryUsageRow&) = delete;
  TryUsageRow& operator=(const TryUsageRow&) = delete;
  ~TryUsageRow() {
    if (closed_) return;
    // The destructor may run while another exception is in flight, and a second one leaving it
    // would end the program.
    try {
      close({"error", ctx_.cancel.fired(), false, counts.input, counts.output, counts.reasoning, std::nullopt,
             "internal_error"});
    } catch (...) {
    }
  }
  void close(const ModelUsageEnd& end) {
    // Set before the write, so that if the write throws, the destructor does not try to close the
    // row a second time.
    closed_ = true;
    ctx_.gate.run_if_live([&] { finish_model_usage(ctx_.store, id_, end); });
  }
  TryCounts counts;

 private:
  AttemptContext& ctx_;
  std::string id_;
  bool closed_ = false;
};

// The try's pending streamed text, stored through the turn's gate; a given-up turn's is dropped.
class GatedTextBuffer {
 public:
  GatedTextBuffer(AttemptContext& ctx)
      : gate_(ctx.gate), buffer_(ctx.store, std::string(ctx.session_id), std::string(ctx.turn_id)) {}
  GatedTextBuffer(const GatedTextBuffer&) = delete;
  GatedTextBuffer& operator=(const GatedTextBuffer&) = delete;
  ~GatedTextBuffer() { flush(); }
  void push_delta(std::string_view kind, std::string_view piece) {
    // When the gate refuses, the pending text is discarded as well, so that a later flush has
    // nothing left to store.
    if (!gate_.run_if_live([&] { buffer_.push_delta(kind, piece); })) buffer_.discard();
  }
  void flush() {
    if (!gate_.run_if_live([&] { buffer_.flush_text_event(); })) buffer_.discard();
  }

 private:
  const TurnGate& gate_;
  records::TextEventBuffer buffer_;
};

ChunkOutcome handle_chunk(AttemptContext& ctx, const llm::StreamChunk& chunk, GatedTextBuffer& buffer,
                          StreamGuards& guards, TryCounts& counts, Clock::time_point stream_start,
                          std::string_view model, std::string& error) {
  auto& r = ctx.reply;
  if (auto* d = std::get_if<llm::ContentDelta>(&chunk)) {
    r.text += d->text;
    // Counts UTF-16 units, in which a character outside the basic plane, such as most emoji, takes
    // two. The sum covers what this try has shown, guard notes included, and is what
    // AttemptRollback later takes back.
    r.text_chars += utf16_length(d->text);
    send_text(ctx, d->text);
    buffer.push_delta("text", d->text);
    if (auto trip = guards.after_text(r.text)) {
      send_text(ctx, trip->note);
      r.text_chars += utf16_length(trip->note);
      // The note is shown and counted but not added to r.text, which is cut back to the part the
      // guard wants kept. The text already sent is not withdrawn here, so text_chars keeps the
      // full amount. This relies on after_text setting keep_text_chars.
      r.text = std::string(first_chars(r.text, *trip->keep_text_chars));
      error = trip->error;
      return ChunkOutcome::guard_tripped;
    }
  } else if (auto* d = std::get_if<llm::ReasoningDelta>(&chunk)) {
    // The reply and the store get the raw reasoning; only the displayed form is sent and counted,
    // so that a rollback matches what was shown.
    r.reasoning += d->text;
    const auto shown = displayed_reasoning(d->text);
    r.reasoning_chars += utf16_length(shown);
    send(ctx, records::events::Reasoning{std::string(shown)});
    buffer.push_delta("reasoning", d->text);
    // The last argument tells the guard whether the model has already produced an answer or a tool
    // call besides its reasoning.
    if (auto trip = guards.after_reasoning(r.reasoning, !r.tool_calls.empty() || !r.text.empty())) {
      send_text(ctx, trip->note);
      r.text_chars += utf16_length(trip->note);
      error = trip->error;
      return ChunkOutcome::guard_tripped;
    }
  } else if (auto* d = std::get_if<llm::ToolCallDelta>(&chunk)) {
    // With 2 calls so far, indexes up to 17 are accepted and 18 is refused. A smaller jump fills
    // the gap with empty entries.
    if (d->index >= r.tool_calls.size() + kMaxToolCallIndexGap) {
      error = fmt::format("模型流数据异常：工具调用序号 {} 超出范围（已有 {} 个调用）", d->index, r.tool_calls.size());
      return ChunkOutcome::broken;
    }
    r.has_tool_calls = true;
    while (r.tool_calls.size() <= d->index) r.tool_calls.emplace_back();
    auto& entry = r.tool_calls[static_cast<std::size_t>(d->index)];
    // A call arrives in pieces: an id or name replaces the earlier value, while fragments of the
    // arguments are joined, as in `{"pa` and `th":"x"}`.
    if (d->id) entry.id = *d->id;
    if (d->name) entry.name = *d->name;
    entry.arguments += d->arguments;
  } else if (auto* f = std::get_if<llm::Finish>(&chunk)) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stream_start).count();
    log::info(kTarget, "[agent] 模型流结束: finish_reason={} 耗时={}ms", f->reason, ms);
    r.finish_reason = f->reason;
    return ChunkOutcome::finished;
  } else if (auto* u = std::get_if<llm::Usage>(&chunk)) {
    const auto& us = u->usage;
    r.input_tokens += us.prompt_tokens;
    r.output_tokens += us.completion_tokens;
    r.reasoning_tokens += us.reasoning_tokens;
    r.cache_hit_tokens += us.prompt_cache_hit_tokens;
    r.cache_miss_tokens += us.prompt_cache_miss_tokens;
    counts.input += us.prompt_tokens;
    counts.output += us.completion_tokens;
    counts.reasoning += us.reasoning_tokens;
    // Some replies may report no prompt count, so hits plus misses stand in for it. A prompt of
    // 1000 with 800 hits gives 80.0; prompt 0, 30 hits and 10 misses give 75.0. If all are zero,
    // the rate is 0 and nothing is divided.
    const std::uint64_t denom =
        us.prompt_tokens != 0 ? us.prompt_tokens : us.prompt_cache_hit_tokens + us.prompt_cache_miss_tokens;
    const double rate = denom == 0 ? 0.0 : static_cast<double>(us.prompt_cache_hit_tokens) / static_cast<double>(denom) * 100.0;
    log::info(kTarget, "[Chat][cache] user={} model={} depth={} prompt={} cache_hit={} cache_miss={} completion={} hit_rate={:.1f}%",
              ctx.session_id, model, ctx.deeper ? "deeper" : "deep", us.prompt_tokens, us.prompt_cache_hit_tokens,
              us.prompt_cache_miss_tokens, us.completion_tokens, rate);
    // Progress is measured on the sums over the tries, so tokens used by a failed try count too.
    // The cost below adds just this chunk's share.
    const std::uint64_t total = r.input_tokens + r.output_tokens + r.reasoning_tokens;
    r.cost += usage_cost(us.prompt_tokens, us.completion_tokens, us.reasoning_tokens, ctx.deeper);
    send(ctx, records::events::BudgetProgress{budget_progress_json(total, ctx.deeper)});
  }
  return ChunkOutcome::next;
}

}  // namespace

orv::Result<void> run_model_attempt(const llm::ChatRequest& request_template, AttemptContext& ctx) {
  auto& r = ctx.reply;
  for (std::uint32_t attempt = 0; attempt <= kRetries; ++attempt) {
    // The pauses between tries cannot be interrupted, so a stop during one is noticed here, before
    // another request goes out.
    if (ctx.cancel.fired()) return orv::fail(std::string(kUserStopped));
    // A fresh copy for each try, so that switching to the fallback model leaves the template as it
    // was.
    llm::ChatRequest request = request_template;
    r.text_chars = 0;
    r.reasoning_chars = 0;
    if (attempt == kRetries && ctx.route.fallback_model != request.model) {
      log::warn(kTarget, "[agent] 模型 {} 重试 {} 次仍失败，降级到 {}", request_template.model, kRetries,
                ctx.route.fallback_model);
      request.model = ctx.route.fallback_model;
    }
    ++r.model_request_count;
    // try_counter lives in the reply and not in this loop, so row ids go on counting if the same
    // reply is used for another call, while `attempt` starts again at 0.
    TryUsageRow usage(ctx, model_usage_id(ctx.turn_id, r.try_counter++), attempt, request.model);
    const auto pause = ctx.timings.retry_base * (1u << attempt);
    const auto pause_ms = std::chrono::duration_cast<std::chrono::milliseconds>(pause).count();
    // The figure for the log starts from a fixed 500 and gives 500, 1000 and 2000 for the three
    // retries; the actual pause doubles from timings.retry_base.
    const auto display_pause_ms = 500 * (1 << attempt);

    auto opened = ctx.client.send(request, ctx.user_token, ctx.cancel);
    if (!opened && ctx.cancel.fired()) {
      // Stopped while the vendor had not answered: no retry.
      usage.close({"error", true, false, 0, 0, 0, std::nullopt, "request_error"});
      return orv::fail(std::string(kUserStopped));
    }
    if (!opened) {
      const std::string e = opened.error();
      if (attempt < kRetries && is_retryable(e)) {
        log::warn(kTarget, "[agent] 模型调用失败（{}），{}ms 后重试 ({}/{})", e, display_pause_ms, attempt + 1, kRetries);
        // The row is closed before `continue` ends its scope; otherwise the destructor would
        // record it as an internal error.
        usage.close({"error", ctx.cancel.fired(), true, 0, 0, 0, std::nullopt, "request_error"});
        send_text(ctx, fmt::format("\n\n⏳ AI 服务暂时无响应（{}），正在第 {}/{} 次重试…\n", first_chars(e, 40),
                                   attempt + 1, kRetries));
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        continue;
      }
      usage.close({"error", ctx.cancel.fired(), false, 0, 0, 0, std::nullopt, "request_error"});
      return orv::fail(e);
    }

    auto& stream = **opened;
    const auto stream_start = Clock::now();
    bool first_chunk = true;
    StreamGuards guards(ctx.deeper);
    TryCounts& counts = usage.counts;
    std::string error;
    bool succeeded = false;
    {
      // The inner block ends the buffer's life before the usage row is closed. If an exception
      // leaves the loop, the destructor still stores the pending text.
      GatedTextBuffer buffer(ctx);
      for (;;) {
        if (ctx.cancel.fired()) {
          error = std::string(kUserStopped);
          break;
        }
        // The deadline is set anew for each step, so it limits the silence between chunks and not
        // the length of the whole reply. The wait for the first chunk has its own limit.
        const auto deadline = Clock::now() + (first_chunk ? ctx.timings.first_chunk : ctx.timings.stall);
        auto step = stream.next(deadline, ctx.cancel);
        if (std::holds_alternative<StreamCancelled>(step)) {
          error = std::string(kUserStopped);
          break;
        }
        if (std::holds_alternative<StreamTimedOut>(step)) {
          error = first_chunk ? "模型 60s 无响应（首字超时）" : "SSE 流 30s 无新数据（断流检测）";
          break;
        }
        if (std::holds_alternative<StreamEnded>(step)) {
          // A stream that simply ends counts as success, even without a Finish chunk.
          succeeded = true;
          break;
        }
        if (auto* f = std::get_if<StreamFailed>(&step)) {
          error = f->error;
          break;
        }
        first_chunk = false;
        const auto outcome = handle_chunk(ctx, std::get<llm::StreamChunk>(step), buffer, guards, counts, stream_start,
                                          request.model, error);
        // Nothing is read after Finish, so whatever should count, usage included, has to arrive
        // before it.
        if (outcome == ChunkOutcome::finished) {
          succeeded = true;
          break;
        }
        if (outcome == ChunkOutcome::guard_tripped || outcome == ChunkOutcome::broken) break;
      }
      buffer.flush();
    }
    if (succeeded) {
      usage.close({"completed", false, true, counts.input, counts.output, counts.reasoning, "stop", std::nullopt});
      return {};
    }
    // Timeouts, transport failures, guard trips and broken chunks all meet here, and is_retryable
    // judges them by the error text alone.
    if (attempt < kRetries && is_retryable(error)) {
      log::warn(kTarget, "[agent] 流消费失败（{}），{}ms 后重试 ({}/{})", error, display_pause_ms, attempt + 1, kRetries);
      usage.close({"error", false, true, counts.input, counts.output, counts.reasoning, std::nullopt, "stream_error"});
      // Sent before the retry note, so that only this try's output is withdrawn and the note stays
      // visible. The note is not counted in text_chars.
      if (r.text_chars != 0 || r.reasoning_chars != 0)
        send(ctx, records::events::AttemptRollback{r.text_chars, r.reasoning_chars});
      send_text(ctx, fmt::format("\n\n⏳ 连接不稳定（{}），正在第 {}/{} 次重试…\n", first_chars(error, 40), attempt + 1,
                                 kRetries));
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
      // Without this, the next try would append to the half-finished reply. The two character
      // counts are reset at the top of the loop.
      r.text.clear();
      r.reasoning.clear();
      r.tool_calls.clear();
      r.has_tool_calls = false;
      continue;
    }
    usage.close({"error", ctx.cancel.fired(), false, counts.input, counts.output, counts.reasoning, std::nullopt,
                 "stream_error"});
    // What was received of the reply stays in ctx.reply, so the caller can still see the partial
    // text.
    return orv::fail(error);
  }
  return orv::fail(std::string(kUserStopped));  // not reached: the last try always returns
}

}  // namespace orv::turn
