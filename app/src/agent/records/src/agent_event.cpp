/*
 * Turns agent events into compact JSON text and sends that text down a channel. Each event becomes
 * an object with a type name and a data object; write_event writes the frame, and PayloadWriter,
 * picked by the variant's current kind, fills in the fields through a FieldWriter. An event that
 * wraps another one goes back through write_event, so nesting follows the data. EventBox makes
 * that wrapping possible by owning the inner event on the heap and copying it deeply.
 */
#include "records/agent_event.hpp"

#include "json_text.hpp"
#include "orv/json.hpp"

namespace orv::records {

// A new box already holds a default event, so it can be assigned through at once.
EventBox::EventBox() : event_(std::make_unique<AgentEvent>()) {}
EventBox::EventBox(AgentEvent event) : event_(std::make_unique<AgentEvent>(std::move(event))) {}
// Copies the whole inner event, including boxes nested in it. The source must hold an event: a box
// that was moved from is empty until it is assigned again.
EventBox::EventBox(const EventBox& other) : event_(std::make_unique<AgentEvent>(*other.event_)) {}
EventBox::EventBox(EventBox&& other) noexcept : event_(std::move(other.event_)) {}
EventBox& EventBox::operator=(const EventBox& other) {
  // The copy is complete before the old event is freed, so a failed allocation leaves this box
  // unchanged.
  if (this != &other) event_ = std::make_unique<AgentEvent>(*other.event_);
  return *this;
}
EventBox& EventBox::operator=(EventBox&& other) noexcept {
  event_ = std::move(other.event_);
  return *this;
}
EventBox::~EventBox() = default;
bool EventBox::operator==(const EventBox& other) const {
  // When either box is empty, the pointers are compared, so two empty boxes are equal and an empty
  // one never equals a full one.
  if (!event_ || !other.event_) return event_ == other.event_;
  return *event_ == *other.event_;
}

// The names are looked up by variant index, so their order must match the order of the variant's
// alternatives.
std::string_view AgentEvent::kind_name() const { return kAgentEventKindNames[kind.index()]; }

namespace {

using json_text::append_f64;
using orv::json::append_quoted_bytes;
using json_text::append_u64;

// Writes `,"key":` (or `"key":` for the first field).
class FieldWriter {
 public:
  explicit FieldWriter(std::string& out) : out_(out) {}
  // Returns the output string so that the caller appends the value right after the colon. Every
  // JSON object needs its own FieldWriter, as the comma state belongs to one object.
  std::string& key(std::string_view name) {
    if (!first_) out_.push_back(',');
    first_ = false;
    append_quoted_bytes(out_, name);
    out_.push_back(':');
    return out_;
  }
  void str(std::string_view name, std::string_view v) { append_quoted_bytes(key(name), v); }
  void u64(std::string_view name, std::uint64_t v) { append_u64(key(name), v); }
  void f64(std::string_view name, double v) { append_f64(key(name), v); }
  void boolean(std::string_view name, bool v) { key(name) += v ? "true" : "false"; }

 private:
  std::string& out_;
  bool first_ = true;
};

void write_usage(std::string& out, const TokenUsage& u) {
  out.push_back('{');
  FieldWriter w(out);
  w.u64("input", u.input);
  w.u64("output", u.output);
  w.u64("reasoning", u.reasoning);
  w.u64("total", u.total);
  out.push_back('}');
}

void write_event(std::string& out, const AgentEvent& event);

// Writes only the members of data; write_event adds the braces. std::visit needs a call operator
// for each kind, so a new kind without one does not compile. Field names must agree with those in
// the reader, which rejects a missing field.
struct PayloadWriter {
  std::string& out;
  FieldWriter w{out};

