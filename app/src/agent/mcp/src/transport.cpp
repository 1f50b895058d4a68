/*
 * Builds the JSON-RPC texts sent to an MCP server, sorts the lines that come back and matches
 * replies to waiting requests by id. PendingRequests::add gives a request its ReplySlot, on which
 * wait_for blocks until the slot is settled or the limit passes. CallControl wakes registered
 * waits when a call is given up. For a reply too large to keep, ReplyIdScanner finds the id and
 * fail_oversize_reply fails the matching request. Slots taken from the map are settled after its
 * lock is released.
 */
#include "mcp/transport.hpp"

#include "orv/json.hpp"
#include "orv/log.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace orv::mcp {

Result<nlohmann::json> mcp_request(McpServer& server, std::string_view method, const nlohmann::json& params,
                                   const CallControl* control) {
  auto channel = server.channel();
  if (!channel) return fail(std::string(kNoStdin));
  return channel->request(method, params, control);
}

// Runs each registered wake once; later calls return early. A wake must not add or release a hook,
// since the lock is held and wakes_ is being walked.
void CallControl::fire() {
  std::lock_guard lock(mutex_);
  if (fired_) return;
  fired_ = true;
  // Under the lock, so that no wake-up outlives its Hook.
  for (auto& [id, wake] : wakes_) wake();
}

bool CallControl::fired() const {
  std::lock_guard lock(mutex_);
  return fired_;
}

// Shortens a wait to the time left: a limit of 30000 ms with 1200 ms left gives 1200, and a passed
// deadline gives 0. The limit must not be negative, or clamp's range would be inverted.
std::chrono::milliseconds CallControl::bound(std::chrono::milliseconds limit) const {
  if (!deadline_) return limit;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now());
  return std::clamp(left, std::chrono::milliseconds(0), limit);
}

// The fired_ test and the registration share one lock, so a fire() cannot slip between them
// unnoticed. After firing, wake runs at once and the returned Hook is empty.
CallControl::Hook CallControl::on_fire(std::function<void()> wake) const {
  std::lock_guard lock(mutex_);
  if (fired_) {
    wake();
    return {};
  }
  const std::uint64_t id = next_hook_++;
  wakes_.emplace_back(id, std::move(wake));
  return Hook(this, id);
}

CallControl::Hook& CallControl::Hook::operator=(Hook&& other) noexcept {
  if (this != &other) {
    // The old registration moves into a local, whose destructor removes it on return.
    Hook released(std::move(*this));
    control_ = std::exchange(other.control_, nullptr);
    id_ = other.id_;
  }
  return *this;
}

// Waits for a running fire() to finish, so once this returns the wake can no longer run and what
// it captured may go. The CallControl must outlive its hooks.
CallControl::Hook::~Hook() {
  if (!control_) return;
  std::lock_guard lock(control_->mutex_);
  std::erase_if(control_->wakes_, [&](const auto& w) { return w.first == id_; });
}

void fail_oversize_reply(PendingRequests& pending, const ReplyIdScanner& scanner, std::string_view server) {
  const std::string too_large(kReplyTooLarge);
  // The method test comes before the id test because a server's own request also carries an id,
  // which could equal one of ours and fail the wrong call.
  if (!scanner.is_object()) {
    log::warn(kBridgeTarget, "[mcp] {} 输出了超过 64 MiB 的非消息行，已丢弃", server);
  } else if (scanner.has_method()) {
    log::warn(kBridgeTarget, "[mcp] {} 发来的消息超过 64 MiB，已丢弃", server);
  } else if (const auto id = scanner.id()) {
    // Logged first: the failed request may be reported the moment it fails.
    log::warn(kBridgeTarget, "[mcp] {} 的响应超过 64 MiB（id={}），已丢弃", server, *id);
    pending.fail(*id, too_large);
  } else {
    log::warn(kBridgeTarget, "[mcp] {} 的响应超过 64 MiB 且找不到 id，已丢弃，等待中的 {} 个请求失败", server,
              pending.size());
    // Any waiting request may own the lost reply, so all of them fail instead of waiting on.
    pending.fail_all(too_large);
  }
}

std::string cancelled_request_text(std::string_view method) { return fmt::format("MCP 调用 {} 已取消", method); }

Result<> mcp_notify(McpServer& server, std::string_view method, const nlohmann::json& params) {
  auto channel = server.channel();
  if (!channel) return fail(std::string(kNoStdin));
  return channel->notify(method, params);
}

// The method goes through the JSON writer to be quoted and escaped. Id 7, method "ping" and empty
// object params give {"id":7,"jsonrpc":"2.0","method":"ping","params":{}}.
std::string request_text(std::uint64_t id, std::string_view method, const nlohmann::json& params) {
  // Written around the parameters' own text rather than through a copy of them in a new object.
  std::string out = fmt::format(R"({{"id":{},"jsonrpc":"2.0","method":{},"params":)", id,
                                json::to_text(nlohmann::json(method)));
  out += json::to_text(params);
  out += '}';
  return out;
}

