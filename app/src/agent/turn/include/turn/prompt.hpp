#pragma once
// The system prompt of every model request, the request triage block, the capability
// catalogue text it lists, and the current-time note put before the latest user message.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orv::turn {

// What the system prompt is built from (all from the turn's request).
struct PromptInputs {
  std::string_view message;
  std::string_view agent_id;
  std::optional<std::string_view> agent_prompt;
  std::string_view permission_mode;
  std::optional<std::string_view> work_dir;
  bool deeper = false;
};

// A working-memory file larger than this is cut (at a character boundary) before it joins
// the prompt, so one oversized file cannot swamp every request.
inline constexpr std::size_t kStateFilePromptCap = 32 * 1024;

// "webhand(操控浏览器) / cua-driver(操控界面) / ..." in catalogue order.
std::string capability_catalogue_text();

// The triage block, or nothing.
std::optional<std::string> triage_request(std::string_view message, std::string_view permission_mode, bool deeper);

// The whole system text. Reads STATE.md from the work directory when there is one.
std::string build_system_prompt(const PromptInputs& in);

// "北京时间 YYYY-MM-DD HH:MM（星期X）" for the given wall-clock time (UTC+8 reckoning).
std::string beijing_time_text(std::chrono::system_clock::time_point now);

// The latest user message's content with the current-time note in front.
std::string with_time_note(std::string_view content, std::chrono::system_clock::time_point now);

}  // namespace orv::turn
