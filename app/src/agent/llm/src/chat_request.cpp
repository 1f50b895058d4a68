/*
 * Turns a ChatRequest into the JSON text of a streaming chat completion call. Messages are
 * converted in order, then tool definitions and the web search entry are added. Images are folded
 * into a message already in the body, so that step must come after the messages are stored.
 */
#include "llm/chat_request.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

#include "json_forms.hpp"
#include "orv/log.hpp"

namespace orv::llm {

namespace {

using nlohmann::json;

constexpr std::string_view kLogTarget = "app_lib::agent::llm_client";

json message_json(const ChatMessage& m) {
  json j = json::object();
  j["role"] = std::string(role_text(m.role));
  // Unset optionals leave their key out instead of sending null.
  if (m.content) j["content"] = *m.content;
  if (m.reasoning) j["reasoning"] = *m.reasoning;
  if (m.tool_call_id) j["tool_call_id"] = *m.tool_call_id;
  if (m.tool_calls) j["tool_calls"] = detail::tool_calls_json(*m.tool_calls);
  return j;
}

}  // namespace

std::string build_chat_request(const ChatRequest& request) {
  json body = json::object();
  body["model"] = request.model;
  json messages = json::array();
  for (const auto& m : request.messages) messages.push_back(message_json(m));
  body["messages"] = std::move(messages);
  body["stream"] = true;
  body["stream_options"] = {{"include_usage", true}};
  body["temperature"] = std::isfinite(request.temperature) ? json(request.temperature) : json(nullptr);
  body["reasoning_effort"] = request.reasoning_effort;

  json tools = json::array();
  if (request.tools && !request.tools->empty()) {
    orv::log::info(kLogTarget, "[llm] 发送 {} 个工具定义给上游", request.tools->size());
    for (const auto& def : *request.tools) {
      // The non-throwing parse gives a discarded value for bad JSON; null takes its place, so one
      // malformed schema does not fail the whole request.
      json params = json::parse(def.parameters, nullptr, false);
      if (params.is_discarded()) params = json(nullptr);
      tools.push_back({{"type", def.type},
                       {"function", {{"name", def.name}, {"description", def.description}, {"parameters", std::move(params)}}}});
    }
  }
  if (request.web_search) tools.push_back({{"type", "web_search"}, {"web_search", {{"enable", true}}}});
  if (!tools.empty()) {
    body["tools"] = std::move(tools);
    body["tool_choice"] = "auto";
  }

  if (request.images && !request.images->empty()) {
    auto& msgs = body["messages"];
    // Searching from the end picks the latest user message: with system, user, assistant, user,
    // the images join the fourth. If there is no user message, they are left out.
    for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
      auto role = it->find("role");
      if (role == it->end() || !role->is_string() || role->get_ref<const std::string&>() != "user") continue;
      json parts = json::array();
      auto content = it->find("content");
      std::string text = content != it->end() && content->is_string() ? content->get<std::string>() : std::string();
      parts.push_back({{"type", "text"}, {"text", std::move(text)}});
      for (const auto& img : *request.images) {
        parts.push_back({{"type", "image_url"},
                         {"image_url", {{"url", "data:" + img.mime_type + ";base64," + img.image}}}});
      }
      (*it)["content"] = std::move(parts);
      break;
    }
  }
  // The replace handler writes U+FFFD for invalid UTF-8, where the default handler would throw.
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace orv::llm
