/*
 * Runs the model's tool calls for one turn and returns one text per call, in call order, for
 * refused, failed and cancelled calls too. Each pass of the main loop checks for cancellation,
 * records the start, asks the permission gate, then dispatches the call, asks the user or refuses.
 * Neighbouring allowed reads are gathered and run at once; other calls run alone, so a later call
 * can rely on the effects of an earlier one. Outcomes are recorded on the calling thread.
 */
#include "toolexec/tool_batch.hpp"

#include <fmt/format.h>

#include <exception>
#include <thread>

#include "orv/log.hpp"
#include "toolexec/tool_records.hpp"

namespace orv::toolexec {
namespace {

constexpr std::string_view kTarget = "app_lib::agent::agent_loop";

bool parallel_safe(std::string_view name) { return name == "read" || name == "ocr" || name == "webfetch"; }

// Turns an exception into a failed result. The parallel reads need this, since an exception
// escaping a jthread would end the process through std::terminate. They also pass no grant and so
// get the default one.
CallResult run_dispatch(ToolDispatch& d, const llm::ToolCallRequest& call, const turn::ToolBatchContext& ctx,
                        const CallGrant& grant = {}) {
  try {
    return d.dispatch_tool_call(call, ctx, grant);
  } catch (const std::exception& e) {
    return {fmt::format("工具执行失败: {}", e.what()), CallOutcome::failed};
  } catch (...) {
    return {"工具执行失败: unknown", CallOutcome::failed};
  }
}

}  // namespace

std::string gate_refusal_text(PermissionMode mode, std::string_view tool) {
  return fmt::format("权限拒绝：当前为{}模式，{} 工具不允许执行", display_name(mode), tool);
}

std::string cancelled_text(std::string_view tool) { return fmt::format("（操作已被取消：{}）", tool); }

ToolBatch::ToolBatch(std::shared_ptr<ToolDispatch> dispatch, ToolBatchOptions options)
    : dispatch_(std::move(dispatch)), options_(std::move(options)) {}

std::vector<std::string> ToolBatch::execute_tool_batch(const std::vector<llm::ToolCallRequest>& calls,
                                                       const turn::ToolBatchContext& ctx) {
  std::vector<std::string> results;
  if (calls.empty()) return results;
  results.reserve(calls.size());
  // Fetched once, so all calls of the batch are rated against the same environment.
  const PolicyEnv env = options_.policy_env ? options_.policy_env() : PolicyEnv{};
  const RecordTarget to{ctx.turn_id, ctx.session_id, ctx.events, *ctx.state->event_store, ctx.gate.get(),
                        options_.role_title};
  const QuestionContext question{ctx.turn_id,    ctx.session_id,  ctx.events, *ctx.state, ctx.request, ctx.cancel,
                                 ctx.gate.get(), ctx.owner_session()};
  // A call can be started while looking ahead for reads and then met again as the head of the next
  // pass; the flag keeps its start from being recorded twice.
  std::vector<bool> started(calls.size(), false);
  auto start = [&](std::size_t k) {
    if (started[k]) return;
    started[k] = true;
    start_tool_usage(calls[k], to);
  };
  auto gate = [&](std::size_t k) {
    // A sub-agent's calls go by its parent's plan approval.
    return permission_gate(GateCall{calls[k], ctx.request, *ctx.state, ctx.owner_session(), ctx.owner_turn()}, env);
  };
  // Every call that reaches this point passed the gate, whose red lines hold the token rule.
  auto grant = [&](const llm::ToolCallRequest& call) {
    return CallGrant{call.name == "bash" && hands_user_token(arg_command(call.arguments), env)};
  };
  // The record gets the tool's own text, while the returned text may carry the note for empty
  // searches. The push fixes the result's position, so this must run in call order.
  auto complete = [&](std::size_t k, const CallResult& result) {
    finish_tool_usage(result.text, result.outcome, calls[k], to);
    results.push_back(annotate_empty_search(result.text, calls[k].name));
  };

  std::size_t i = 0;
  while (i < calls.size()) {
    // Looked at between passes only: a group of reads already launched is finished and recorded
    // first. With 5 calls and 2 done, the other 3 get placeholders, so the result count still
    // matches the call count.
    if (ctx.cancel.fired() || !ctx.live()) {
      log::info(kTarget, "[agent] cancel 中断：为剩余 {} 个工具补占位结果", calls.size() - results.size());
      for (std::size_t k = i; k < calls.size(); ++k) {
        std::string text = cancelled_text(calls[k].name);
        finish_tool_result(text, CallOutcome::failed, calls[k].name, calls[k].id, "", to);
        results.push_back(std::move(text));
      }
      return results;
    }
    const llm::ToolCallRequest& call = calls[i];
    start(i);
    // Handled before the gate. It also ends a group of reads, so the calls after it are rated only
    // once it has run.
    if (call.name == "enable_capability") {
      std::string text = dispatch_->enable_capability_tool(call, ctx);
      finish_tool_result(text, CallOutcome::succeeded, call.name, call.id, call.arguments, to);
      results.push_back(std::move(text));
      ++i;
      continue;
    }
    const Rating rating = gate(i);
    if (rating.decision == ExecDecision::allow && parallel_safe(call.name)) {
      std::size_t j = i + 1;
      // Gathers the reads that follow, up to kMaxConcurrentReads with the first included. For
      // read, ocr, bash from i = 0 the loop stops at j = 2: bash is recorded as started but not
      // run, and is rated again on its own pass.
      while (j < calls.size() && j - i < kMaxConcurrentReads && calls[j].name != "enable_capability") {
        start(j);
        const Rating r = gate(j);
        if (r.decision != ExecDecision::allow || !parallel_safe(calls[j].name)) break;
        ++j;
      }
      if (j - i >= 2) {
        std::string names;
        for (std::size_t k = i; k < j; ++k) names += fmt::format("{}\"{}\"", k == i ? "" : ", ", calls[k].name);
        log::info(kTarget, "[agent] 并行只读工具批次：{} 个（[{}]）", j - i, names);
      }
      // One slot per member, made before the threads start, so each thread writes its own element
      // and the vector never grows under them.
      std::vector<CallResult> done(j - i, CallResult(""));
      {
        // The calling thread takes the first call itself, so a lone read starts no thread. Leaving
        // the block joins the others; done must not be read before that.
        std::vector<std::jthread> members;
        for (std::size_t k = i + 1; k < j; ++k) {
          members.emplace_back([&, k] { done[k - i] = run_dispatch(*dispatch_, calls[k], ctx); });
        }
        done[0] = run_dispatch(*dispatch_, calls[i], ctx);
      }  // every member joined here
      for (std::size_t k = i; k < j; ++k) complete(k, done[k - i]);
      i = j;
      continue;
    }
    const PermissionMode mode = permission_mode_from(ctx.request.permission_mode);
    if (rating.decision == ExecDecision::deny) {
      std::string text = rating.refusal ? *rating.refusal : gate_refusal_text(mode, call.name);
      log::info(kTarget, "[agent] 权限拒绝: {} ({})", call.name, display_name(mode));
      complete(i, {std::move(text), CallOutcome::failed});
    } else if (rating.decision == ExecDecision::ask) {
      const AskOutcome asked = ask_permission(call, question, options_.timings);
      // The grant is worked out only after approval; a refused call is not dispatched and hands
      // back asked.text as a failure.
      complete(i, asked.approved ? run_dispatch(*dispatch_, call, ctx, grant(call))
                                 : CallResult{asked.text, CallOutcome::failed});
    } else {
      complete(i, run_dispatch(*dispatch_, call, ctx, grant(call)));
    }
    ++i;
  }
  return results;
}

}  // namespace orv::toolexec
