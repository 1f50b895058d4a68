#pragma once
// Shared by the exec policy's parts: one view per simple command of a line, as the rules read it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "toolexec/containment.hpp"
#include "toolexec/exec_policy.hpp"
#include "toolexec/shell_line.hpp"

namespace orv::toolexec::detail {

std::string lower(std::string_view s);
bool contains(std::string_view hay, std::string_view needle);
bool one_of(std::string_view v, std::initializer_list<std::string_view> list);

struct CommandView {
  const SimpleCommand* cmd = nullptr;
  std::string verb;            // see verb_form; of the substituted command word when known
  bool verb_unknown = false;   // the command word is decided only when the line runs
  std::vector<std::string> args;  // lower-cased arguments, substituted where known
  std::vector<std::string> args_cased;  // the same in their own case
  std::string source_lower;    // the command's stretch of the line, lower-cased
  std::string words_lower;     // its words (quotes and backslashes removed) joined by spaces
};

// A command line read once for every rule.
struct BashLine {
  ShellLine line;
  // The run's environment, without the variables the line sets itself; `$PWD` is the work
  // directory (bash sets it so when the command starts).
  EnvLookup lookup;
  std::vector<CommandView> views;
  std::vector<std::vector<WriteTarget>> targets;  // per command
  std::optional<std::string> work_dir;  // as the line was read with
  // any_target_outside's answer once asked: the check resolves links and lists the directories
  // that patterns match, and the rules ask it more than once.
  mutable std::optional<bool> outside;
};
BashLine read_bash_line(std::string_view command, const PolicyEnv& env, const std::optional<std::string>& work_dir);

// True when the target of any command lies outside the work directory (the line's, which it
// must have).
bool any_target_outside(const BashLine& bash);

// The red-line test on a command line already read.
bool bash_red_line(std::string_view command, const BashLine& bash, const std::optional<std::string>& work_dir,
                   const PolicyEnv& env, std::string* why);
bool keyword_red_line(std::string_view arguments, const ToolArgs& args, std::string* why);
bool bash_sensitive(std::string_view command, const BashLine& bash, const std::optional<std::string>& work_dir);

// A path argument of a file tool with "~" and variables substituted; absent when unknown.
std::optional<std::string> expand_tool_path(std::string_view path, const PolicyEnv& env);

}  // namespace orv::toolexec::detail
