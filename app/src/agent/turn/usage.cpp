/*
 * Writes bookkeeping rows for model attempts and whole turns through the event store, and works
 * out token cost and a progress JSON text. Each record has two halves: a start call inserts a
 * 'running' row, and the matching finish call updates that row by the same id, so start has to
 * come first. Writes go through one helper that takes the store's lock and drops failures, so
 * callers get no sign that a row was lost. The cost functions touch no stored state and share the
 * rate from price_rate.
 */
#include "turn/usage.hpp"

#include <fmt/format.h>

#include <cmath>

#include "records/event_store.hpp"

namespace orv::turn {
namespace {

using records::sql::Database;

// An absent value is bound as SQL NULL, which keeps it distinct from a present but empty string.
void bind_opt(records::sql::Statement& st, int i, const std::optional<std::string_view>& v) {
  if (v)
    (void)st.bind(i, *v);
  else
    (void)st.bind_null(i);
}

// Runs one write under the store's lock; failures (poisoned lock included) are ignored.
template <class F>
void write_ignoring_errors(records::EventStore& store, F&& fn) {
  // The callback reports success even if its statement failed, and the catch stops exceptions from
  // reaching the turn being recorded.
  try {
    (void)store.locked([&](Database& db) -> orv::Result<void> {
      fn(db);
      return {};
    });
  } catch (...) {
  }
}

}  // namespace

// Turn "t7" with counter 2 gives "t7#2". Start and finish must be given the same id, or the update
// finds no row.
std::string model_usage_id(std::string_view turn_id, std::uint64_t try_counter) {
  return fmt::format("{}#{}", turn_id, try_counter);
}

void start_model_usage(records::EventStore& store, std::string_view usage_id, std::string_view turn_id,
                       std::string_view session_id, std::uint32_t attempt_index, std::string_view model) {
  // The time is read before the lock is requested, so waiting for the lock does not shift the
  // recorded start.
  const auto now = store.now_ms();
  write_ignoring_errors(store, [&](Database& db) {
    auto st = db.prepare(
        "INSERT OR REPLACE INTO model_usage (id, turn_id, session_id, attempt_index, model, status, cancelled_by_user, "
        "started_at) VALUES (?1, ?2, ?3, ?4, ?5, 'running', 0, ?6)");
    if (!st) return;
    (void)st->bind(1, usage_id);
    (void)st->bind(2, turn_id);
    (void)st->bind(3, session_id);
    (void)st->bind(4, static_cast<std::int64_t>(attempt_index));
    (void)st->bind(5, model);
    (void)st->bind(6, now);
    (void)st->run();
  });
}

void finish_model_usage(records::EventStore& store, std::string_view usage_id, const ModelUsageEnd& end) {
  const auto now = store.now_ms();
  // The lookup of the start time and the update share one locked call, so no other locked write
  // can come between them.
  write_ignoring_errors(store, [&](Database& db) {
    std::int64_t duration = 0;
    if (auto q = db.prepare("SELECT started_at FROM model_usage WHERE id = ?1")) {
      (void)q->bind(1, usage_id);
      auto row = q->step();
      // The duration stays 0 if the lookup fails, finds no row or reads a start time below 1; the
      // update is still attempted.
      if (row && *row) {
        auto started = q->column_int(0);
        if (started && *started >= 1) duration = now - *started;
      }
    }
    auto st = db.prepare(
        "UPDATE model_usage SET status = ?1, cancelled_by_user = ?2, retryable = ?3, first_token_at = NULL, "
        "input_tokens = ?4, output_tokens = ?5, reasoning_tokens = ?6, finish_reason = ?7, error_type = ?8, "
        "duration_ms = ?9, completed_at = ?10 WHERE id = ?11");
    if (!st) return;
    (void)st->bind(1, end.status);
    (void)st->bind(2, std::int64_t{end.cancelled_by_user ? 1 : 0});
    (void)st->bind(3, std::int64_t{end.retryable ? 1 : 0});
    (void)st->bind(4, static_cast<std::int64_t>(end.input_tokens));
    (void)st->bind(5, static_cast<std::int64_t>(end.output_tokens));
    (void)st->bind(6, static_cast<std::int64_t>(end.reasoning_tokens));
    bind_opt(*st, 7, end.finish_reason);
    bind_opt(*st, 8, end.error_type);
    (void)st->bind(9, duration);
    (void)st->bind(10, now);
    (void)st->bind(11, usage_id);
    (void)st->run();
  });
}

void start_turn_usage(records::EventStore& store, std::string_view turn_id, std::string_view session_id) {
  const auto now = store.now_ms();
  write_ignoring_errors(store, [&](Database& db) {
    auto st = db.prepare(
        "INSERT OR REPLACE INTO turn_usage (id, session_id, status, cancelled_by_user, started_at) VALUES (?1, ?2, "
        "'running', 0, ?3)");
    if (!st) return;
    (void)st->bind(1, turn_id);
    (void)st->bind(2, session_id);
    (void)st->bind(3, now);
    (void)st->run();
  });
}

// Unlike the model row, the duration comes from the caller and is not derived from started_at.
void finish_turn_usage(records::EventStore& store, std::string_view turn_id, const TurnUsageEnd& end) {
  const auto now = store.now_ms();
  write_ignoring_errors(store, [&](Database& db) {
    auto st = db.prepare(
        "UPDATE turn_usage SET status=?1, cancelled_by_user=?2, model_request_count=?3, tool_call_count=?4, "
        "tool_error_count=?5, duration_ms=?6, error_type=?7, completed_at=?8 WHERE id=?9");
    if (!st) return;
    (void)st->bind(1, end.status);
    (void)st->bind(2, std::int64_t{end.cancelled_by_user ? 1 : 0});
    (void)st->bind(3, static_cast<std::int64_t>(end.model_request_count));
    (void)st->bind(4, static_cast<std::int64_t>(end.tool_call_count));
    (void)st->bind(5, static_cast<std::int64_t>(end.tool_error_count));
    (void)st->bind(6, static_cast<std::int64_t>(end.duration_ms));
    bind_opt(*st, 7, end.error_type);
    (void)st->bind(8, now);
    (void)st->bind(9, turn_id);
    (void)st->run();
  });
}

// Proportional and unrounded: 50000 + 30000 + 20000 tokens cost exactly one rate, and 50000 tokens
// alone cost half of it.
double usage_cost(std::uint64_t prompt, std::uint64_t completion, std::uint64_t reasoning, bool deeper) {
  return static_cast<double>(prompt + completion + reasoning) / 100000.0 * price_rate(deeper);
}

std::string budget_progress_json(std::uint64_t total_tokens, bool deeper) {
  // Rounds up to started blocks of 100000 tokens: 0 gives 0, 1 and 100000 give 1, 100001 gives 2.
  const std::uint64_t seg = (total_tokens + 99999) / 100000;
  // The estimate charges whole blocks, so it can exceed usage_cost for the same tokens. Scaling by
  // 100 around the rounding keeps two decimals.
  const double estimate = std::round(static_cast<double>(seg) * price_rate(deeper) * 100.0) / 100.0;
  // A float always carries a fraction or exponent, as a JSON writer of floats does.
  std::string est = fmt::format("{}", estimate);
  // For example, "3" becomes "3.0", while "1.5" stays as it is.
  if (est.find_first_of(".eE") == std::string::npos) est += ".0";
  return fmt::format(R"({{"seg":{},"totalTk":{},"yuanEstimate":{}}})", seg, total_tokens, est);
}

}  // namespace orv::turn
