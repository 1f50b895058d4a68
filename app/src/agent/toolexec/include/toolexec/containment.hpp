#pragma once
// Work-directory containment: whether a path lies outside the user's work directory, and which
// paths a shell command line is about to write, delete or move.
//
// Paths follow POSIX rules: no case folding; "." and ".." and every symbolic link (a dangling
// one included) resolved on the real file system before anything is compared; a backslash is
// an ordinary character. A path counts as inside only when the file system agrees.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "toolexec/shell_line.hpp"

namespace orv::toolexec {

// Where a built-in tool opens `path`: an absolute path as given; otherwise, with a work
// directory, the work directory joined with it (its trailing "/" not doubled); without one the
// path as given.
std::string resolve_tool_path(std::string_view path, const std::optional<std::string>& work_dir);

// An absolute path with "." and ".." and every symbolic link resolved, following links that
// point nowhere as well. Names below the longest existing ancestor are resolved lexically. A
// relative path is taken from the process's current folder.
std::string normalize_path(std::string_view path);

// True when the normalized `path` is `dir` or lies below it (the separator is part of the test:
// "/w/proj2" is not inside "/w/proj").
bool is_within(std::string_view path, std::string_view dir);

// True when `path` (relative paths joined to the work directory) lies outside the work directory.
bool path_outside_workdir(std::string_view path, std::string_view work_dir);

// True when a pattern (see glob_pattern) holds an unescaped "*", "?" or "[".
bool has_pattern_character(std::string_view pattern);

// Calls `found` with each existing path that the absolute `pattern` matches as the shell matches
// file names (a leading dot only by a dot; "." and ".." are never listed), until it returns true.
// Reads at most `budget` directory entries in all, so that a pattern over a large tree costs a
// bounded time; returns false when that was not enough to see every match.
bool for_each_pattern_match(std::string_view pattern, std::size_t budget,
                            const std::function<bool(const std::string&)>& found);

// How many directory entries the policy reads for one pattern.
inline constexpr std::size_t kPatternEntryBudget = 10000;

// A path a command line is about to write, delete or move.
struct WriteTarget {
  std::string path;  // as the command will see it (variables and "~" substituted)
  std::string raw;   // as written
  // Relative paths are taken from here (absent: the work directory), after a `cd` in the line.
  std::optional<std::string> base;
  // The value cannot be known before the line runs (a substitution, an unset variable, a
  // directory change the reader cannot follow exactly, file names from xargs or find, a path
  // below a link or folder that an earlier command of the line makes or moves), or it is
  // written in a drive or UNC form: such a target never counts as inside.
  bool unknown = false;
  // `path` is a file-name pattern (see glob_pattern): it counts as inside only when no name it
  // can match, now or once earlier commands have run, leaves the work directory.
  bool pattern = false;
};

// The targets of each simple command of the line, in the order the shell runs them: redirection
// targets (except exactly /dev/null, /dev/stdout and /dev/stderr), then the operands of write
// verbs (rm, mv (every operand), cp (the destination), tee, touch, dd of=, the starting points of
// find -delete, …). Options ("-r", "--force") are never targets; an absolute path ("/",
// "/home/u") always is. `work_dir` is where the line starts (and `$PWD` until a `cd`); without
// it a directory change makes later relative targets unknown.
std::vector<std::vector<WriteTarget>> command_write_targets(const ShellLine& line, const EnvLookup& lookup,
                                                            const std::optional<std::string>& work_dir = std::nullopt);

// True when some target of the line lies outside the work directory.
bool command_escapes_workdir(const ShellLine& line, std::string_view work_dir, const EnvLookup& lookup);

// True when the target lies outside the work directory (an unknown one always does).
bool target_outside_workdir(const WriteTarget& target, std::string_view work_dir);
// True when one of the targets does.
bool any_target_outside(const std::vector<std::vector<WriteTarget>>& targets, std::string_view work_dir);

}  // namespace orv::toolexec
