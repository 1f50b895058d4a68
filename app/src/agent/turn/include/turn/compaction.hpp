#pragma once
// History compaction: when a round's request grows too large, the early conversation is folded
// into a summary written by the fast model, and the recent part is kept word for word.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/cancel_token.hpp"
#include "llm/chat_message.hpp"
#include "orv/result.hpp"
#include "turn/routing.hpp"

namespace orv::turn {

class ModelClient;

std::uint64_t estimate_tokens(std::string_view text);
std::uint64_t request_size(const std::vector<llm::ChatMessage>& messages);
bool compaction_needed(const std::vector<llm::ChatMessage>& messages, const ModelRoute& route);

// Where the messages split: the system messages, the old part (folded) and the recent part.
// Indexes refer to the input list; nothing when there is nothing to do.
struct CompactionSplit {
  std::vector<std::size_t> system;
  std::vector<std::size_t> old_part;
  std::vector<std::size_t> recent;
};
std::optional<CompactionSplit> plan_compaction(const std::vector<llm::ChatMessage>& messages);

// "[用户]: ...\n" lines of the old part, cut to 50,000 bytes.
std::string compaction_transcript(const std::vector<llm::ChatMessage>& messages, const std::vector<std::size_t>& old);
std::string_view compaction_prompt();
// The summary message's content.
std::string summary_message_text(std::string_view summary, const std::vector<llm::ChatMessage>& messages,
                                 const std::vector<std::size_t>& old);

struct CompactionResult {
  std::vector<llm::ChatMessage> messages;
  std::string summary;
  std::size_t folded = 0;  // messages of the old part
};
struct NothingToCompact {};
using CompactionOutcome = std::variant<NothingToCompact, std::string /*failure*/, CompactionResult>;

// Asks the fast model for the summary; reading stops at `deadline` (the caller then treats the
// compaction as timed out) or when the token fires.
CompactionOutcome compact_history(ModelClient& client, std::string_view user_token,
                                  const std::vector<llm::ChatMessage>& messages,
                                  std::chrono::steady_clock::time_point deadline, const agent::CancelToken& cancel,
                                  bool* timed_out);

// Writes STATE.md in the work directory. A STATE.md that this runtime did not write (it lacks
// our header line) is left alone: the result is then an error text.
orv::Result<std::string> write_state_file(std::string_view work_dir, std::string_view user_message,
                                          std::string_view summary, std::chrono::system_clock::time_point now);

}  // namespace orv::turn
