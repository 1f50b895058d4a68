#pragma once
// The event channel of a sub-agent's turn: every event the child sends is read back and goes on
// to the parent's channel wrapped as SubAgentEvent, in order, on the child's own thread. A
// PermissionAsk goes unwrapped (the page answers only unwrapped questions). The child's
// TurnComplete leaves its cost and token total here for DelegationFinished.

#include <cstdint>
#include <mutex>
#include <string>

#include "records/agent_event.hpp"

namespace orv::subagent::detail {

class ChildRelay final : public records::EventChannel {
 public:
  ChildRelay(records::EventChannel& parent, std::string slug, std::string name, std::string ticket);

  // decode_child_event: a payload that is no event is dropped; delivery never fails.
  orv::Result<void> send(std::string json_text) override;
  // forward_subagent_event.
  void forward(records::AgentEvent event);

  // After this returns nothing more reaches the parent's channel (a send under way has finished).
  void cut_off();

  double child_cost() const;
  std::uint64_t child_tokens() const;

 private:
  mutable std::mutex mutex_;
  records::EventChannel* parent_;
  std::string slug_, name_, ticket_;
  double cost_ = 0.0;
  std::uint64_t tokens_ = 0;
};

}  // namespace orv::subagent::detail
