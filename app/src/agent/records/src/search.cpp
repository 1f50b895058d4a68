#include "records/search.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "fmt/format.h"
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
constexpr std::string_view kSubstringStage =
    "SELECT m.id, m.session_id, m.role, m.content, s.agent_id FROM message m LEFT JOIN session s ON s.id = "
    "m.session_id WHERE m.content LIKE ?1 ESCAPE '\\' AND m.role IN ('user', 'assistant') ORDER BY m.created_at DESC "
    "LIMIT ?2";

}  // namespace

orv::Result<std::vector<SearchHit>> search_messages(EventStore& store, std::string_view query, std::uint64_t limit) {
  // A limit beyond the signed 64-bit range would read as negative, which SQLite takes as "no limit".
  const auto sql_limit = static_cast<std::int64_t>(
      std::min<std::uint64_t>(limit, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  return store.locked([&](sql::Database& db) -> orv::Result<std::vector<SearchHit>> {
    Collector collect{query, {}, {}};
    const std::string expr = match_expression(query);
    if (wants_trigram_stage(text::decode(query))) collect.index_stage(db, kTrigramStage, expr, sql_limit);
    if (!expr.empty()) collect.index_stage(db, kWordStage, expr, sql_limit);

    auto st = db.prepare(kSubstringStage);
    if (!st) return orv::fail(fmt::format("搜索查询准备失败: {}", st.error()));
    if (auto r = st->bind(1, like_pattern(query)); !r) return orv::fail(fmt::format("搜索查询失败: {}", r.error()));
    if (auto r = st->bind(2, sql_limit); !r) return orv::fail(fmt::format("搜索查询失败: {}", r.error()));
    while (true) {
      auto row = st->step();
      if (!row) return orv::fail(fmt::format("搜索行读取失败: {}", row.error()));
      if (!*row) break;
      if (auto taken = collect.take(*st); !taken) return orv::fail(fmt::format("搜索行读取失败: {}", taken.error()));
    }
    if (collect.hits.size() > limit) collect.hits.resize(static_cast<std::size_t>(limit));
    return std::move(collect.hits);
  });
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
