#pragma once
// The request messages of one model round: system prompt, compaction summary, stored history,
// and the current-time note before the latest user message.

#include <chrono>
#include <string_view>
#include <vector>

#include "agent/turn_request.hpp"
#include "llm/chat_message.hpp"
#include "orv/result.hpp"
#include "records/event_store.hpp"

namespace orv::turn {

struct TurnMessages {
  std::vector<llm::ChatMessage> messages;
  std::vector<records::StoredMessage> rows;  // the history rows the list ends with
};

// The stored compaction summary of a session, when present and not blank.
std::optional<std::string> load_compaction_summary(records::EventStore& store, std::string_view session_id);

orv::Result<TurnMessages> build_turn_messages(records::EventStore& store, std::string_view session_id,
                                              const agent::TurnRequest& request,
                                              std::chrono::system_clock::time_point now);

}  // namespace orv::turn
