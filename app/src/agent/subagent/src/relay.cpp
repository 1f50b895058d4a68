/*
 * Turns each JSON text from the child into an event and passes it to the parent's channel while
 * one is attached. A single mutex covers both the parent pointer and the recorded totals, and it
 * stays held during the emit, which is why cut_off has to wait for a delivery in progress.
 */
#include "relay.hpp"

#include "orv/text.hpp"

namespace orv::subagent::detail {

ChildRelay::ChildRelay(records::EventChannel& parent, std::string slug, std::string name, std::string ticket)
    : parent_(&parent), slug_(std::move(slug)), name_(std::move(name)), ticket_(std::move(ticket)) {}

orv::Result<void> ChildRelay::send(std::string json_text) {
  // Invalid UTF-8 is repaired before decoding, so the decoder is always given well-formed text.
  if (!orv::text::is_valid_utf8(json_text)) json_text = orv::text::to_valid_utf8(json_text);
  auto event = records::deserialize_agent_event(json_text);
  if (event) forward(std::move(*event));
  return {};
}

void ChildRelay::forward(records::AgentEvent event) {
  std::lock_guard hold(mutex_);
  // Recorded before the parent check, so the totals are still updated after cut_off.
  if (auto* done = std::get_if<records::events::TurnComplete>(&event.kind)) {
    cost_ = done->cost;
    tokens_ = done->tokens.total;
  }
  if (!parent_) return;
  if (std::holds_alternative<records::events::PermissionAsk>(event.kind)) {
    (void)records::emit_event(*parent_, std::move(event));
    return;
  }
  (void)records::emit_event(*parent_, records::events::SubAgentEvent{slug_, name_, ticket_, records::EventBox(std::move(event))});
}

void ChildRelay::cut_off() {
  std::lock_guard hold(mutex_);
  // The channel is only borrowed, so this must happen before the parent's channel is destroyed.
  parent_ = nullptr;
}

double ChildRelay::child_cost() const {
  std::lock_guard hold(mutex_);
  return cost_;
}

std::uint64_t ChildRelay::child_tokens() const {
  std::lock_guard hold(mutex_);
  return tokens_;
}

}  // namespace orv::subagent::detail
