#pragma once
// A one-shot channel that carries one text: the answer to a permission question. The asking side
// keeps the receiver; the sender travels in the pending-question map.

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orv::agent {

namespace detail {
struct ReplySlot;
}

class ReplySender {
 public:
  ReplySender() = default;
  explicit ReplySender(std::shared_ptr<detail::ReplySlot> slot) : slot_(std::move(slot)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept;
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  // Dropping an unused sender tells the receiver that no reply will come.
  ~ReplySender();

  // Delivers the reply. False when the receiving side is gone or a reply was already sent;
  // callers ignore that.
  bool send(std::string reply);

 private:
  void close();
  std::shared_ptr<detail::ReplySlot> slot_;
};

class ReplyReceiver {
 public:
  ReplyReceiver() = default;
  explicit ReplyReceiver(std::shared_ptr<detail::ReplySlot> slot) : slot_(std::move(slot)) {}
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ReplyReceiver& operator=(ReplyReceiver&& other) noexcept;
  ReplyReceiver(const ReplyReceiver&) = delete;
  ReplyReceiver& operator=(const ReplyReceiver&) = delete;
  ~ReplyReceiver();

  // Calls fn once: with the reply, or with nothing when the sender was dropped without one.
  // Runs at once when the outcome is already known, otherwise on the sender's thread.
  void on_reply(std::function<void(std::optional<std::string>)> fn);

  // True once the reply arrived or the sender was dropped.
  bool ready() const;
  // The reply, when it has arrived.
  std::optional<std::string> try_take();

 private:
  void close();
  std::shared_ptr<detail::ReplySlot> slot_;
};

struct ReplyChannel {
  ReplySender sender;
  ReplyReceiver receiver;
};

ReplyChannel make_reply_channel();

}  // namespace orv::agent
