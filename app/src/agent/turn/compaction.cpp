/*
 * Shortens a long conversation by trading its early messages for one generated summary. The
 * estimate functions decide when a request is big enough; compact_history then plans the split,
 * sends the old part to the model as a plain transcript, and builds a new message list around the
 * answer. The plan holds indexes rather than copies, so the input list must stay unchanged until
 * the new one is built. Storing the summary on disk is a separate step that compact_history does
 * not take itself.
 */
#include "turn/compaction.hpp"

#include <fmt/format.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "orv/log.hpp"
#include "orv/safe_file.hpp"
#include "orv/text.hpp"
#include "turn/model_client.hpp"
#include "turn/text.hpp"

namespace orv::turn {
namespace {

constexpr std::string_view kCompactionTarget = "app_lib::agent::compaction";
// Doubles as the ownership mark that write_state_file looks for at the start of an existing
// STATE.md. Changing a single byte makes files written with the old header count as foreign, and
// they are then no longer updated.
constexpr std::string_view kStateHeader = "# Calvane · 工作记忆\n";

// The model's reply is used as it comes; compact_history does not check that the eight headings
// are present.
constexpr std::string_view kPrompt =
    "你是对话压缩助手。把以下早期对话压缩成结构化摘要，供后续对话接续使用。\n"
    "必须按以下 8 个维度输出（没有的维度写\"无\"，不要省略维度标题）：\n"
    "\n"
    "1. 【用户核心目标】用户想达成的最终目的和核心需求\n"
    "2. 【已完成的工作】已经做完的事 + 关键决策（决策的理由也要记）\n"
    "3. 【涉及的文件和资源】精确到文件路径（和行号，如有）；创建/修改/读取的文件清单\n"
    "4. 【进行中的任务】当前正在做什么，做到哪一步，下一步计划\n"
    "5. 【错误与修复】遇到过的错误/报错 + 是怎么解决的（防止重复踩坑）\n"
    "6. 【被否决或失败的方案】尝试过但行不通的做法 + 为什么不行（防止重走回头路）\n"
    "7. 【用户约束与偏好】用户明确提过的要求、限制、风格偏好、纠正过的点\n"
    "8. 【关键上下文】后续对话需要知道的背景信息（如环境配置、版本号、外部依赖状态）\n"
    "\n"
    "要求：用简洁要点，不要复述对话原文；保留所有文件路径和具体数值，不要笼统化。";

std::string_view role_label(llm::ChatRole r) {
  switch (r) {
    case llm::ChatRole::user: return "用户";
    case llm::ChatRole::assistant: return "助手";
    case llm::ChatRole::tool: return "工具结果";
    case llm::ChatRole::system: return "system";
  }
  return "";
}

}  // namespace

// Counts 1.5 per character in U+4E00 to U+9FFF and 1.3 per run of other non-space characters, then
// rounds up. Such a character also ends a word: "a中b" is one character and two words, 1.5 + 2.6 =
// 4.1, so 5. Empty text gives 0.
std::uint64_t estimate_tokens(std::string_view text) {
  std::uint64_t cjk = 0, words = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = decode_utf8(text, i);
    const bool is_cjk = c >= 0x4E00 && c <= 0x9FFF;
    if (is_cjk) ++cjk;
    const bool space = is_cjk || orv::text::is_white_space(c);
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  const double v = std::ceil(static_cast<double>(cjk) * 1.5 + static_cast<double>(words) * 1.3);
  // The bound is 2^64; converting a double that large to uint64_t is undefined, so it saturates
  // first.
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// The 4 is a flat charge per message, so one without content or tool calls still counts.
std::uint64_t request_size(const std::vector<llm::ChatMessage>& messages) {
  std::uint64_t size = 0;
  for (const auto& m : messages) {
    size += (m.content ? estimate_tokens(*m.content) : 0) + 4;
    if (m.tool_calls)
      for (const auto& c : *m.tool_calls) size += estimate_tokens(c.function.arguments) + estimate_tokens(c.function.name);
  }
  return size;
}

// Triggers at 12% of the context, far below the full window: a context_size of 100,000 compacts
// from an estimate of 12,000.
bool compaction_needed(const std::vector<llm::ChatMessage>& messages, const ModelRoute& route) {
  return static_cast<double>(request_size(messages)) >= static_cast<double>(route.context_size) * 0.12;
}

// Walks back to the eighth user message from the end and cuts there, so a reply and the tool
// results following it stay on one side. With ten user/assistant pairs and no system messages, the
// cut is at index 4: 0 to 3 are folded, 4 to 19 stay. System messages are set apart and never
// folded.
std::optional<CompactionSplit> plan_compaction(const std::vector<llm::ChatMessage>& messages) {
  if (messages.size() < 4) return std::nullopt;
  CompactionSplit split;
  std::vector<std::size_t> others;
  for (std::size_t i = 0; i < messages.size(); ++i)
    (messages[i].role == llm::ChatRole::system ? split.system : others).push_back(i);
  std::optional<std::size_t> point;
  std::size_t users = 0;
  for (std::size_t k = others.size(); k-- > 0;) {
    if (messages[others[k]].role != llm::ChatRole::user) continue;
    if (users == 7) {
      point = k;
      break;
    }
    ++users;
  }
  // Fewer than eight user messages, or nothing before the eighth, leaves no old part to fold.
  if (!point || *point == 0) return std::nullopt;
  split.old_part.assign(others.begin(), others.begin() + static_cast<std::ptrdiff_t>(*point));
  split.recent.assign(others.begin() + static_cast<std::ptrdiff_t>(*point), others.end());
  return split;
}

std::string compaction_transcript(const std::vector<llm::ChatMessage>& messages, const std::vector<std::size_t>& old) {
  std::string t;
  for (auto i : old) {
    const auto& m = messages[i];
    if (m.content) t += fmt::format("[{}]: {}\n", role_label(m.role), *m.content);
    if (m.tool_calls)
      for (const auto& c : *m.tool_calls) t += fmt::format("[工具调用]: {}({})\n", c.function.name, c.function.arguments);
  }
  // The limit is in bytes, so the cut must respect character boundaries to keep the UTF-8 valid.
  // The beginning is kept, and the note is added on top of the limit.
  if (t.size() > 50000) return fmt::format("{}\n…（历史过长已截断，以上为较早部分）", orv::text::cut_at_char_boundary(t, 50000));
  return t;
}

std::string_view compaction_prompt() { return kPrompt; }

// Quotes user messages from the old part beside the summary, so their wording survives even when
// the summary is only the failure text. Without such messages the heading is left out too.
std::string summary_message_text(std::string_view summary, const std::vector<llm::ChatMessage>& messages,
                                 const std::vector<std::size_t>& old) {
  std::vector<const llm::ChatMessage*> old_messages;
  for (auto i : old) old_messages.push_back(&messages[i]);
  auto recent = llm::recent_user_texts(old_messages, 6);
  std::string block;
  if (!recent.empty()) {
    std::string lines;
    for (auto it = recent.rbegin(); it != recent.rend(); ++it) {
      if (!lines.empty()) lines += "\n";
      lines += "- " + *it;
    }
    block = "\n\n【用户原始消息（逐字保留，供核对意图）】\n" + lines;
  }
  return fmt::format("【对话摘要——之前的早期对话已压缩，以下是关键信息，请据此接续】\n{}{}", summary, block);
}

// A timeout and a cancelled read both return a failure string and discard the partial text; only
// timed_out, which may be null, tells them apart without comparing texts. A stream that ends
// without a Finish chunk still counts as complete, with whatever text has arrived.
CompactionOutcome compact_history(ModelClient& client, std::string_view user_token,
                                  const std::vector<llm::ChatMessage>& messages,
                                  std::chrono::steady_clock::time_point deadline, const agent::CancelToken& cancel,
                                  bool* timed_out) {
  if (timed_out) *timed_out = false;
  auto split = plan_compaction(messages);
  if (!split) return NothingToCompact{};
  llm::ChatRequest req;
  req.model = std::string(kFastModel);
  req.messages = {llm::ChatMessage::system(std::string(kPrompt)),
                  llm::ChatMessage::user(compaction_transcript(messages, split->old_part))};
  req.reasoning_effort = "low";
  req.temperature = 0.3;
  req.web_search = false;
  auto stream = client.send(req, user_token, cancel);
  if (!stream) return stream.error();
  std::string summary;
  bool failed = false;
  for (bool done = false; !done;) {
    auto step = (*stream)->next(deadline, cancel);
    if (auto* chunk = std::get_if<llm::StreamChunk>(&step)) {
      if (auto* d = std::get_if<llm::ContentDelta>(chunk)) summary += d->text;
      if (std::holds_alternative<llm::Finish>(*chunk)) done = true;
    } else if (std::holds_alternative<StreamEnded>(step)) {
      done = true;
    } else if (std::holds_alternative<StreamTimedOut>(step)) {
      if (timed_out) *timed_out = true;
      return std::string("compaction abandoned");
    } else if (std::holds_alternative<StreamCancelled>(step)) {
      return std::string("用户已停止");
    } else if (auto* f = std::get_if<StreamFailed>(&step)) {
      log::warn(kCompactionTarget, "[compaction] 摘要生成出错: {}", f->error);
      failed = true;
      done = true;
    }
  }
  // A reader error does not abort the compaction: the partial text is replaced by this placeholder
  // and the old part is folded all the same.
  if (failed) summary = "（摘要生成失败，使用最后几条消息作为上下文）";
  CompactionResult result;
  // System messages move to the front in their original order, wherever they stood; the summary
  // follows as a user message, just before the recent part.
  for (auto i : split->system) result.messages.push_back(messages[i]);
  result.messages.push_back(llm::ChatMessage::user(summary_message_text(summary, messages, split->old_part)));
  for (auto i : split->recent) result.messages.push_back(messages[i]);
  log::info(kCompactionTarget, "[compaction] 压缩完成：{} 条 → {} 条（早期{}条压缩为摘要{}字，保留最近{}条原文）",
            messages.size(), result.messages.size(), split->old_part.size(), char_count(summary), split->recent.size());
  // Moved only now, because the message text and the log line above still read it.
  result.summary = std::move(summary);
  result.folded = split->old_part.size();
  return result;
}

orv::Result<std::string> write_state_file(std::string_view work_dir, std::string_view user_message,
                                          std::string_view summary, std::chrono::system_clock::time_point now) {
  namespace fs = std::filesystem;
  const fs::path path = fs::path(std::string(work_dir)) / "STATE.md";
  if (orv::safe_file::exists_no_follow(path)) {
    // Only a regular file this runtime wrote is replaced: a link, a FIFO or someone's own notes stay.
    auto head = orv::safe_file::read_regular(path, kStateHeader.size());
    if (!head) return orv::fail("STATE.md 无法读取，未覆盖: " + head.error());
    if (*head != kStateHeader) return orv::fail("STATE.md 不是本程序写的，未覆盖: " + path.string());
  }
  // The stamp is a plain count of seconds since the clock's epoch, not a formatted date; an
  // earlier time is written as 0.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (secs < 0) secs = 0;
  // The header must come first, or the next call would refuse to replace this file.
  const std::string text = fmt::format(
      "{}\n> 本文件记录对话的关键状态，压缩后 AI 会重新读取以恢复上下文。\n\n## 当前状态\n\n"
      "## 当前任务\n{}\n\n## 之前对话的关键信息（已压缩）\n{}\n\n---\n*最后更新: UTC {}*\n",
      kStateHeader, user_message, summary, secs);
  if (auto written = orv::safe_file::replace_regular(path, text); !written)
    return orv::fail("无法写入 " + written.error());
  return path.string();
}

}  // namespace orv::turn
