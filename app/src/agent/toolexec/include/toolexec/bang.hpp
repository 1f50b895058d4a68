#pragma once
// The chat box's direct shell command: the user's own command line, rated by the exec policy
// exactly like a bash tool call, refused or held for confirmation when the policy says so, and
// otherwise run through `/bin/sh -c` in the work directory, in a process group of its own, with
// a time limit at which the whole process tree is killed. Of each output stream only the start that
// the reply can show is kept; the rest is read and dropped, so memory stays bounded whatever the
// command prints.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "orv/result.hpp"
#include "toolexec/exec_policy.hpp"

namespace orv::toolexec {

struct BangArgs {
  std::string cmd;
  std::optional<std::string> work_dir;
  std::optional<std::string> permission_mode;
  bool approved = false;
};

struct BangOptions {
  std::chrono::milliseconds limit{120'000};  // texts name the real 120 s
  PolicyEnv env;
};

// The BangResult object {"status","stdout","stderr","exit_code","reason","cmd"}, or
// "Failed to spawn command: {}" / "Failed to wait for command: {}".
orv::Result<nlohmann::ordered_json> run_bang_command(const BangArgs& args, const BangOptions& options);

// UTF-8 with U+FFFD for bad bytes; past 50,000 characters cut, with "\n…[truncated]".
std::string decode_output(std::string_view bytes);

}  // namespace orv::toolexec
