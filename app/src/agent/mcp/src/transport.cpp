#include "mcp/transport.hpp"

#include "orv/json.hpp"

#include <fmt/format.h>

namespace orv::mcp {

Result<nlohmann::json> mcp_request(McpServer& server, std::string_view method, const nlohmann::json& params) {
  auto channel = server.channel();
  if (!channel) return fail(std::string(kNoStdin));
  return channel->request(method, params);
}

Result<> mcp_notify(McpServer& server, std::string_view method, const nlohmann::json& params) {
  auto channel = server.channel();
  if (!channel) return fail(std::string(kNoStdin));
  return channel->notify(method, params);
}

std::string request_text(std::uint64_t id, std::string_view method, const nlohmann::json& params) {
  nlohmann::json message = {{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
  return json::to_text(message);
}

std::string notification_text(std::string_view method, const nlohmann::json& params) {
  nlohmann::json message = {{"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
  return json::to_text(message);
}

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

Result<nlohmann::json> interpret_stdio_reply(const nlohmann::json& reply) {
  if (reply.is_object()) {
    if (auto e = reply.find("error"); e != reply.end()) return fail(fmt::format("MCP 错误: {}", json::to_text(*e)));
    if (auto r = reply.find("result"); r != reply.end()) return *r;
  }
  return fail(std::string(kNoResult));
}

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

void ReplySlot::deliver(nlohmann::json message) {
  {
    std::lock_guard lock(mutex_);
    if (message_ || closed_) return;
    message_ = std::move(message);
  }
  ready_.notify_all();
}

void ReplySlot::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

ReplySlot::Outcome ReplySlot::wait_for(std::chrono::milliseconds limit, nlohmann::json& message) {
  std::unique_lock lock(mutex_);
  ready_.wait_for(lock, limit, [&] { return message_.has_value() || closed_; });
  if (message_) {
    message = std::move(*message_);
    message_.reset();
    return Outcome::reply;
  }
  return closed_ ? Outcome::closed : Outcome::timed_out;
}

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

bool PendingRequests::complete(std::uint64_t id, nlohmann::json message) {
  std::shared_ptr<ReplySlot> slot;
  {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(id);
    if (it == slots_.end()) return false;
    slot = std::move(it->second);
    slots_.erase(it);
  }
  slot->deliver(std::move(message));
  return true;
}

void PendingRequests::remove(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  slots_.erase(id);
}

void PendingRequests::close_all() {
  std::unordered_map<std::uint64_t, std::shared_ptr<ReplySlot>> slots;
  {
    std::lock_guard lock(mutex_);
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
