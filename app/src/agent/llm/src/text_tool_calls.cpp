/*
 * Extracts a tool call that a model wrote as tagged text instead of structured data. Only the
 * first function tag is used; the parameters after it are collected as strings and written as a
 * JSON object. The result is empty when that tag is missing, unclosed or has a blank name.
 */
#include "llm/text_tool_calls.hpp"

#include <map>
#include <nlohmann/json.hpp>

#include "orv/uuid.hpp"
#include "llm/text.hpp"
#include "orv/text.hpp"

namespace orv::llm {

std::optional<ToolCallRequest> parse_text_tool_calls(std::string_view block) {
  constexpr std::string_view kFunction = "<function=";
  constexpr std::string_view kParameter = "<parameter=";
  constexpr std::string_view kParameterEnd = "</parameter>";

  const auto fn = block.find(kFunction);
  if (fn == std::string_view::npos) return std::nullopt;
  const auto name_start = fn + kFunction.size();
  const auto name_end = block.find('>', name_start);
  if (name_end == std::string_view::npos) return std::nullopt;
  const auto name = orv::text::trim_unicode_space(block.substr(name_start, name_end - name_start));
  if (name.empty()) return std::nullopt;

  // A repeated key keeps its last value.
  std::map<std::string, std::string> args;  // ordered by key bytes
  std::size_t pos = name_end + 1;
  while (pos < block.size()) {
    const auto tag = block.find(kParameter, pos);
    if (tag == std::string_view::npos) break;
    const auto key_start = tag + kParameter.size();
    const auto key_end = block.find('>', key_start);
    if (key_end == std::string_view::npos) break;
    const auto key = orv::text::trim_unicode_space(block.substr(key_start, key_end - key_start));
    const auto value_start = key_end + 1;
    const auto close = block.find(kParameterEnd, value_start);
    // An unclosed parameter takes the rest of the block, which also ends the loop.
    const auto value_end = close == std::string_view::npos ? block.size() : close;
    // The key is trimmed but the value is kept exactly, line breaks included. A value such as 5
    // becomes the JSON string "5", not a number.
    if (!key.empty()) args[std::string(key)] = std::string(block.substr(value_start, value_end - value_start));
    pos = close == std::string_view::npos ? block.size() : close + kParameterEnd.size();
  }

  auto obj = nlohmann::json::object();
  for (auto& [k, v] : args) obj[k] = v;
  ToolCallRequest call;
  // The text carries no call id, so a fresh one is made.
  call.id = "text-tc-" + orv::new_uuid_v4();
  call.name = std::string(name);
  call.arguments = obj.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return call;
}

}  // namespace orv::llm
