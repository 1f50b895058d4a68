/*
 * Turns message search hits and resumable sessions into JSON arrays for the agent. Both functions
 * run the store query first, hand its error on unchanged, and otherwise move the strings out of
 * the local result into one object per row. Keys keep the order they are assigned in, and an empty
 * result gives `[]`, not null.
 */
#include "records/commands.hpp"

#include <nlohmann/json.hpp>

#include "records/search.hpp"

namespace orv::records {
namespace {

nlohmann::ordered_json optional_text(const std::optional<std::string>& v) {
  // A missing value becomes JSON null, so the key stays in the row. Both arms are spelled out
  // because the conditional needs one common type.
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

orv::Result<nlohmann::ordered_json> agent_search_messages(EventStore& store, const std::string& query,
                                                          std::optional<std::uint64_t> limit) {
  // Only an absent limit takes the default; an explicit 0 is passed on as 0.
  auto hits = search_messages(store, query, limit.value_or(kDefaultSearchLimit));
  if (!hits) return orv::fail(hits.error());
  auto out = nlohmann::ordered_json::array();
  for (auto& h : *hits) {
    nlohmann::ordered_json row;
    row["message_id"] = std::move(h.message_id);
    row["session_id"] = std::move(h.session_id);
    row["role"] = std::move(h.role);
    row["content"] = std::move(h.content);
    row["agent_id"] = optional_text(h.agent_id);
    row["snippet"] = std::move(h.snippet);
    out.push_back(std::move(row));
  }
  return out;
}

orv::Result<nlohmann::ordered_json> agent_list_resumable(EventStore& store) {
  auto sessions = list_resumable_sessions(store);
  if (!sessions) return orv::fail(sessions.error());
  auto out = nlohmann::ordered_json::array();
  for (auto& s : *sessions) {
    nlohmann::ordered_json row;
    row["session_id"] = std::move(s.session_id);
    row["agent_id"] = optional_text(s.agent_id);
    row["work_dir"] = optional_text(s.work_dir);
    row["updated_at"] = s.updated_at;
    row["event_count"] = s.event_count;
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace orv::records
