/*
 * Builds the JSON text of DevTools requests and turns each incoming message into a reply, a page
 * event or nothing. The request id does the routing: ids in the preview range become frame events,
 * other non-zero ids become replies carrying their id, and a message without a usable id is read
 * as an event. Events other than navigations, console calls and log entries are dropped, as is
 * input that is not a non-empty JSON object. No state is kept between calls; the caller holds the
 * id counters and passes in the time.
 */
#include "browser/cdp_messages.hpp"

#include "orv/json.hpp"

#include <nlohmann/json.hpp>

#include <chrono>

namespace orv::browser {

// Leaves the low ids for high_command_ids, which is_preview_id excludes. At 2147483647 (2^31 - 1)
// it goes back to high_command_ids rather than to the low ids, so 2147483646 is followed by
// 2147483647 and then by high_command_ids.
std::uint64_t next_command_id(std::uint64_t id) noexcept {
  if (id == last_low_command_id) return high_command_ids;
  if (id >= (1ULL << 31) - 1) return high_command_ids;
  return id + 1;
}

// Stays inside the half-open range that is_preview_id tests: when id + 1 would reach
// high_command_ids, counting starts again at first_preview_id.
std::uint64_t next_preview_id(std::uint64_t id) noexcept {
  return id + 1 >= high_command_ids ? first_preview_id : id + 1;
}

bool is_preview_id(std::uint64_t id) noexcept { return id >= first_preview_id && id < high_command_ids; }

std::uint64_t unix_millis_now() noexcept {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives a negative count; converting -1 directly would yield
  // 18446744073709551615, so it becomes 0.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::vector<std::string> cdp_result_texts(const nlohmann::json& args) {
  std::vector<std::string> out;
  if (!args.is_array()) return out;
  for (const auto& element : args) {
    if (!element.is_object()) continue;
    // A string value is taken without quotes and any other value as JSON, so 42 gives 42. The
    // description serves only when there is no value key; an element with neither is skipped, so
    // the result can be shorter than args.
    if (const auto value = element.find("value"); value != element.end()) {
      out.push_back(value->is_string() ? value->get<std::string>() : json::to_text(*value));
    } else if (const auto desc = element.find("description"); desc != element.end() && desc->is_string()) {
      out.push_back(desc->get<std::string>());
    }
  }
  return out;
}

std::string browser_log_payload(std::string_view level, std::string_view text, const std::optional<std::string>& url,
                                std::uint64_t at_ms) {
  nlohmann::json payload = nlohmann::json::object();
  payload["at"] = at_ms;
  payload["level"] = level;
  payload["text"] = text;
  // The url key is present even when there is no address, with null as its value.
  payload["url"] = url ? nlohmann::json(*url) : nlohmann::json(nullptr);
  return json::to_text(payload);
}

// params_json is inserted as it stands and must already be valid JSON. Id 1 with Page.enable and
// {} gives {"id":1,"method":"Page.enable","params":{}}.
std::string cdp_request_text(std::uint64_t id, std::string_view method, std::string_view params_json) {
  std::string out = "{\"id\":" + std::to_string(id) + ",\"method\":";
  json::append_quoted(out, method);
  out += ",\"params\":";
  out += params_json;
  out += '}';
  return out;
}

// The pointer leads into root, so it is valid only while root lives unchanged. A key that holds
// null is still found; nullptr means that a step was missing or was not an object.
const nlohmann::json* json_at(const nlohmann::json& root, std::initializer_list<std::string_view> path) {
  const nlohmann::json* at = &root;
  for (const auto key : path) {
    if (!at->is_object()) return nullptr;
    const auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

namespace {

CdpInbound interpret_event(const nlohmann::json& message, std::uint64_t now_ms) {
  const auto method = message.find("method");
  if (method == message.end() || !method->is_string()) return {};
  const auto& name = method->get_ref<const std::string&>();
  if (name == "Page.frameNavigated") {
    // Only the main frame's address is the page's: a child frame has a parent.
    const auto* frame = json_at(message, {"params", "frame"});
    if (frame == nullptr || !frame->is_object() || frame->contains("parentId")) return {};
    const auto* url = json_at(*frame, {"url"});
    if (url == nullptr || !url->is_string()) return {};
    const auto& text = url->get_ref<const std::string&>();
    if (text.empty() || text == "about:blank") return {};
    nlohmann::json payload = {{"url", text}};
    return PageEvent{event_navigated, json::to_text(payload)};
  }
  if (name == "Runtime.consoleAPICalled") {
    const auto* type = json_at(message, {"params", "type"});
    const std::string level = type != nullptr && type->is_string() ? type->get<std::string>() : "log";
    const auto* args = json_at(message, {"params", "args"});
    if (args == nullptr || !args->is_array()) return {};
    std::string text;
    // The flag, not an empty text, decides on the space, so an empty first argument still counts:
    // "" and "a" give " a".
    bool first = true;
    for (const auto& part : cdp_result_texts(*args)) {
      if (!first) text += ' ';
      text += part;
      first = false;
    }
    if (text.empty()) return {};
    return PageEvent{event_log, browser_log_payload(level, text, std::nullopt, now_ms)};
  }
  if (name == "Log.entryAdded") {
    const auto* entry = json_at(message, {"params", "entry"});
    if (entry == nullptr || !entry->is_object()) return {};
    const auto level = json::get_string(*entry, "level").value_or("info");
    const auto text = json::get_string(*entry, "text").value_or("");
    if (text.empty()) return {};
    return PageEvent{event_log, browser_log_payload(level, text, json::get_string(*entry, "url"), now_ms)};
  }
  return {};
}

}  // namespace

CdpInbound interpret_cdp_message(std::string_view text, std::uint64_t now_ms) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object() || parsed->empty()) return {};
  const auto& message = *parsed;
  std::uint64_t id = 0;
  // Negative, fractional or string ids leave id at 0, and the message is then treated as an event.
  if (const auto it = message.find("id"); it != message.end() && it->is_number_unsigned()) id = it->get<std::uint64_t>();
  if (id != 0 && is_preview_id(id)) {
    const auto* data = json_at(message, {"result", "data"});
    // A failed preview has no data and is dropped quietly, since no caller waits for it.
    if (data == nullptr || !data->is_string()) return {};
    nlohmann::json payload = {{"data", "data:image/png;base64," + data->get<std::string>()}};
    return PageEvent{event_frame, json::to_text(payload)};
  }
  if (id != 0) {
    CdpReply reply;
    reply.id = id;
    if (const auto error = message.find("error"); error != message.end()) {
      reply.outcome = fail(json::to_text(*error));
    } else if (const auto result = message.find("result"); result != message.end()) {
      reply.outcome = json::to_text(*result);
    } else {
      // A reply with neither error nor result still has to release its waiter, and the text null
      // parses as valid JSON.
      reply.outcome = std::string("null");
    }
    return reply;
  }
  return interpret_event(message, now_ms);
}

}  // namespace orv::browser
