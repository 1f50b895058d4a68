#include "records/search.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>
#include <unordered_set>

#include "fmt/format.h"
#include "orv/text.hpp"
#include "text_util.hpp"

namespace orv::records {
namespace {

// Each White_Space-separated term becomes one FTS5 phrase (its double quotes removed); all
// phrases must match.
std::string match_expression(std::string_view query) {
  std::string expr;
  for (auto term : text::split_white_space(query)) {
    std::erase(term, '"');
    if (!expr.empty()) expr.push_back(' ');
    expr += '"' + term + '"';
  }
  return expr;
}

bool wants_trigram_stage(std::u32string_view query) {
  if (query.size() < 3) return false;
  return std::any_of(query.begin(), query.end(), [](char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; });
}

// The LIKE pattern: backslash, "%" and "_" match only themselves.
std::string like_pattern(std::string_view query) {
  std::string pattern = "%";
  for (char c : query) {
    if (c == '\\' || c == '%' || c == '_') pattern.push_back('\\');
    pattern.push_back(c);
  }
  pattern.push_back('%');
  return pattern;
}

struct Collector {
  std::string_view query;
  std::vector<SearchHit> hits;
  std::unordered_set<std::string> seen;

  // Reads one result row; fails with the column's error when one cannot be read.
  orv::Result<void> take(const sql::Statement& st) {
    auto id = st.column_text(0);
    if (!id) return orv::fail(id.error());
    auto session = st.column_text(1);
    if (!session) return orv::fail(session.error());
    auto role = st.column_text(2);
    if (!role) return orv::fail(role.error());
    if (!seen.insert(*id).second) return {};
    std::string content = st.column_optional_text(3).value_or(std::string());
    std::string snippet = make_snippet(content, query);
    hits.push_back(SearchHit{std::move(*id), std::move(*session), std::move(*role), std::move(content),
                             st.column_optional_text(4), std::move(snippet)});
    return {};
  }

