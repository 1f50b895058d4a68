// Arbitrary command lines through the reader and the rating: nothing crashes, and a line that
// holds a separator, a substitution or a redirection is never rated read-only.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "orv/json.hpp"
#include "orv/text.hpp"
#include "toolexec/exec_policy.hpp"
#include "toolexec/gate_decision.hpp"
#include "toolexec/shell_line.hpp"

namespace {

bool has_separator(std::string_view trimmed) {
  return trimmed.find_first_of(";&|\n\r`<>") != std::string_view::npos || trimmed.find("$(") != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  (void)orv::toolexec::parse_shell_line(raw);
  const std::string line = orv::text::to_valid_utf8(raw);
  const std::string_view trimmed = orv::text::trim_unicode_space(line);
  const bool separated = has_separator(trimmed);
  if (separated && orv::toolexec::is_simple_readonly(line)) __builtin_trap();

  orv::toolexec::PolicyEnv env;
  env.vendor_host = "vendor.example";
  env.user_token_stored = true;
  env.lookup = [](std::string_view name) -> std::optional<std::string> {
    if (name == "HOME") return std::string("/nonexistent-home");
    return std::nullopt;
  };
  const std::string args = "{\"command\":" + orv::json::quote(line) + "}";
  const auto ask = orv::toolexec::gate_decision(orv::toolexec::PermissionMode::ask, "bash", args,
                                                std::string("/nonexistent-work"), false, env);
  if (separated && ask.decision == orv::toolexec::ExecDecision::allow) __builtin_trap();
  const auto plan = orv::toolexec::gate_decision(orv::toolexec::PermissionMode::plan, "bash", args, std::nullopt,
                                                 false, env);
  if (separated && plan.decision == orv::toolexec::ExecDecision::allow) __builtin_trap();
  // The raw bytes as arguments of another tool (JSON or not).
  (void)orv::toolexec::gate_decision(orv::toolexec::PermissionMode::automatic, "write", raw,
                                     std::string("/nonexistent-work"), true, env);
  return 0;
}
