#include "toolexec/bang.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "orv/json.hpp"
#include "orv/process.hpp"
#include "orv/text.hpp"
#include "turn/text.hpp"

namespace orv::toolexec {
namespace {

constexpr std::size_t kMaxChars = 50'000;
// A character takes 1 to 4 bytes (a byte that is not UTF-8 becomes one U+FFFD), so these bytes
// hold more than kMaxChars characters whenever more bytes follow them.
constexpr std::size_t kHeadBytes = 4 * (kMaxChars + 1);

// The bytes decoded; cut to kMaxChars characters with the mark when they are longer, or when
// `more` says the stream went on beyond them.
std::string decode(std::string_view bytes, bool more) {
  const std::string text = orv::text::to_valid_utf8(bytes);
  const std::string_view kept = turn::first_chars(text, kMaxChars);
  if (kept.size() == text.size() && !more) return text;
  return std::string(kept) + "\n…[truncated]";
}

// One output stream as far as the reply can show it: its first kHeadBytes bytes, and whether more
// came. The rest is read (so the command is not held on a full pipe) and dropped, so memory stays
// bounded whatever the command prints.
struct StreamHead {
  std::string bytes;
  bool more = false;
  void append(std::string_view got) {
    const std::size_t room = kHeadBytes - bytes.size();
    if (got.size() > room) more = true;
    bytes.append(got.substr(0, std::min(room, got.size())));
  }
  std::string text() const { return decode(bytes, more); }
};

nlohmann::ordered_json outcome(std::string_view status, std::string out, std::string err,
                               std::optional<int> code, std::optional<std::string_view> reason, std::string_view cmd) {
  nlohmann::ordered_json j;
  j["status"] = status;
  j["stdout"] = std::move(out);
  j["stderr"] = std::move(err);
  j["exit_code"] = code ? nlohmann::ordered_json(*code) : nlohmann::ordered_json(nullptr);
  j["reason"] = reason ? nlohmann::ordered_json(*reason) : nlohmann::ordered_json(nullptr);
  j["cmd"] = orv::text::to_valid_utf8(cmd);
  return j;
}

}  // namespace

std::string decode_output(std::string_view bytes) { return decode(bytes, false); }

orv::Result<nlohmann::ordered_json> run_bang_command(const BangArgs& args, const BangOptions& options) {
  const PermissionMode mode = permission_mode_from(args.permission_mode.value_or("auto"));
  const std::string line(orv::text::trim_unicode_space(args.cmd));
  if (line.empty()) return outcome("denied", "", "", std::nullopt, "Empty command", args.cmd);
  const std::string arguments = "{\"command\":" + orv::json::quote(line) + "}";
  const Rating rating = rate_tool_call(mode, "bash", arguments, args.work_dir, options.env);
  if (rating.decision == ExecDecision::deny)
    return outcome("denied", "", "", std::nullopt, "This command was blocked by the security policy", args.cmd);
  if (rating.decision == ExecDecision::ask && !args.approved)
    return outcome("need_approval", "", "", std::nullopt, "This command needs your confirmation", args.cmd);

  orv::process::SpawnOptions spawn;
  spawn.argv = {"/bin/sh", "-c", line};
  spawn.cwd = std::filesystem::path(args.work_dir.value_or("."));
  spawn.stdin_mode = orv::process::Stdio::null;
  auto child = orv::process::spawn(spawn);
  if (!child) return orv::fail(fmt::format("Failed to spawn command: {}", child.error()));

  const auto deadline = std::chrono::steady_clock::now() + options.limit;
  StreamHead out, err;
  pollfd fds[2] = {{child->stdout_fd(), POLLIN, 0}, {child->stderr_fd(), POLLIN, 0}};
  StreamHead* sinks[2] = {&out, &err};
  int open_streams = 2;
  char buf[65536];
  while (open_streams > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      child->kill_tree();
      return outcome("done", "", "Command timed out after 120s", 124, std::nullopt, args.cmd);
    }
    const int n = ::poll(fds, 2, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::string why = std::strerror(errno);
      child->kill_tree();
      return orv::fail(fmt::format("Failed to wait for command: {}", why));
    }
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      const ssize_t got = ::read(fds[k].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[k]->append(std::string_view(buf, static_cast<std::size_t>(got)));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[k].fd = -1;
        --open_streams;
      }
    }
  }
  // Both streams ended; the interpreter may still be finishing.
  std::optional<orv::process::ExitStatus> status;
  while (!(status = child->wait_for(std::chrono::milliseconds(100)))) {
    if (std::chrono::steady_clock::now() >= deadline) {
      child->kill_tree();
      return outcome("done", "", "Command timed out after 120s", 124, std::nullopt, args.cmd);
    }
  }
  const int code = status->signal ? 128 + status->signal : status->code;
  return outcome("done", out.text(), err.text(), code, std::nullopt, args.cmd);
}

}  // namespace orv::toolexec