  // A full-text stage: never fails the search.
  void index_stage(sql::Database& db, std::string_view sql, const std::string& expr, std::int64_t limit) {
    auto st = db.prepare(sql);
    if (!st) return;
    if (!st->bind(1, expr) || !st->bind(2, limit)) return;
    while (true) {
      auto row = st->step();
      if (!row || !*row) return;
      (void)take(*st);
    }
  }
};

constexpr std::string_view kTrigramStage =
    "SELECT m.id, m.session_id, m.role, m.content, s.agent_id FROM message_fts_cjk JOIN message m ON m.id = "
    "message_fts_cjk.message_id LEFT JOIN session s ON s.id = m.session_id WHERE message_fts_cjk MATCH ?1 ORDER BY "
    "rank LIMIT ?2";
constexpr std::string_view kWordStage =
    "SELECT m.id, m.session_id, m.role, m.content, s.agent_id FROM message_fts JOIN message m ON m.id = "
    "message_fts.message_id LEFT JOIN session s ON s.id = m.session_id WHERE message_fts MATCH ?1 ORDER BY rank "
    "LIMIT ?2";
// Newest first; equal times by rowid, so that the order is always the same.
constexpr std::string_view kSubstringStage =
    "SELECT m.id, m.session_id, m.role, m.content, s.agent_id FROM message m LEFT JOIN session s ON s.id = "
    "m.session_id WHERE m.content LIKE ?1 ESCAPE '\\' AND m.role IN ('user', 'assistant') ORDER BY m.created_at "
    "DESC, m.rowid DESC LIMIT ?2";
// The substring stage in two parts: the newest rows scanned in full through the time index, down
// to a boundary row (?3 = created_at, ?4 = rowid), and the older ones only among the trigram
// table's candidates when it can give them.
constexpr std::string_view kSubstringNewer =
    "SELECT m.id, m.session_id, m.role, m.content, s.agent_id FROM message m LEFT JOIN session s ON s.id = "
    "m.session_id WHERE (m.created_at, m.rowid) >= (?3, ?4) AND m.content LIKE ?1 ESCAPE '\\' AND m.role IN "
    "('user', 'assistant') ORDER BY m.created_at DESC, m.rowid DESC LIMIT ?2";
constexpr std::string_view kSubstringOlder =
    "SELECT m.id, m.session_id, m.role, m.content, s.agent_id FROM message m LEFT JOIN session s ON s.id = "
    "m.session_id WHERE m.id IN (SELECT message_id FROM message_fts_cjk WHERE message_fts_cjk MATCH ?5) AND "
    "(m.created_at, m.rowid) < (?3, ?4) AND m.content LIKE ?1 ESCAPE '\\' AND m.role IN ('user', 'assistant') "
    "ORDER BY m.created_at DESC, m.rowid DESC LIMIT ?2";
// Without candidates the older rows are read in table order and only the matches sorted: for a
// term with few matches that is cheaper than walking the time index to its end.
constexpr std::string_view kSubstringOlderScan =
    "SELECT m.id, m.session_id, m.role, m.content, s.agent_id FROM message m NOT INDEXED LEFT JOIN session s ON "
    "s.id = m.session_id WHERE (m.created_at, m.rowid) < (?3, ?4) AND m.content LIKE ?1 ESCAPE '\\' AND m.role IN "
    "('user', 'assistant') ORDER BY m.created_at DESC, m.rowid DESC LIMIT ?2";
constexpr std::string_view kSubstringBoundary =
    "SELECT created_at, rowid FROM message ORDER BY created_at DESC, rowid DESC LIMIT 1 OFFSET ?1";
// How many of the newest rows the substring stage scans in full before it narrows to candidates:
// enough that a frequent term is done here, few enough to cost a millisecond or two.
constexpr std::int64_t kNewestScanned = 2000;

// The query as one trigram phrase, when the trigram table can stand in for a substring scan:
// 3 or more characters (shorter terms have no trigram), not blank (blank texts have no rows),
// valid UTF-8, and the table known to hold every searchable message.
std::optional<std::string> trigram_phrase(sql::Database& db, std::string_view query) {
  if (!orv::text::is_valid_utf8(query) || text::decode(query).size() < 3 || text::is_blank(query)) return std::nullopt;
  auto complete = db.cached("SELECT value FROM store_marker WHERE name = 'trigram_complete'");
  if (!complete) return std::nullopt;
  auto row = (*complete)->step();
  if (!row || !*row || (*complete)->column_int(0).value_or(0) != 1) return std::nullopt;
  std::string phrase = "\"";
  for (char c : query) {
    if (c == '"') phrase.push_back('"');
    phrase.push_back(c);
  }
  phrase.push_back('"');
  return phrase;
}

// Runs one substring query and takes its rows until `rows_left` rows were read or the
// collector is full. Fails the search as the plain stage would.
orv::Result<void> substring_rows(Collector& collect, sql::Statement& st, std::int64_t& rows_left, std::size_t limit) {
  while (rows_left > 0 && collect.hits.size() < limit) {
    auto row = st.step();
    if (!row) return orv::fail(fmt::format("搜索行读取失败: {}", row.error()));
    if (!*row) break;
    --rows_left;
    if (auto taken = collect.take(st); !taken) return orv::fail(fmt::format("搜索行读取失败: {}", taken.error()));
  }
  return {};
}

orv::Result<std::vector<SearchHit>> run_search(EventStore& store, std::string_view query, std::uint64_t limit,
                                               bool shortcuts) {
  // A limit beyond the signed 64-bit range would read as negative, which SQLite takes as "no limit".
  const auto sql_limit = static_cast<std::int64_t>(
      std::min<std::uint64_t>(limit, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  // Hits beyond the limit are cut at the end: once it is reached, later stages change nothing.
  const std::size_t enough =
      shortcuts ? static_cast<std::size_t>(std::min<std::uint64_t>(limit, std::numeric_limits<std::size_t>::max()))
                : std::numeric_limits<std::size_t>::max();
  // On a reader of its own: a search at a million messages takes many milliseconds, and a running
  // turn's appends must not wait for it.
  return store.reading([&](sql::Database& db) -> orv::Result<std::vector<SearchHit>> {
    Collector collect{query, {}, {}};
    const std::string expr = match_expression(query);
    if (wants_trigram_stage(text::decode(query))) collect.index_stage(db, kTrigramStage, expr, sql_limit);
    if (!expr.empty() && collect.hits.size() < enough) collect.index_stage(db, kWordStage, expr, sql_limit);
    if (collect.hits.size() >= enough) {
      collect.hits.resize(std::min(collect.hits.size(), enough));
      return std::move(collect.hits);
    }

    const std::string pattern = like_pattern(query);
    auto prepare_failed = [](const std::string& e) { return orv::fail(fmt::format("搜索查询准备失败: {}", e)); };
    auto bind_failed = [](const std::string& e) { return orv::fail(fmt::format("搜索查询失败: {}", e)); };
    std::int64_t rows_left = sql_limit;  // the plain stage reads at most `limit` rows, hits or not

    std::optional<std::string> phrase = shortcuts ? trigram_phrase(db, query) : std::nullopt;
    std::optional<std::pair<std::int64_t, std::int64_t>> boundary;
    if (shortcuts) {
      auto b = db.cached(kSubstringBoundary);
      if (b && (*b)->bind(1, kNewestScanned - 1)) {
        auto row = (*b)->step();
        if (row && *row) {
          auto at = (*b)->column_int(0);
          auto rowid = (*b)->column_int(1);
          if (at && rowid) boundary = {*at, *rowid};
        }
      }
    }
    if (!boundary) {
      auto st = db.prepare(kSubstringStage);
      if (!st) return prepare_failed(st.error());
      if (auto r = st->bind(1, pattern); !r) return bind_failed(r.error());
      if (auto r = st->bind(2, sql_limit); !r) return bind_failed(r.error());
      if (auto r = substring_rows(collect, *st, rows_left, enough); !r) return orv::fail(r.error());
    } else {
      for (auto part : {kSubstringNewer, phrase ? kSubstringOlder : kSubstringOlderScan}) {
        if (rows_left <= 0 || collect.hits.size() >= enough) break;
        auto st = db.prepare(part);
        if (!st) return prepare_failed(st.error());
        for (auto r : {st->bind(1, pattern), st->bind(2, rows_left), st->bind(3, boundary->first),
                       st->bind(4, boundary->second)})
          if (!r) return bind_failed(r.error());
        if (part == kSubstringOlder)
          if (auto r = st->bind(5, *phrase); !r) return bind_failed(r.error());
        if (auto r = substring_rows(collect, *st, rows_left, enough); !r) return orv::fail(r.error());
      }
    }
    if (collect.hits.size() > limit) collect.hits.resize(static_cast<std::size_t>(limit));
    return std::move(collect.hits);
  });
}

}  // namespace

orv::Result<std::vector<SearchHit>> search_messages(EventStore& store, std::string_view query, std::uint64_t limit) {
  return run_search(store, query, limit, true);
}

orv::Result<std::vector<SearchHit>> search_messages_plain(EventStore& store, std::string_view query,
                                                          std::uint64_t limit) {
  return run_search(store, query, limit, false);
}

std::string make_snippet(std::string_view content_utf8, std::string_view query_utf8) {
  const std::u32string content = text::decode(content_utf8);
  const std::size_t n = content.size();
  const std::u32string lowered = text::to_lower(content);
  const std::u32string lowered_query = text::to_lower(text::decode(query_utf8));

  std::size_t start = 0;
  std::size_t end = std::min<std::size_t>(n, 60);
  if (!lowered_query.empty() && lowered_query.size() <= lowered.size()) {
    const auto i = lowered.find(lowered_query);
    if (i != std::u32string::npos) {
      std::size_t match_start = i;
      std::size_t match_end = i + lowered_query.size();
      if (lowered.size() != n) {
        // Lower-casing changed the length: map positions in the lowered text back to the
        // stored one, character by character.
        std::vector<std::size_t> original_at;
        original_at.reserve(lowered.size() + 1);
        for (std::size_t j = 0; j < n; ++j) {
          const auto len = text::to_lower(std::u32string_view(&content[j], 1)).size();
          for (std::size_t k = 0; k < len; ++k) original_at.push_back(j);
        }
        while (original_at.size() <= lowered.size()) original_at.push_back(n);
        match_start = original_at[std::min(match_start, original_at.size() - 1)];
        match_end = original_at[std::min(match_end, original_at.size() - 1)];
        if (match_end < match_start) match_end = match_start;
      }
      start = match_start >= 30 ? match_start - 30 : 0;
      end = std::min(n, match_end + 30);
      start = std::min(start, end);
    }
  }
  std::string out;
  if (start > 0) out += "\u2026";
  out += text::encode(std::u32string_view(content).substr(start, end - start));
  if (end < n) out += "\u2026";
  return out;
}

orv::Result<std::vector<ResumableSession>> list_resumable_sessions(EventStore& store) {
  return store.locked([&](sql::Database& db) -> orv::Result<std::vector<ResumableSession>> {
    auto st = db.prepare(
        "SELECT s.id, s.agent_id, s.work_dir, s.updated_at, (SELECT COUNT(*) FROM event WHERE session_id = s.id) as "
        "event_count FROM session s WHERE s.status = 'active' ORDER BY s.updated_at DESC LIMIT 20");
    if (!st) return orv::fail(fmt::format("查询可恢复会话失败: {}", st.error()));
    std::vector<ResumableSession> out;
    auto row_error = [](const std::string& e) { return orv::fail(fmt::format("会话行读取失败: {}", e)); };
    while (true) {
      auto row = st->step();
      if (!row) return row_error(row.error());
      if (!*row) break;
      auto id = st->column_text(0);
      if (!id) return row_error(id.error());
      auto updated = st->column_int(3);
      if (!updated) return row_error(updated.error());
      auto events = st->column_int(4);
      if (!events) return row_error(events.error());
      // A NULL agent_id (older databases) is listed as null rather than failing the whole list.
      out.push_back(ResumableSession{std::move(*id), st->column_optional_text(1), st->column_optional_text(2),
                                     *updated, *events});
    }
    return out;
  });
}

}  // namespace orv::records
