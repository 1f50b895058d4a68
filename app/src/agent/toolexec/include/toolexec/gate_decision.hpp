#pragma once
// The permission gate's decision once the turn's mode is known: the exec policy's rating, where an
// "ask" becomes "allow" for a tool the user answered with "always" — unless the call is a red line,
// or an edit or write outside the work directory. "Always" never softens a refusal.

#include <optional>
#include <string>
#include <string_view>

#include "toolexec/exec_policy.hpp"

namespace orv::toolexec {

Rating gate_decision(PermissionMode mode, std::string_view tool, std::string_view arguments,
                     const std::optional<std::string>& work_dir, bool always_allowed, const PolicyEnv& env);

// The second half of gate_decision for a tool answered with "always": `rating` is rate_tool_call's
// for this call, so that a caller who already has it does not rate (and read the line) again.
Rating always_allowed_decision(Rating rating, std::string_view tool, std::string_view arguments,
                               const std::optional<std::string>& work_dir, const PolicyEnv& env);

// The lower-case host of a vendor origin "scheme://host[:port]" (empty when there is none).
std::string vendor_host_of(std::string_view origin);

}  // namespace orv::toolexec
