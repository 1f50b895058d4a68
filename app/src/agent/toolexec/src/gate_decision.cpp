/*
 * Applies the user's standing permission for a tool on top of the policy's rating. gate_decision
 * rates the call and, when the tool is always allowed, passes the rating through
 * always_allowed_decision, which can turn an ask into an allow but leaves a deny as it is.
 * vendor_host_of reduces an origin to its lower-cased host.
 */
#include "toolexec/gate_decision.hpp"

#include "policy_internal.hpp"
#include "toolexec/containment.hpp"

namespace orv::toolexec {

Rating gate_decision(PermissionMode mode, std::string_view tool, std::string_view arguments,
                     const std::optional<std::string>& work_dir, bool always_allowed, const PolicyEnv& env) {
  Rating r = rate_tool_call(mode, tool, arguments, work_dir, env);
  if (!always_allowed) return r;
  return always_allowed_decision(std::move(r), tool, arguments, work_dir, env);
}

Rating always_allowed_decision(Rating rating, std::string_view tool, std::string_view arguments,
                               const std::optional<std::string>& work_dir, const PolicyEnv& env) {
  if (rating.decision != ExecDecision::ask) return rating;
  const ToolArgs args = read_tool_args(arguments);
  std::string why;
  if (is_red_line(tool, arguments, args, work_dir, env, &why)) return Rating{ExecDecision::ask, why, std::nullopt};
  // Repeats the check in rate_tool_call so that a standing permission does not cover edits outside
  // the work directory; keep the two alike.
  if (work_dir && (tool == "edit" || tool == "write") && !args.path.empty()) {
    const auto expanded = detail::expand_tool_path(args.path, env);
    if (!expanded || path_outside_workdir(*expanded, *work_dir))
      return Rating{ExecDecision::ask, "edits outside the work directory", std::nullopt};
  }
  return Rating{ExecDecision::allow, "always allowed by the user", std::nullopt};
}

// `u@HOST:8443/v1` is cut at the slash, then after the @, then at the colon, giving host. A
// bracketed IPv6 host keeps its brackets, so its inner colons are not taken for a port.
std::string vendor_host_of(std::string_view origin) {
  const std::size_t scheme = origin.find("://");
  std::string_view rest = scheme == std::string_view::npos ? origin : origin.substr(scheme + 3);
  rest = rest.substr(0, std::min(rest.find_first_of("/?#"), rest.size()));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (!rest.empty() && rest[0] == '[') return detail::lower(rest.substr(0, std::min(rest.find(']'), rest.size() - 1) + 1));
  return detail::lower(rest.substr(0, std::min(rest.find(':'), rest.size())));
}

}  // namespace orv::toolexec
