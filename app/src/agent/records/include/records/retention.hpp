#pragma once
// Retention purge (run once per start on its own thread) and whole-session deletion.

#include <cstdint>
#include <memory>
#include <string_view>

#include "orv/result.hpp"
#include "records/event_store.hpp"

namespace orv::records {

inline constexpr std::int64_t kEventRetentionMs = 1'209'600'000;    // 14 days
inline constexpr std::int64_t kSessionRetentionMs = 5'184'000'000;  // 60 days

// What one purge removed (also logged when either count is above 0).
struct PurgeCounts {
  std::int64_t rows = 0;      // event, anchor and usage rows older than 14 days
  std::int64_t sessions = 0;  // whole sessions idle for 60 days
  std::int64_t transcripts = 0;
};

// Deletes expired sessions whole, old event/anchor/usage rows, and transcripts whose session
// row is gone. Never fails; `verify_report` rows are kept.
PurgeCounts purge_retention(EventStore& store);

// The body of the retention thread: one purge, then it ends.
void retention_thread_main(std::shared_ptr<EventStore> store);

// Deletes a session's rows (search rows, messages, events, anchors, usage, feedback, to-dos,
// then the session row) and its transcript. Deleting an unknown identifier succeeds.
orv::Result<void> delete_session_rows(EventStore& store, std::string_view session_id);

// The number of session rows with this identifier (used under the store's lock).
orv::Result<std::int64_t> session_row_exists(sql::Database& db, std::string_view session_id);

}  // namespace orv::records