std::string notification_text(std::string_view method, const nlohmann::json& params) {
  nlohmann::json message = {{"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
  return json::to_text(message);
}

// The request must have an id, since at() throws without one; parse_line reports server_request
// only when a non-null id is there.
std::string answer_to_server_request(const nlohmann::json& request) {
  nlohmann::json answer = {{"id", request.at("id")}, {"jsonrpc", "2.0"}};
  const auto method = json::get_string(request, "method");
  if (method && *method == "ping") {
    answer["result"] = nlohmann::json::object();
  } else {
    answer["error"] = {{"code", -32601}, {"message", "Method not found"}};
  }
  return json::to_text(answer);
}

Result<nlohmann::json> interpret_stdio_reply(nlohmann::json reply) {
  if (reply.is_object()) {
    // Tested before "result", so a reply holding both counts as failed.
    if (auto e = reply.find("error"); e != reply.end()) return fail(fmt::format("MCP 错误: {}", json::to_text(*e)));
    if (auto r = reply.find("result"); r != reply.end()) return std::move(*r);
  }
  return fail(std::string(kNoResult));
}

// Sorts a line by its members: "method" with a non-null id is a server request, "method" alone a
// notification, and a non-negative integer id without "method" a reply. Other lines, including
// those starting with a blank, keep the default kind and no message.
ParsedLine parse_line(std::string_view line) {
  ParsedLine out;
  if (line.empty() || line.front() != '{') return out;
  auto parsed = json::parse(line);
  if (!parsed || !parsed->is_object()) return out;
  auto& message = *parsed;
  if (message.contains("method")) {
    const auto id = message.find("id");
    out.kind = id != message.end() && !id->is_null() ? ParsedLine::Kind::server_request
                                                      : ParsedLine::Kind::server_notification;
    out.message = std::move(message);
    return out;
  }
  const auto id = message.find("id");
  if (id == message.end()) return out;
  if (id->is_number_unsigned()) {
    out.id = id->get<std::uint64_t>();
  } else if (id->is_number_integer() && id->get<std::int64_t>() >= 0) {
    out.id = static_cast<std::uint64_t>(id->get<std::int64_t>());
  } else {
    return out;
  }
  out.kind = ParsedLine::Kind::reply;
  out.message = std::move(message);
  return out;
}

// The change is made under the lock so that it cannot fall between a waiter's test and its sleep,
// which would lose the wake-up. Notifying after the unlock spares the woken thread a wait for the
// mutex.
template <class Change>
void ReplySlot::settle(Change&& change) {
  {
    std::lock_guard lock(mutex_);
    change();
  }
  ready_.notify_all();
}

void ReplySlot::deliver(nlohmann::json message) {
  settle([&] {
    if (!message_ && !closed_) message_ = std::move(message);
  });
}

void ReplySlot::close() {
  settle([&] { closed_ = true; });
}

void ReplySlot::fail(std::string text) {
  settle([&] {
    if (!message_ && !failure_) failure_ = std::move(text);
  });
}

void ReplySlot::cancel() {
  settle([&] { cancelled_ = true; });
}

// When several things have happened, a reply wins, then failure, cancellation and closing, so an
// answer that arrived just before the close is still returned. A reply is moved out and can be
// taken once; a failure puts its text in message. The other outcomes leave message untouched.
ReplySlot::Outcome ReplySlot::wait_for(std::chrono::milliseconds limit, nlohmann::json& message) {
  std::unique_lock lock(mutex_);
  ready_.wait_for(lock, limit, [&] { return message_.has_value() || failure_ || closed_ || cancelled_; });
  if (message_) {
    message = std::move(*message_);
    message_.reset();
    return Outcome::reply;
  }
  if (failure_) {
    message = *failure_;
    return Outcome::failed;
  }
  if (cancelled_) return Outcome::cancelled;
  return closed_ ? Outcome::closed : Outcome::timed_out;
}

// Reads only the top-level members, one byte at a time, keeping its state between calls so that a
// chunk may end anywhere. In {"id":7,"result":[]} the key "id" starts the capture, "7" is
// collected, and the comma ends it and sets id_ to 7.
void ReplyIdScanner::feed(std::string_view bytes) {
  for (const char c : bytes) {
    if (expect_ == Expect::done) return;
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
        if (reading_key_) {
          reading_key_ = false;
          expect_ = Expect::colon;
        } else if (depth_ == 0) {
          expect_ = Expect::after_value;
        }
        continue;
      }
      // Eight characters are enough: a longer key cut to eight still differs from "id" and
      // "method".
      if (reading_key_ && key_.size() < 8) key_ += c;
      continue;
    }
    const bool blank = c == ' ' || c == '\t' || c == '\r' || c == '\n';
    // Only depth is counted; strings are skipped above, so a bracket inside text does not change
    // it.
    if (depth_ > 0) {  // inside a nested value of a top-level member
      if (c == '"') in_string_ = true;
      else if (c == '{' || c == '[') ++depth_;
      else if ((c == '}' || c == ']') && --depth_ == 0) expect_ = Expect::after_value;
      continue;
    }
    if (in_scalar_) {
      if (!(blank || c == ',' || c == '}')) {
        if (capturing_id_ && id_text_.size() < 24) id_text_ += c;
        continue;
      }
      in_scalar_ = false;
      expect_ = Expect::after_value;
      if (capturing_id_) {
        capturing_id_ = false;
        // The largest 64-bit value has 20 digits. "-1" and "7.0" fail the digit test, while 20
        // digits beyond that value make stoull throw and leave id_ unset.
        bool digits = !id_text_.empty() && id_text_.size() <= 20;
        for (const char d : id_text_) digits = digits && d >= '0' && d <= '9';
        if (digits) {
          try {
            id_ = std::stoull(id_text_);
          } catch (const std::exception&) {
          }
        }
      }
      // The delimiter is read below.
    }
    if (blank) continue;
    switch (expect_) {
      case Expect::start:
        if (c != '{') {
          expect_ = Expect::done;
          return;
        }
        object_ = true;
        expect_ = Expect::key;
        break;
      case Expect::key:
        if (c == '"') {
          in_string_ = true;
          reading_key_ = true;
          key_.clear();
        } else {
          expect_ = Expect::done;  // "}" (no members) or not JSON
        }
        break;
      case Expect::colon:
        if (c != ':') {
          expect_ = Expect::done;
          break;
        }
        method_ = method_ || key_ == "method";
        // Only the first "id" is captured; a repeated one is ignored even if the first was no
        // number.
        capturing_id_ = key_ == "id" && !id_seen_;
        id_seen_ = id_seen_ || key_ == "id";
        id_text_.clear();
        expect_ = Expect::value;
        break;
      case Expect::value:
        if (c == '"') {
          in_string_ = true;  // a text id matches no request of ours
          capturing_id_ = false;
        } else if (c == '{' || c == '[') {
          depth_ = 1;
          capturing_id_ = false;
        } else {
          in_scalar_ = true;
          if (capturing_id_) id_text_ += c;
        }
        break;
      case Expect::after_value:
        expect_ = c == ',' ? Expect::key : Expect::done;
        break;
      case Expect::done:
        return;
    }
  }
}

