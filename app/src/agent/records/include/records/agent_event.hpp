#pragma once
// AgentEvent: the tagged record through which an agent run reports its progress to the page,
// its compact JSON text, the strict reader of that text, and emit_event.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "orv/result.hpp"

namespace orv::records {

// Token counts of one attempt, turn or sub-agent run.
struct TokenUsage {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t reasoning = 0;
  std::uint64_t total = 0;
  bool operator==(const TokenUsage&) const = default;
};

struct AgentEvent;

// Owns one nested event (the `event` of a SubAgentEvent); copies deeply.
class EventBox {
 public:
  EventBox();
  explicit EventBox(AgentEvent event);
  EventBox(const EventBox& other);
  EventBox(EventBox&& other) noexcept;
  EventBox& operator=(const EventBox& other);
  EventBox& operator=(EventBox&& other) noexcept;
  ~EventBox();

  AgentEvent& operator*() { return *event_; }
  const AgentEvent& operator*() const { return *event_; }
  AgentEvent* operator->() { return event_.get(); }
  const AgentEvent* operator->() const { return event_.get(); }
  bool operator==(const EventBox& other) const;

 private:
  std::unique_ptr<AgentEvent> event_;
};

// The 19 kinds. Fields are listed in the order they are written. `content` of ToolCall,
// ToolResult, Citations, PermissionAsk and BudgetProgress is a JSON text made by the sender.
namespace events {
struct TurnStarted {
  std::string session_id, turn_id, input;
  bool operator==(const TurnStarted&) const = default;
};
struct ModelRouted {
  std::string provider, model, reason;
  bool operator==(const ModelRouted&) const = default;
};
struct Reasoning {
  std::string content;
  bool operator==(const Reasoning&) const = default;
};
struct Text {
  std::string content;
  bool operator==(const Text&) const = default;
};
struct ToolCall {
  std::string content;
  bool operator==(const ToolCall&) const = default;
};
struct ToolResult {
  std::string content;
  bool operator==(const ToolResult&) const = default;
};
struct ToolOutputDelta {
  std::string call_id, text;
  bool operator==(const ToolOutputDelta&) const = default;
};
struct Citations {
  std::string content;
  bool operator==(const Citations&) const = default;
};
struct AnswerRevised {
  std::string content;
  bool operator==(const AnswerRevised&) const = default;
};
struct PermissionAsk {
  std::string content;
  bool operator==(const PermissionAsk&) const = default;
};
struct CapabilityEnabled {
  std::string capability, label;
  bool operator==(const CapabilityEnabled&) const = default;
};
struct CapabilityNeedsDownload {
  std::string capability, label;
  bool operator==(const CapabilityNeedsDownload&) const = default;
};
struct BudgetProgress {
  std::string content;
  bool operator==(const BudgetProgress&) const = default;
};
struct TurnComplete {
  double cost = 0.0;
  TokenUsage tokens;
  std::uint64_t duration_ms = 0;
  bool operator==(const TurnComplete&) const = default;
};
struct AttemptRollback {
  std::uint64_t text_chars = 0, reasoning_chars = 0;
  bool operator==(const AttemptRollback&) const = default;
};
struct Error {
  std::string message;
  bool recoverable = false;
  bool operator==(const Error&) const = default;
};
struct DelegationStarted {
  std::string ticket, slug, name, description;
  bool operator==(const DelegationStarted&) const = default;
};
struct DelegationFinished {
  std::string ticket, slug, name, status, summary;
  double cost = 0.0;
  std::uint64_t tokens = 0;
  std::uint64_t duration_ms = 0;
  bool operator==(const DelegationFinished&) const = default;
};
struct SubAgentEvent {
  std::string slug, name, ticket;
  EventBox event;
  bool operator==(const SubAgentEvent&) const = default;
};
}  // namespace events

struct AgentEvent {
  using Kind = std::variant<events::TurnStarted, events::ModelRouted, events::Reasoning, events::Text,
                            events::ToolCall, events::ToolResult, events::ToolOutputDelta, events::Citations,
                            events::AnswerRevised, events::PermissionAsk, events::CapabilityEnabled,
                            events::CapabilityNeedsDownload, events::BudgetProgress, events::TurnComplete,
                            events::AttemptRollback, events::Error, events::DelegationStarted,
                            events::DelegationFinished, events::SubAgentEvent>;
  Kind kind;

  AgentEvent() = default;
  template <class K>
    requires std::is_constructible_v<Kind, K&&> && (!std::is_same_v<std::remove_cvref_t<K>, AgentEvent>)
  AgentEvent(K&& k) : kind(std::forward<K>(k)) {}

  // The kind's name as written in "type" ("TurnStarted", ...).
  std::string_view kind_name() const;
  bool operator==(const AgentEvent&) const = default;
};

// The 19 kind names, in the order of AgentEvent::Kind.
inline constexpr std::string_view kAgentEventKindNames[] = {
    "TurnStarted",     "ModelRouted",       "Reasoning",         "Text",
    "ToolCall",        "ToolResult",        "ToolOutputDelta",   "Citations",
    "AnswerRevised",   "PermissionAsk",     "CapabilityEnabled", "CapabilityNeedsDownload",
    "BudgetProgress",  "TurnComplete",      "AttemptRollback",   "Error",
    "DelegationStarted", "DelegationFinished", "SubAgentEvent"};

// Appends the compact JSON text of the event to `out`.
orv::Result<void> serialize_agent_event(const AgentEvent& event, std::string& out);
// The compact JSON text of the event as a new string.
std::string agent_event_json(const AgentEvent& event);

// Reads one event from its JSON text (whitespace allowed around it). Failures carry the
// reader's message with the line and column where the problem was met.
orv::Result<AgentEvent> deserialize_agent_event(std::string_view text);

// Number of UTF-16 code units of a UTF-8 text (what AttemptRollback counts).
std::uint64_t utf16_length(std::string_view utf8);

// A run's event channel: the shell implements it over the page's channels. send() delivers
// one whole JSON text to the page, or fails when the page is gone.
class EventChannel {
 public:
  virtual ~EventChannel() = default;
  virtual orv::Result<void> send(std::string json_text) = 0;
};

// Serialises the event and sends it on the channel as one text. Callers ignore the result:
// a closed page never stops a run, the event is simply lost.
orv::Result<void> emit_event(EventChannel& channel, AgentEvent event);

}  // namespace orv::records
