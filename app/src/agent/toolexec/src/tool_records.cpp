/*
 * Records the life of a tool call in three places: the live event channel, the store's event log
 * and the tool_usage table. start_tool_usage opens the records and finish_tool_usage closes them,
 * first through finish_tool_result, then with a recovery anchor and an update of the usage row.
 * Start and finish find the same row through a key made from the turn id and the call id.
 * Successful calls may also send citations drawn from their output or arguments. The writes are
 * best effort: their errors are dropped and do not reach the caller.
 */
#include "toolexec/tool_records.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <array>

#include "orv/json.hpp"
#include "orv/log.hpp"
#include "orv/text.hpp"
#include "orv/uuid.hpp"
#include "turn/offload.hpp"
#include "turn/text.hpp"

namespace orv::toolexec {
namespace {

constexpr std::string_view kStoreTarget = "app_lib::agent::event_store";
// Applies to the output held in the result event and log row only; the usage row counts the full
// size, and citations are read from the uncut text.
constexpr std::size_t kResultCutBytes = 2000;
constexpr std::size_t kSnippetChars = 80;

// With a gate, the gate decides whether fn runs; without one it runs at once. Each write is gated
// separately, so when a turn ends midway the earlier writes can stand without the later ones.
template <class F>
void gated(const RecordTarget& to, F&& fn) {
  if (to.gate) {
    to.gate->run_if_live(std::forward<F>(fn));
  } else {
    fn();
  }
}

std::string first_chars(std::string_view s, std::size_t n) { return orv::text::to_valid_utf8(turn::first_chars(s, n)); }

// Gives an empty string when obj is no object or the member is absent or not a string: {"page":3}
// gives "" for page, not "3".
std::string text_member(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::optional<nlohmann::json> parse_json(std::string_view text) {
  auto v = orv::json::parse(text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// Builds one citation by hand with its keys in ascending order. Missing members become empty
// strings and a missing or non-numeric score becomes 0, so even an entry that is no object yields
// a complete item.
std::string knowledge_item(const nlohmann::json& r) {
  double score = 0;
  if (r.is_object()) {
    auto it = r.find("score");
    if (it != r.end() && it->is_number()) score = it->get<double>();
  }
  std::string out = "{\"file_type\":" + orv::json::quote(text_member(r, "file_type"));
  out += ",\"heading\":" + orv::json::quote(text_member(r, "heading"));
  out += ",\"page\":" + orv::json::quote(text_member(r, "page"));
  out += ",\"score\":" + orv::json::format_number(score);
  out += ",\"snippet\":" + orv::json::quote(first_chars(text_member(r, "text"), kSnippetChars));
  out += ",\"source\":" + orv::json::quote(text_member(r, "source"));
  out += "}";
  return out;
}

// Needs a title or url key, but tests only that it is present: {"url":"u"} gives page "u" with
// empty snippet and source. The title serves as both of those.
std::optional<std::string> make_citation(const nlohmann::json& e) {
  if (!e.is_object() || (!e.contains("title") && !e.contains("url"))) return std::nullopt;
  const std::string title = text_member(e, "title");
  return "{\"file_type\":\"web\",\"page\":" + orv::json::quote(text_member(e, "url")) +
         ",\"snippet\":" + orv::json::quote(title) + ",\"source\":" + orv::json::quote(title) + "}";
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

}  // namespace

void start_tool_usage(const llm::ToolCallRequest& call, const RecordTarget& to) {
  std::optional<std::string> agent;
  // Only a delegation call names an agent. Unreadable arguments, an empty slug or no role_title
  // callback leave agentName null, and the call is still recorded.
  if (call.name == "task" && to.role_title) {
    if (auto args = parse_json(call.arguments); args && args->is_object()) {
      const std::string slug = text_member(*args, "subagent_type");
      if (!slug.empty()) agent = to.role_title(slug);
    }
  }
  nlohmann::json content = {{"agentName", agent ? nlohmann::json(*agent) : nlohmann::json(nullptr)},
                            {"args", {{"input", call.arguments}}},
                            {"callID", call.id},
                            {"name", call.name},
                            {"tool", call.name},
                            {"type", "tool_call"}};
  const std::string text = orv::json::to_text(content);
  const std::string row =
      orv::json::to_text(nlohmann::json{{"arguments", call.arguments}, {"callID", call.id}, {"name", call.name}});
  const std::string key = turn::tool_call_key(to.turn_id, call.id);
  // The event goes out before the log row and the usage row are written, and it carries more
  // members than the log row.
  gated(to, [&] { (void)records::emit_event(to.events, records::AgentEvent(records::events::ToolCall{text})); });
  gated(to, [&] { (void)to.store.append_event(to.session_id, to.turn_id, "tool_call", row); });
  gated(to, [&] {
    (void)to.store.locked([&](records::sql::Database& db) -> orv::Result<void> {
      // If the id is already there, REPLACE drops the old row and inserts a new one, so the
      // columns not listed here fall back to their defaults and the call counts as running again.
      auto st = db.prepare(
          "INSERT OR REPLACE INTO tool_usage (id, turn_id, session_id, tool_name, status, started_at) VALUES (?1, ?2, "
          "?3, ?4, 'running', ?5)");
      if (!st) return orv::fail(st.error());
      (void)st->bind(1, key);
      (void)st->bind(2, to.turn_id);
      (void)st->bind(3, to.session_id);
      (void)st->bind(4, call.name);
      (void)st->bind(5, to.store.now_ms());
      return st->run();
    });
  });
}

// Judges by marks in the text, not by the CallOutcome. The timeout marks are tested first, so "失败:
// timed out" gives timeout although it also holds an error mark.
std::string_view tool_status(std::string_view output) {
  if (contains(output, "超时") || contains(output, "timed out")) return "timeout";
  if (contains(output, "失败") || contains(output, "error") || contains(output, "已阻止")) return "error";
  return "completed";
}

// Stores the session's highest event seq beside the call. The seq is read and the anchor inserted
// within one locked call, so the two belong together. Either a failed prepare or a failed insert
// is returned with its cause.
orv::Result<std::string> create_recovery_anchor(records::EventStore& store, std::string_view session_id,
                                                std::string_view turn_id, std::string_view tool_call_id,
                                                std::string_view tool_name) {
  const std::string anchor = orv::new_uuid_v4();
  const std::int64_t now = store.now_ms();
  return store.locked([&](records::sql::Database& db) -> orv::Result<std::string> {
    // A session whose last event has seq 41 gives 41; one without events gives 0 through COALESCE,
    // and a failed query gives 0 through value_or.
    std::int64_t seq =
        records::sql::query_int(db, "SELECT COALESCE(MAX(seq), 0) FROM event WHERE session_id = ?1", session_id)
            .value_or(0);
    auto st = db.prepare(
        "INSERT INTO recovery_anchor (anchor_id, session_id, turn_id, tool_call_id, tool_name, committed_seq, "
        "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    if (!st) return orv::fail(fmt::format("创建锚点失败: {}", st.error()));
    (void)st->bind(1, anchor);
    (void)st->bind(2, session_id);
    (void)st->bind(3, turn_id);
    (void)st->bind(4, tool_call_id);
    (void)st->bind(5, tool_name);
    (void)st->bind(6, seq);
    (void)st->bind(7, now);
    if (auto r = st->run(); !r) return orv::fail(fmt::format("创建锚点失败: {}", r.error()));
    log::info(kStoreTarget, "[event_store] 恢复锚点已创建: session={} tool={} seq={}", session_id, tool_name, seq);
    return anchor;
  });
}

// The order matters: the result is appended to the log before the anchor reads the highest seq.
// The outcome only decides about citations; the status column comes from tool_status.
void finish_tool_usage(std::string_view output, CallOutcome outcome, const llm::ToolCallRequest& call,
                       const RecordTarget& to) {
  finish_tool_result(output, outcome, call.name, call.id, call.arguments, to);
  gated(to, [&] { (void)create_recovery_anchor(to.store, to.session_id, to.turn_id, call.id, call.name); });
  const std::string_view status = tool_status(output);
  const std::string key = turn::tool_call_key(to.turn_id, call.id);
  gated(to, [&] {
    (void)to.store.locked([&](records::sql::Database& db) -> orv::Result<void> {
      // Zero stands for no start time, from a missing row or a failed query. The duration is then
      // 0 instead of the whole clock value; a start at 1000 and an end at 1250 give 250.
      std::int64_t started = records::sql::query_int(db, "SELECT started_at FROM tool_usage WHERE id=?1", key).value_or(0);
      const std::int64_t now = to.store.now_ms();
      const std::int64_t duration = started > 0 ? now - started : 0;
      // Without a row from start_tool_usage this update matches nothing and adds none.
      auto st = db.prepare(
          "UPDATE tool_usage SET status=?1, output_bytes=?2, error_type=?3, duration_ms=?4, completed_at=?5 WHERE id=?6");
      if (!st) return orv::fail(st.error());
      (void)st->bind(1, status);
      (void)st->bind(2, static_cast<std::int64_t>(output.size()));
      // error_type repeats the status for timeout and error, and is NULL for a completed call.
      if (status == "completed") {
        (void)st->bind_null(3);
      } else {
        (void)st->bind(3, status);
      }
      (void)st->bind(4, duration);
      (void)st->bind(5, to.store.now_ms());
      (void)st->bind(6, key);
      return st->run();
    });
  });
}

// Picks the source of the citations by the lowercased tool name. Tools outside the three families,
// unparsable input and empty lists give no value, so the caller sends no event.
std::optional<std::string> citations_content(std::string_view output, std::string_view tool_name,
                                             std::string_view call_id, std::string_view arguments) {
  const std::string name = orv::text::to_lower_unicode(tool_name);
  std::vector<std::string> items;
  if (contains(name, "query_knowledge_base") || name.starts_with("calvane-rag")) {
    auto v = parse_json(output);
    if (!v || !v->is_object()) return std::nullopt;
    auto it = v->find("results");
    if (it == v->end() || !it->is_array() || it->empty()) return std::nullopt;
    for (std::size_t k = 0; k < it->size() && k < 5; ++k) items.push_back(knowledge_item((*it)[k]));
  } else if (name == "webfetch") {
    // The address is known only from the call's arguments; the output, which need not be JSON,
    // supplies just the snippet.
    auto a = parse_json(arguments);
    if (!a) return std::nullopt;
    const std::string url = text_member(*a, "url");
    if (url.empty()) return std::nullopt;
    items.push_back("{\"file_type\":\"web\",\"snippet\":" + orv::json::quote(first_chars(output, kSnippetChars)) +
                    ",\"source\":" + orv::json::quote(url) + "}");
  } else if (contains(name, "hot_get") || contains(name, "_hot_") || contains(name, "hot-")) {
    auto v = parse_json(output);
    if (!v || !v->is_object()) return std::nullopt;
    const nlohmann::json* list = nullptr;
    // An items array wins even when it is empty; results is then not looked at and no citations
    // come out.
    if (auto it = v->find("items"); it != v->end() && it->is_array()) {
      list = &*it;
    } else if (auto r = v->find("results"); r != v->end() && r->is_array()) {
      list = &*r;
    }
    if (!list) return std::nullopt;
    // The limit counts entries read, not citations made: if one of the first five has neither
    // title nor url, four come out and the sixth is not tried.
    for (std::size_t k = 0; k < list->size() && k < 5; ++k) {
      if (auto c = make_citation((*list)[k])) items.push_back(std::move(*c));
    }
  }
  if (items.empty()) return std::nullopt;
  std::string out = "{\"callID\":" + orv::json::quote(call_id) + ",\"citations\":[";
  for (std::size_t k = 0; k < items.size(); ++k) out += (k ? "," : "") + items[k];
  out += "]}";
  return out;
}

// Also called directly for cancelled and enable_capability calls, which therefore get no anchor
// and no usage update from here.
void finish_tool_result(std::string_view output, CallOutcome outcome, std::string_view tool_name,
                        std::string_view call_id, std::string_view arguments, const RecordTarget& to) {
  // The cut falls between characters: output made only of three-byte characters keeps 666 of them,
  // 1998 bytes, as the next would cross the limit.
  const std::string cut = orv::text::to_valid_utf8(orv::text::cut_at_char_boundary(output, kResultCutBytes));
  const std::string content = orv::json::to_text(nlohmann::json{{"callID", call_id},
                                                                {"name", tool_name},
                                                                {"output", cut},
                                                                {"status", "completed"},
                                                                {"tool", tool_name},
                                                                {"type", "tool_result"}});
  const std::string row = orv::json::to_text(nlohmann::json{{"callID", call_id}, {"name", tool_name}, {"output", cut}});
  gated(to, [&] { (void)records::emit_event(to.events, records::AgentEvent(records::events::ToolResult{content})); });
  gated(to, [&] { (void)to.store.append_event(to.session_id, to.turn_id, "tool_result", row); });
  // Keeps a failure text from being quoted as a source. The full output is passed on below because
  // JSON cut short would no longer parse.
  if (outcome != CallOutcome::succeeded) return;
  if (auto c = citations_content(output, tool_name, call_id, arguments)) {
    gated(to, [&] { (void)records::emit_event(to.events, records::AgentEvent(records::events::Citations{*c})); });
  }
}

// Only the returned copy can change: the batch records the output before calling this. Texts from
// other tools pass through as they are.
std::string annotate_empty_search(std::string_view output, std::string_view tool_name) {
  const std::string name = orv::text::to_lower_unicode(tool_name);
  const bool search = name == "webfetch" || contains(name, "hot_get") || contains(name, "_hot_") ||
                      contains(name, "hot-") || contains(name, "query_knowledge_base");
  if (!search) return std::string(output);
  // The output is searched as plain text, not parsed, so the JSON marks are listed with and
  // without the space after the colon. One match is enough, as is an output of nothing but white
  // space.
  static constexpr std::array<std::string_view, 9> kEmpty = {
      "\"found\":false", "\"found\": false", "未找到", "无结果", "没有找到", "0 条", "no results", "\"items\":[]",
      "\"items\": []"};
  bool empty = orv::text::trim_unicode_space(output).empty();
  for (std::string_view m : kEmpty) empty = empty || contains(output, m);
  if (!empty) return std::string(output);
  return std::string(output) +
         "\n\n[系统提示] 本次检索无结果。建议更换关键词重试：拆短词组、换同义词、改用英文，或换用其他数据源工具；若多次无果，如实告知用户查不到而非编造。";
}

}  // namespace orv::toolexec
