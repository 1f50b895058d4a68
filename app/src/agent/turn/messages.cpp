/*
 * Assembles the message list for a turn: the system prompt, then the compaction summary if the
 * session has one, then the stored history in the order the store returns it. The history rows are
 * handed back beside the messages. A summary that cannot be read is simply left out, whereas a
 * history that cannot be loaded fails the build.
 */
#include "turn/messages.hpp"

#include "turn/prompt.hpp"
#include "turn/text.hpp"

namespace orv::turn {

// Best effort: a failed query, a missing row, a null column, an exception and a blank summary all
// end as nullopt.
std::optional<std::string> load_compaction_summary(records::EventStore& store, std::string_view session_id) {
  std::optional<std::string> summary;
  try {
    (void)store.locked([&](records::sql::Database& db) -> orv::Result<void> {
      auto st = db.prepare("SELECT compaction_summary FROM session WHERE id = ?1");
      if (!st) return {};
      (void)st->bind(1, session_id);
      auto row = st->step();
      if (row && *row) summary = st->column_optional_text(0);
      return {};
    });
  } catch (...) {
  }
  if (summary && trim(*summary).empty()) summary.reset();
  return summary;
}

orv::Result<TurnMessages> build_turn_messages(records::EventStore& store, std::string_view session_id,
                                              const agent::TurnRequest& request,
                                              std::chrono::system_clock::time_point now) {
  TurnMessages out;
  PromptInputs in;
  in.message = request.message;
  in.agent_id = request.agent_id;
  if (request.agent_prompt) in.agent_prompt = *request.agent_prompt;
  in.permission_mode = request.permission_mode;
  if (request.work_dir) in.work_dir = *request.work_dir;
  in.deeper = request.deeper;
  out.messages.push_back(llm::ChatMessage::system(build_system_prompt(in)));
  if (auto summary = load_compaction_summary(store, session_id))
    out.messages.push_back(
        llm::ChatMessage::user("【对话摘要——之前的早期对话已压缩，以下是关键信息，请据此接续】\n" + *summary));
  auto rows = store.load_session_history(session_id, true);
  if (!rows) return orv::fail(rows.error());
  out.rows = std::move(*rows);
  out.messages.reserve(out.messages.size() + out.rows.size());
  for (const auto& row : out.rows) {
    llm::ChatMessage m;
    // A role other than the three named here is sent as system.
    m.role = row.role == "user"        ? llm::ChatRole::user
             : row.role == "assistant" ? llm::ChatRole::assistant
             : row.role == "tool"      ? llm::ChatRole::tool
                                       : llm::ChatRole::system;
    m.content = row.content;
    if (row.tool_calls) {
      // Stored calls that do not parse are left out, while the row's content is still sent.
      if (auto calls = llm::parse_stored_tool_calls(*row.tool_calls)) m.tool_calls = std::move(*calls);
    }
    m.tool_call_id = row.tool_call_id;
    out.messages.push_back(std::move(m));
  }
  // The time note goes only into the outgoing message; out.rows keeps the stored text. back()
  // belongs to the last row because each row pushed exactly one message.
  if (!out.rows.empty() && out.rows.back().role == "user") {
    auto& last = out.messages.back();
    last.content = with_time_note(last.content.value_or(""), now);
  }
  return out;
}

}  // namespace orv::turn
