#pragma once
// The delegation roles: the fixed table of role slugs and their Chinese titles, the role prompt a
// sub-agent's turn runs under, and the lenient reading of a "task" call's role slug that the
// tool-call records use to name whom a call is addressed to.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orv::subagent {

struct RoleInfo {
  std::string_view slug;
  std::string_view title;
};

// The 40 roles, in slug order ("design" and "ui-designer" share one title).
std::span<const RoleInfo> role_table();

// The title of a slug (whole text, case-sensitive, untrimmed), or nothing when it is not a role.
std::optional<std::string> role_title(std::string_view slug);

// The title callers use for a slug outside the table.
inline constexpr std::string_view kUnknownRoleTitle = "专业员工";

// The role prompt for a slug and the caller's title. A slug of the table with a document-ability
// line gets that line (looked up by the slug alone).
std::string build_role_prompt(std::string_view slug, std::string_view title);

// The `subagent_type` text of a task call's arguments when they are one JSON object with that
// member as a string; the empty text in every other case. Never fails.
std::string parse_task_args(std::string_view arguments);

}  // namespace orv::subagent
