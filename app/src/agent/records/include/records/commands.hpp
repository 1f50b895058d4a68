#pragma once
// Bodies of the two record commands of the page. The dispatcher reads the arguments (a missing
// or non-string `query`, a negative or fractional `limit` are its argument errors) and answers
// the JSON value or the error text.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "orv/result.hpp"
#include "records/event_store.hpp"

namespace orv::records {

// agent_search_messages {query, limit?}: array of {message_id, session_id, role, content,
// agent_id, snippet}; an absent limit means 50.
orv::Result<nlohmann::ordered_json> agent_search_messages(EventStore& store, const std::string& query,
                                                          std::optional<std::uint64_t> limit);

// agent_list_resumable {}: array of {session_id, agent_id, work_dir, updated_at, event_count}.
orv::Result<nlohmann::ordered_json> agent_list_resumable(EventStore& store);

}  // namespace orv::records
