// agent_deep_verify (a second model reviews the session's latest answer) and message feedback.

#include <chrono>

#include <fmt/format.h>

#include "commands/session_commands.hpp"
#include "llm/chat_message.hpp"
#include "llm/complete_chat.hpp"
#include "llm/user_token.hpp"
#include "orv/text.hpp"
#include "records/sqlite.hpp"

namespace orv::commands {

// Two kinds of session command work here over the event store: one has a second model judge a
// session's last answer, the others save and read back the user's rating of a message. The verify
// command returns a stored report if it finds one; otherwise it cuts the last question and answer
// out of the history, sends them under this prompt, and parses and stores the JSON reply. Database
// work runs inside the store's locked callbacks, but the model call runs between them, so a slow
// reply does not hold the store. Reports and feedback are both looked up by message id.
const std::string_view kReviewerPrompt =
    "You are a rigorous verification reviewer. Independently verify the assistant's last answer against the "
    "user's question and available context.\n"
    "Check four dimensions: 1) facts (claims match known context / are plausible), 2) numbers (arithmetic, "
    "percentages, prices), 3) advice (sound, not dangerous), 4) citations/references (if any, do they support the "
    "claim).\n"
    "Reply with STRICT JSON only, no markdown fences, in this exact shape:\n"
    "{\"verdict\":\"passed\"|\"flagged\"|\"needs_check\",\"summary\":\"one-sentence overall assessment\",\"points\":"
    "[{\"level\":\"error\"|\"warn\"|\"info\",\"text\":\"specific finding\"}]}\n"
    "verdict: passed=no material errors; flagged=found concrete errors; needs_check=something suspicious needs the "
    "user to double-check. Use the same language as the answer being verified.";

namespace {

// Absent and whitespace-only content count alike, so a false result also means the optional can be
// dereferenced, which the message loop below relies on.
bool blank(const std::optional<std::string>& text) {
  return !text || orv::text::trim_unicode_space(*text).empty();
}

// A failed query, a missing row and unparsable JSON all come back as nullopt, so the caller treats
// each as a cache miss and asks the model again.
std::optional<Json> cached_report(records::EventStore& store, const std::string& message_id) {
  std::optional<std::string> text;
  (void)store.locked([&](records::sql::Database& db) -> orv::Result<void> {
    auto st = db.prepare("SELECT report_json FROM verify_report WHERE message_id = ?1");
    if (!st || !st->bind(1, message_id)) return {};
    auto row = st->step();
    if (row && *row) {
      if (auto t = st->column_text(0)) text = *t;
    }
    return {};
  });
  if (!text) return std::nullopt;
  try {
    return Json::parse(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The object between the reply's first "{" and last "}", when that span is one JSON value.
std::optional<Json> extract_report(std::string_view reply) {
  const std::string_view trimmed = orv::text::trim_unicode_space(reply);
  // Taking the outermost braces drops code fences or prose around the object. A reply holding two
  // objects, such as {"a":1} and {"b":2}, gives a span covering both, which fails to parse and
  // yields nullopt.
  const auto open = trimmed.find('{');
  const auto close = trimmed.rfind('}');
  // With the braces reversed, as in "} {", close is 0 and open is 2, and the unsigned length below
  // would wrap around.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  try {
    auto value = Json::parse(trimmed.substr(open, close - open + 1));
    if (!value.is_object()) return std::nullopt;
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::int64_t unix_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // A clock set before 1970 gives 0 instead of a negative time.
  return ms < 0 ? 0 : ms;
}

}  // namespace

// message_id is the key of the stored report; the answer under review is picked from the session's
// history, not by that id.
orv::Result<Json> agent_deep_verify(agent::AgentState& state, const SessionServices& services,
                                    const std::string& session_id, const std::string& message_id) {
  auto& store = *state.event_store;
  if (auto cached = cached_report(store, message_id)) return *cached;

  auto history = store.load_session_history(session_id, false);
  if (!history) return orv::fail(history.error());
  const auto& msgs = *history;
  std::optional<std::size_t> answer;
  // The decrement inside the condition lets an unsigned index run from size-1 down to 0, and an
  // empty history skips the loop. Assistant messages without text are passed over.
  for (std::size_t i = msgs.size(); i-- > 0;) {
    if (msgs[i].role == "assistant" && !blank(msgs[i].content)) {
      answer = i;
      break;
    }
  }
  if (!answer) return orv::fail(std::string("没有可验证的回答"));
  std::size_t start = 0;
  // Walks back from the answer to the nearest user message. For the roles user, assistant, user,
  // blank assistant, tool, assistant, the answer is 5 and start becomes 2, so messages 2 and 5 are
  // sent. If no user message precedes the answer, start stays 0 and the slice begins with the
  // history.
  for (std::size_t i = *answer + 1; i-- > 0;) {
    if (msgs[i].role == "user") {
      start = i;
      break;
    }
  }

  llm::ChatRequest request;
  request.model = std::string(kVerifyModel);
  request.reasoning_effort = "high";
  request.temperature = 0.2;
  request.messages.push_back(llm::ChatMessage::system(std::string(kReviewerPrompt)));
  for (std::size_t i = start; i <= *answer; ++i) {
    const auto& m = msgs[i];
    // Tool output is left out, so the reviewer sees only the text of the exchange. Any remaining
    // role other than assistant is sent as a user message.
    if (m.role == "tool" || blank(m.content)) continue;
    request.messages.push_back(m.role == "assistant" ? llm::ChatMessage::assistant(*m.content)
                                                     : llm::ChatMessage::user(*m.content));
  }

  llm::CompleteLimits limits;
  limits.header_timeout = services.verify_head_timeout;
  auto reply = llm::complete_chat(request, llm::current_user_token(), services.vendor_origin, limits);
  if (!reply) return orv::fail(reply.error());

  auto report = extract_report(*reply);
  // Returning before the insert keeps an unreadable reply out of the table, so the next attempt
  // asks the model again.
  if (!report) return orv::fail(std::string("验证模型输出无法解析，请重试"));
  (*report)["model"] = std::string(kVerifyModel);
  // The default error handler throws on invalid UTF-8; replace substitutes the bad bytes, so
  // serialising cannot fail on them.
  const std::string text = report->dump(-1, ' ', false, Json::error_handler_t::replace);

  auto stored = store.locked([&](records::sql::Database& db) -> orv::Result<void> {
    auto st = db.prepare(
        "INSERT OR REPLACE INTO verify_report (message_id, session_id, report_json, model, created_at) VALUES (?1, "
        "?2, ?3, ?4, ?5)");
    if (!st) return orv::fail("保存验证报告失败: " + st.error());
    // All five binds run while the list is built; the loop then reports the first that failed.
    for (auto b : {st->bind(1, message_id), st->bind(2, session_id), st->bind(3, text),
                   st->bind(4, std::string(kVerifyModel)), st->bind(5, unix_ms())}) {
      if (!b) return orv::fail("保存验证报告失败: " + b.error());
    }
    if (auto r = st->run(); !r) return orv::fail("保存验证报告失败: " + r.error());
    return {};
  });
  // A fresh report is returned only once its row has been written; a failed write becomes the
  // command's error.
  if (!stored) return orv::fail(stored.error());
  return *report;
}

// ---- feedback -----------------------------------------------------------------------------

orv::Result<std::string> agent_submit_feedback(agent::AgentState& state, const std::string& message_id,
                                               const std::string& session_id, const std::string& rating,
                                               const std::optional<std::string>& reasons,
                                               const std::optional<std::string>& detail) {
  // The write and the id lookup share one lock, so the id read back belongs to the row just
  // written.
  return state.event_store->locked([&](records::sql::Database& db) -> orv::Result<std::string> {
    using namespace std::chrono;
    const auto since = [](system_clock::time_point t) { return t.time_since_epoch(); };
    const auto first = since(system_clock::now());
    const auto second = since(system_clock::now());
    const auto third = since(system_clock::now());
    const std::int64_t ms = first.count() < 0 ? 0 : duration_cast<milliseconds>(first).count();
    // The remainder keeps just the part below one second. At 1700000000.123456789 s, if the clock
    // reads agree, ms is 1700000000123, nanos is 123456789, and the id is
    // fb_1700000000123_75bcd15.
    const std::int64_t nanos = second.count() < 0 ? 0 : (duration_cast<nanoseconds>(second) % seconds(1)).count();
    const std::int64_t created = third.count() < 0 ? 0 : duration_cast<milliseconds>(third).count();
    const std::string id = fmt::format("fb_{}_{:x}", ms, nanos);

    // A second rating for the same message updates its row but keeps the first id, session_id and
    // turn_id. The status moves only from none to pending, on a down rating: up then down gives
    // pending, and a later up leaves it pending. Any status other than none survives the update.
    auto st = db.prepare(
        "INSERT INTO feedback (id, message_id, session_id, turn_id, rating, reason_categories, user_detail, "
        "attribution_status, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, CASE WHEN ?5 = 'down' THEN 'pending' "
        "ELSE 'none' END, ?8) ON CONFLICT(message_id) DO UPDATE SET rating = excluded.rating, reason_categories = "
        "excluded.reason_categories, user_detail = excluded.user_detail, attribution_status = CASE WHEN "
        "excluded.rating = 'down' AND feedback.attribution_status IN ('none') THEN 'pending' ELSE "
        "feedback.attribution_status END, created_at = excluded.created_at");
    if (!st) return orv::fail("写反馈失败: " + st.error());
    for (auto b : {st->bind(1, id), st->bind(2, message_id), st->bind(3, session_id), st->bind_null(4),
                   st->bind(5, rating), st->bind(6, reasons), st->bind(7, detail), st->bind(8, created)}) {
      if (!b) return orv::fail("写反馈失败: " + b.error());
    }
    if (auto r = st->run(); !r) return orv::fail("写反馈失败: " + r.error());

    // After a conflict the row still has its earlier id, not the one generated above, so the id is
    // read back. If the lookup fails, the generated id is returned, because the write itself has
    // succeeded.
    auto look = db.prepare("SELECT id FROM feedback WHERE message_id = ?1");
    if (!look || !look->bind(1, message_id)) return id;
    auto row = look->step();
    if (!row || !*row) return id;
    auto existing = look->column_text(0);
    return existing ? *existing : id;
  });
}

orv::Result<Json> agent_get_feedback(agent::AgentState& state, const std::string& message_id) {
  // Only a failed prepare is an error; a failed bind or step, a missing row or an unreadable
  // column gives JSON null.
  return state.event_store->locked([&](records::sql::Database& db) -> orv::Result<Json> {
    auto st = db.prepare(
        "SELECT id, message_id, session_id, turn_id, rating, reason_categories, user_detail, attribution_status, "
        "attribution_json, analyzed_at, created_at FROM feedback WHERE message_id = ?1");
    if (!st) return orv::fail("查反馈准备失败: " + st.error());
    if (!st->bind(1, message_id)) return Json(nullptr);
    auto row = st->step();
    if (!row || !*row) return Json(nullptr);
    auto text = [&](int col) -> std::optional<Json> {
      auto v = st->column_text(col);
      return v ? std::optional<Json>(*v) : std::nullopt;
    };
    // Two kinds of nothing are kept apart: SQL NULL becomes a JSON null value, while nullopt means
    // the column could not be read.
    auto opt_text = [&](int col) -> std::optional<Json> {
      if (st->column_is_null(col)) return Json(nullptr);
      return text(col);
    };
    auto opt_int = [&](int col) -> std::optional<Json> {
      if (st->column_is_null(col)) return Json(nullptr);
      auto v = st->column_int(col);
      return v ? std::optional<Json>(*v) : std::nullopt;
    };
    // The positions must match both the SELECT list and kKeys. A NULL attribution_status is given
    // as an empty string, but a NULL created_at counts as unreadable.
    std::optional<Json> cols[11] = {text(0),     text(1),     text(2),  opt_text(3),
                                    text(4),     opt_text(5), opt_text(6),
                                    st->column_is_null(7) ? std::optional<Json>(Json("")) : text(7),
                                    opt_text(8), opt_int(9),
                                    st->column_is_null(10) ? std::nullopt : opt_int(10)};
    static constexpr const char* kKeys[11] = {"id",          "message_id", "session_id",       "turn_id",
                                              "rating",      "reason_categories", "user_detail",
                                              "attribution_status", "attribution_json", "analyzed_at",
                                              "created_at"};
    Json out = Json::object();
    for (int i = 0; i < 11; ++i) {
      // One unreadable column discards the whole record, so callers never get a partial object.
      if (!cols[i]) return Json(nullptr);
      out[kKeys[i]] = std::move(*cols[i]);
    }
    return out;
  });
}

}  // namespace orv::commands