std::optional<std::uint64_t> ReplyIdScanner::id() const { return id_; }

// Add the id before its reply can arrive, as complete() drops replies with unknown ids. After
// close_all the slot comes back already closed, so its waiter returns at once. A reused id closes
// the earlier slot rather than leaving its waiter stranded.
std::shared_ptr<ReplySlot> PendingRequests::add(std::uint64_t id) {
  auto slot = std::make_shared<ReplySlot>();
  std::shared_ptr<ReplySlot> replaced;
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      slot->close();
      return slot;
    }
    auto& entry = slots_[id];
    replaced = std::exchange(entry, slot);
  }
  if (replaced) replaced->close();
  return slot;
}

// Finding and erasing under one lock means a single caller gets the slot, so a reply and a failure
// cannot both claim it.
std::shared_ptr<ReplySlot> PendingRequests::take(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = slots_.find(id);
  if (it == slots_.end()) return nullptr;
  auto slot = std::move(it->second);
  slots_.erase(it);
  return slot;
}

bool PendingRequests::complete(std::uint64_t id, nlohmann::json message) {
  auto slot = take(id);
  if (slot) slot->deliver(std::move(message));
  return slot != nullptr;
}

// Forgets the request without waking its slot; a reply arriving later makes complete() return
// false.
void PendingRequests::remove(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  slots_.erase(id);
}

bool PendingRequests::fail(std::uint64_t id, const std::string& text) {
  auto slot = take(id);
  if (slot) slot->fail(text);
  return slot != nullptr;
}

// Unlike close_all, leaves the map open, so later requests can still be added.
std::size_t PendingRequests::fail_all(const std::string& text) {
  std::unordered_map<std::uint64_t, std::shared_ptr<ReplySlot>> slots;
  {
    std::lock_guard lock(mutex_);
    slots.swap(slots_);
  }
  for (auto& [id, slot] : slots) slot->fail(text);
  return slots.size();
}

void PendingRequests::close_all() {
  std::unordered_map<std::uint64_t, std::shared_ptr<ReplySlot>> slots;
  {
    std::lock_guard lock(mutex_);
    // Set under the same lock as the swap: a concurrent add either lands in the swapped map or
    // sees the flag, and no slot is left unclosed.
    closed_ = true;
    slots.swap(slots_);
  }
  for (auto& [id, slot] : slots) slot->close();
}

std::size_t PendingRequests::size() {
  std::lock_guard lock(mutex_);
  return slots_.size();
}

}  // namespace orv::mcp
