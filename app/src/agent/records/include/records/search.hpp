#pragma once
// Message search over the two full-text tables and a substring scan, excerpts around the
// match, and the list of sessions that can be resumed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orv/result.hpp"
#include "records/event_store.hpp"

namespace orv::records {

struct SearchHit {
  std::string message_id;
  std::string session_id;
  std::string role;
  std::string content;                  // whole; empty when the column is NULL
  std::optional<std::string> agent_id;  // absent when the session row or its agent_id is missing
  std::string snippet;
  bool operator==(const SearchHit&) const = default;
};

struct ResumableSession {
  std::string session_id;
  std::optional<std::string> agent_id;  // NULL only in databases of older builds
  std::optional<std::string> work_dir;
  std::int64_t updated_at = 0;
  std::int64_t event_count = 0;
  bool operator==(const ResumableSession&) const = default;
};

inline constexpr std::uint64_t kDefaultSearchLimit = 50;

// Up to `limit` hits: trigram matches (CJK queries of 3+ characters), then word matches, then
// a LIKE scan of user and assistant messages, newest first (equal times: later rowid first);
// each message once. A stage is skipped once `limit` hits are in; the LIKE scan stops at the
// limit and, for queries of 3+ characters, reads only the newest rows in full and older ones
// among the trigram table's candidates (a superset of its matches) while that table is complete.
orv::Result<std::vector<SearchHit>> search_messages(EventStore& store, std::string_view query, std::uint64_t limit);

// The same search with every stage run in full and the LIKE stage a plain scan: what
// search_messages must always return (tests and benchmarks compare the two).
orv::Result<std::vector<SearchHit>> search_messages_plain(EventStore& store, std::string_view query,
                                                          std::uint64_t limit);

// Up to 30 characters either side of the first case-insensitive occurrence of the query, or
// the first 60 characters; "…" marks a cut end.
std::string make_snippet(std::string_view content, std::string_view query);

// The 20 most recently updated "active" sessions with their event counts.
orv::Result<std::vector<ResumableSession>> list_resumable_sessions(EventStore& store);

}  // namespace orv::records
