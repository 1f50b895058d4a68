/*
 * Passes one optional text between two move-only ends that share a slot. Whichever side comes
 * first leaves something there: send stores the reply for later pickup, or on_reply stores a
 * waiter for send or close to call. sender_done marks the outcome as settled, and it changes only
 * under the slot's mutex, so the two sides cannot miss each other.
 */
#include "agent/reply_channel.hpp"

#include <mutex>

namespace orv::agent {

namespace detail {
struct ReplySlot {
  std::mutex mutex;
  std::optional<std::string> reply;
  bool sender_done = false;     // a reply was sent or the sender was dropped
  bool receiver_gone = false;
  std::function<void(std::optional<std::string>)> waiter;
};
}  // namespace detail

ReplyChannel make_reply_channel() {
  auto slot = std::make_shared<detail::ReplySlot>();
  return ReplyChannel{ReplySender(slot), ReplyReceiver(slot)};
}

ReplySender& ReplySender::operator=(ReplySender&& other) noexcept {
  if (this != &other) {
    close();
    slot_ = std::move(other.slot_);
  }
  return *this;
}

ReplySender::~ReplySender() { close(); }

void ReplySender::close() {
  if (!slot_) return;
  std::function<void(std::optional<std::string>)> waiter;
  {
    std::lock_guard<std::mutex> hold(slot_->mutex);
    // After a successful send this is already true, so dropping the sender does not call the
    // waiter a second time.
    if (!slot_->sender_done) {
      slot_->sender_done = true;
      waiter.swap(slot_->waiter);
    }
  }
  slot_.reset();
  // Called after the lock is released, so the waiter may use the receiver, for example ready(),
  // without deadlocking.
  if (waiter) waiter(std::nullopt);
}

bool ReplySender::send(std::string reply) {
  if (!slot_) return false;
  std::function<void(std::optional<std::string>)> waiter;
  {
    std::lock_guard<std::mutex> hold(slot_->mutex);
    if (slot_->sender_done || slot_->receiver_gone) return false;
    slot_->sender_done = true;
    if (slot_->waiter) {
      waiter.swap(slot_->waiter);
    } else {
      // Kept only when nobody waits yet; on_reply or try_take picks it up.
      slot_->reply = reply;
    }
  }
  if (waiter) waiter(std::move(reply));
  return true;
}

ReplyReceiver& ReplyReceiver::operator=(ReplyReceiver&& other) noexcept {
  if (this != &other) {
    close();
    slot_ = std::move(other.slot_);
  }
  return *this;
}

ReplyReceiver::~ReplyReceiver() { close(); }

void ReplyReceiver::close() {
  if (!slot_) return;
  std::lock_guard<std::mutex> hold(slot_->mutex);
  slot_->receiver_gone = true;
  // Drops whatever the callback captured; a later send then returns false.
  slot_->waiter = nullptr;
}

void ReplyReceiver::on_reply(std::function<void(std::optional<std::string>)> fn) {
  if (!slot_) {
    fn(std::nullopt);
    return;
  }
  std::optional<std::string> now;
  {
    std::lock_guard<std::mutex> hold(slot_->mutex);
    if (!slot_->sender_done) {
      slot_->waiter = std::move(fn);
      return;
    }
    now = std::move(slot_->reply);
    // A moved-from optional still counts as holding a value, so it is cleared explicitly;
    // otherwise a later try_take would return a leftover string.
    slot_->reply.reset();
  }
  fn(std::move(now));
}

bool ReplyReceiver::ready() const {
  if (!slot_) return true;
  std::lock_guard<std::mutex> hold(slot_->mutex);
  return slot_->sender_done;
}

std::optional<std::string> ReplyReceiver::try_take() {
  if (!slot_) return std::nullopt;
  std::lock_guard<std::mutex> hold(slot_->mutex);
  auto out = std::move(slot_->reply);
  slot_->reply.reset();
  return out;
}

}  // namespace orv::agent
