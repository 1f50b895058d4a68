#pragma once
// The exec policy: rates one tool call before it runs — allow, ask or deny — from the permission
// mode, the tool, its argument text and the work directory. Three groups of rules apply in this
// order: fixed refusals (sensitive paths, arguments that cannot be read one way only), risk rules
// that ask in every mode (the command rules, work-directory escapes, red lines, edits outside the
// work directory), and last the mode table.
//
// A command line is rated command by command: every simple command of the line, those inside
// substitutions and behind wrappers (`sh -c`, `env`, `sudo`, `xargs`, …) included, with its
// words as the shell will hand them over. The policy keeps no state; it looks at the file system
// (links, existing folders) and at the environment the commands will run with.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "toolexec/shell_line.hpp"

namespace orv::toolexec {

enum class ExecDecision : std::uint8_t { allow = 0, ask = 1, deny = 2 };

// "ask", "auto" or "plan"; display names "Ask", "Auto", "Plan".
enum class PermissionMode : std::uint8_t { ask = 0, automatic = 1, plan = 2 };

// Exactly "ask" → ask, exactly "plan" → plan, anything else → automatic.
PermissionMode permission_mode_from(std::string_view text);
std::string_view display_name(PermissionMode mode);
std::string_view decision_name(ExecDecision decision);  // "allow", "ask", "deny"

// What the rating needs to know of the world beyond the call.
struct PolicyEnv {
  // The vendor service's host name, lower-case; only its hosts may receive the user token.
  std::string vendor_host;
  // A user token is stored, so the command tool hands it to scripts that ask for it.
  bool user_token_stored = false;
  // The environment commands run with (for $HOME, ~ and other variables).
  EnvLookup lookup;
};

// The process's own environment as the lookup.
EnvLookup process_env_lookup();

// One tool call's argument text, read once.
struct ToolArgs {
  bool is_object = false;
  std::string command;  // member "command" when it is a string, else empty
  std::string path;     // member "path" when it is a string, else empty
  // The first key that occurs twice in one object: such arguments are refused.
  std::optional<std::string> duplicate_key;
  // The text with its JSON escapes decoded (\uXXXX, \n, …), for keyword tests.
  std::string decoded;
};
ToolArgs read_tool_args(std::string_view arguments);

// `arg_command` / `arg_path`: the member as a string, or empty.
std::string arg_command(std::string_view arguments);
std::string arg_path(std::string_view arguments);

// The refusal text for arguments with a repeated key.
std::string duplicate_key_text(std::string_view key);

struct Rating {
  ExecDecision decision = ExecDecision::allow;
  std::string reason;  // what decided, for logs and test tools
  // When set, the text the call gets instead of running (arguments refused as unreadable).
  std::optional<std::string> refusal;
};

Rating rate_tool_call(PermissionMode mode, std::string_view tool, std::string_view arguments,
                      const std::optional<std::string>& work_dir, const PolicyEnv& env);

inline ExecDecision classify_tool_call(PermissionMode mode, std::string_view tool, std::string_view arguments,
                                       const std::optional<std::string>& work_dir, const PolicyEnv& env) {
  return rate_tool_call(mode, tool, arguments, work_dir, env).decision;
}

// ---- The parts the rating is built from ----

// The words of a command line as the command rule table of the original single-line reading
// splits them: trimmed, split at spaces and tabs outside quotes, quotes dropped.
std::vector<std::string> split_command_words(std::string_view command);

// A line that needs no confirmation in ask mode and may run in plan mode: one simple command,
// no separator, substitution, line break or redirection anywhere, whose words begin with a
// whole entry of the read-only list, in no form that writes or runs other programs.
bool is_simple_readonly(std::string_view command);
bool has_backtick(std::string_view command);

// Private keys, certificates, credentials and environment files, in any path the call names.
bool has_sensitive_path(std::string_view tool, const ToolArgs& args, const std::optional<std::string>& work_dir,
                        const PolicyEnv& env);
bool is_sensitive_path_text(std::string_view path);

// Calls whose effect is hard to undo or reaches other people or money; `why` gets a short reason.
bool is_red_line(std::string_view tool, std::string_view arguments, const ToolArgs& args,
                 const std::optional<std::string>& work_dir, const PolicyEnv& env, std::string* why = nullptr);

// Whether a command line asks for the user token: it names QV_USER_TOKEN, or runs image-gen.mjs
// while a token is stored. Such a line is a red line unless it talks to the vendor's hosts only.
bool hands_user_token(std::string_view command, const PolicyEnv& env);

// The host names a command line sends to (URLs with or without a scheme, user info and ports
// stripped), lower-case.
std::vector<std::string> command_hosts(std::string_view command);
bool is_vendor_host(std::string_view host, std::string_view vendor_host);

}  // namespace orv::toolexec