  void operator()(const events::TurnStarted& e) {
    w.str("session_id", e.session_id);
    w.str("turn_id", e.turn_id);
    w.str("input", e.input);
  }
  void operator()(const events::ModelRouted& e) {
    w.str("provider", e.provider);
    w.str("model", e.model);
    w.str("reason", e.reason);
  }
  void operator()(const events::Reasoning& e) { w.str("content", e.content); }
  void operator()(const events::Text& e) { w.str("content", e.content); }
  void operator()(const events::ToolCall& e) { w.str("content", e.content); }
  void operator()(const events::ToolResult& e) { w.str("content", e.content); }
  void operator()(const events::ToolOutputDelta& e) {
    w.str("call_id", e.call_id);
    w.str("text", e.text);
  }
  void operator()(const events::Citations& e) { w.str("content", e.content); }
  void operator()(const events::AnswerRevised& e) { w.str("content", e.content); }
  void operator()(const events::PermissionAsk& e) { w.str("content", e.content); }
  void operator()(const events::CapabilityEnabled& e) {
    w.str("capability", e.capability);
    w.str("label", e.label);
  }
  void operator()(const events::CapabilityNeedsDownload& e) {
    w.str("capability", e.capability);
    w.str("label", e.label);
  }
  void operator()(const events::BudgetProgress& e) { w.str("content", e.content); }
  void operator()(const events::TurnComplete& e) {
    w.f64("cost", e.cost);
    // The key goes out through the outer writer, then write_usage starts a separate one, so its
    // first field gets no comma.
    write_usage(w.key("tokens"), e.tokens);
    w.u64("duration_ms", e.duration_ms);
  }
  void operator()(const events::AttemptRollback& e) {
    w.u64("text_chars", e.text_chars);
    w.u64("reasoning_chars", e.reasoning_chars);
  }
  void operator()(const events::Error& e) {
    w.str("message", e.message);
    w.boolean("recoverable", e.recoverable);
  }
  void operator()(const events::DelegationStarted& e) {
    w.str("ticket", e.ticket);
    w.str("slug", e.slug);
    w.str("name", e.name);
    w.str("description", e.description);
  }
  void operator()(const events::DelegationFinished& e) {
    w.str("ticket", e.ticket);
    w.str("slug", e.slug);
    w.str("name", e.name);
    w.str("status", e.status);
    w.str("summary", e.summary);
    w.f64("cost", e.cost);
    w.u64("tokens", e.tokens);
    w.u64("duration_ms", e.duration_ms);
  }
  void operator()(const events::SubAgentEvent& e) {
    w.str("slug", e.slug);
    w.str("name", e.name);
    w.str("ticket", e.ticket);
    write_event(w.key("event"), *e.event);
  }
};

void write_event(std::string& out, const AgentEvent& event) {
  out += "{\"type\":";
  append_quoted_bytes(out, event.kind_name());
  out += ",\"data\":{";
  std::visit(PayloadWriter{out}, event.kind);
  out += "}}";
}

}  // namespace

// Appends to the text already in out without clearing it.
orv::Result<void> serialize_agent_event(const AgentEvent& event, std::string& out) {
  write_event(out, event);
  return {};
}

std::string agent_event_json(const AgentEvent& event) {
  std::string out;
  out.reserve(128);
  write_event(out, event);
  return out;
}

// Counts lead bytes only and expects valid UTF-8. One ASCII letter, one three-byte character and
// one four-byte character give 1 + 1 + 2 = 4 units.
std::uint64_t utf16_length(std::string_view utf8) {
  std::uint64_t units = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    units += (c >= 0xF0) ? 2 : 1;      // a four-byte sequence lies outside the BMP
  }
  return units;
}

// The text must be written before the event is moved away. The event's memory is then freed before
// send runs, and a failed write returns without sending anything.
orv::Result<void> emit_event(EventChannel& channel, AgentEvent event) {
  std::string text;
  text.reserve(128);
  auto written = serialize_agent_event(event, text);
  {
    AgentEvent released = std::move(event);  // the event is released whatever the outcome
  }
  if (!written) return orv::fail(written.error());
  return channel.send(std::move(text));
}

}  // namespace orv::records
