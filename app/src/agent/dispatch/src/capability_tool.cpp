/*
 * Turns the model's request for a capability into a server start and a reply text. The arguments
 * are reduced to an id, which must be known, not switched off by the user and not already running
 * before a start is tried. The start's outcome, one of three variant types, then decides which
 * event is sent, if any, and which text goes back.
 */
#include "dispatch/capability_tool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <variant>

#include "orv/log.hpp"
#include "turn/capabilities.hpp"
#include "turn/prompt.hpp"

namespace orv::dispatch {
namespace {

constexpr std::string_view kTarget = "app_lib::agent::agent_loop";

std::string requested_id(std::string_view arguments) {
  // With exceptions turned off, malformed JSON comes back as a discarded value, so bad arguments
  // end in a reply text, not a throw.
  auto parsed = nlohmann::json::parse(arguments, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return {};
  auto it = parsed.find("capability");
  if (it == parsed.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

struct Started {};
struct NeedsDownload {};
struct Failed {
  std::string text;
};
using StartOutcome = std::variant<Started, NeedsDownload, Failed>;

StartOutcome start(const std::string& id, agent::AgentState& state, ToolServers& servers) {
  if (!state.app_handle) return Failed{"引擎未就绪"};
  auto launch = servers.resolve_builtin(state, id);
  // No launch command means the program is not installed, which is kept apart from Failed so the
  // caller can announce a download.
  if (!launch) {
    log::info(kTarget, "[agent] 能力自启：{} 的 exe 未找到，需下载", id);
    return NeedsDownload{};
  }
  auto started = servers.start_server(state, id, *launch);
  if (!started) {
    log::warn(kTarget, "[agent] 能力自启：{} MCP 注册失败: {}", id, started.error());
    return Failed{fmt::format("引擎启动失败：{}", started.error())};
  }
  log::info(kTarget, "[agent] 能力自启：{} MCP 注册成功", id);
  return Started{};
}

}  // namespace

std::string enable_capability_tool(std::string_view arguments, records::EventChannel& events,
                                   agent::AgentState& state, ToolServers& servers) {
  const std::string id = requested_id(arguments);
  const turn::CapabilityInfo* info = turn::find_capability(id);
  if (!info) return fmt::format("未知的能力名「{}」。可用能力：{}", id, turn::capability_catalogue_text());
  const std::string label(info->label);

  // Comes before the running check, so the user's refusal wins even when the server is already up.
  if (state.disabled_capabilities.lock()->contains(id))
    return fmt::format(
        "⚠️ 用户在设置里关闭了「{}」能力，你不能自行开启。请如实告知用户：这个任务需要「{}」，"
        "请他在设置→连接器里手动开启后再试。",
        label, label);

  // A server already up is answered without an event and without touching the enabled set.
  const auto running = servers.running_server_names(state);
  if (std::find(running.begin(), running.end(), id) != running.end())
    return fmt::format("「{}」能力已经开启，相关工具现在可用，直接调用即可。", label);

  const StartOutcome outcome = start(id, state, servers);
  if (std::holds_alternative<Started>(outcome)) {
    // Recorded only after a successful start, and before the event goes out, so a listener that
    // reacts to the event finds the id already in the set.
    state.enabled_capabilities.lock()->insert(id);
    (void)records::emit_event(events, records::events::CapabilityEnabled{id, label});
    return fmt::format("✅ 已开启「{}」能力。相关工具现在可用——直接调用所需工具继续任务。", label);
  }
  if (std::holds_alternative<NeedsDownload>(outcome)) {
    (void)records::emit_event(events, records::events::CapabilityNeedsDownload{id, label});
    return fmt::format(
        "⏳ 「{}」能力需要下载引擎，已在后台开始下载。下载完成后会自动启用——请稍后重试，"
        "或先告诉我这个能力的具体需求，我准备好后继续。",
        label);
  }
  // The other two alternatives have returned above, so the variant must hold Failed here and
  // std::get cannot throw.
  return fmt::format("⚠️ 开启「{}」能力失败：{}。请把此情况告诉用户，改用其他方案。", label,
                     std::get<Failed>(outcome).text);
}

}  // namespace orv::dispatch
