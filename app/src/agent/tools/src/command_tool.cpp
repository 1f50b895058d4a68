// The command tool: one `bash --noprofile --norc -c <command>` per call, in the work directory,
// standard input from /dev/null, in its own process group; output read line by line (streaming
// form) or whole (plain form), under the call's time limit.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "args.hpp"
#include "file_tools.hpp"
#include "llm/user_token.hpp"
#include "orv/process.hpp"
#include "orv/text.hpp"
#include "records/agent_event.hpp"

namespace orv::tools::detail {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kResultCap = 50'000;
// Each stream keeps a little more than the result can show: what lies beyond is cut anyway.
constexpr std::size_t kStreamKeep = kResultCap + 16;
constexpr std::size_t kPlainKeep = 64 * 1024;  // raw bytes; decoding never shortens them
// A line longer than this is passed on in pieces of this size.
constexpr std::size_t kMaxLine = 64 * 1024;

bool utf8_locale_in_force() {
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* v = std::getenv(name);
    if (v && *v) {
      const std::string lower = orv::text::to_lower_ascii(v);
      return lower.find("utf-8") != std::string::npos || lower.find("utf8") != std::string::npos;
    }
  }
  return false;
}

struct OwnedFd {
  int fd = -1;
  explicit OwnedFd(int f) : fd(f) {}
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
};

struct StreamState {
  int fd = -1;
  bool is_stderr = false;
  bool open = true;
  std::string partial;  // streaming: bytes of the line not yet ended
  std::string kept;     // streaming: the lines, each with a line feed; plain: the raw bytes
  bool overflow = false;
};

class CommandRun {
 public:
  CommandRun(const ToolCallContext& ctx, bool streaming) : ctx_(ctx), streaming_(streaming) {}

  void on_bytes(StreamState& s, std::string_view bytes) {
    if (!streaming_) {
      const std::size_t room = kPlainKeep - std::min(kPlainKeep, s.kept.size());
      s.kept.append(bytes.substr(0, room));
      if (bytes.size() > room) s.overflow = true;
      return;
    }
    s.partial.append(bytes);
    std::size_t start = 0;
    for (;;) {
      const std::size_t nl = s.partial.find('\n', start);
      if (nl == std::string::npos) break;
      std::string_view line(s.partial.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      deliver(s, line);
      start = nl + 1;
    }
    s.partial.erase(0, start);
    while (s.partial.size() > kMaxLine) {
      std::string_view piece = orv::text::cut_at_char_boundary(s.partial, kMaxLine);
      if (piece.empty()) piece = std::string_view(s.partial).substr(0, kMaxLine);
      deliver(s, piece);
      s.partial.erase(0, piece.size());
    }
  }

  void on_end(StreamState& s) {
    s.open = false;
    if (streaming_ && !s.partial.empty()) {
      deliver(s, s.partial);
      s.partial.clear();
    }
  }

  std::string stream_text(const StreamState& s) const {
    return streaming_ ? s.kept : orv::text::to_valid_utf8(s.kept);
  }

 private:
  void deliver(StreamState& s, std::string_view raw_line) {
    const std::string line = orv::text::to_valid_utf8(raw_line);
    if (s.kept.size() < kStreamKeep) {
      s.kept.append(line.substr(0, kStreamKeep - s.kept.size()));
      s.kept += '\n';
    } else {
      s.overflow = true;
    }
    if (ctx_.events) {
      std::string text = s.is_stderr ? "[stderr] " + line : line;
      text += '\n';
      (void)records::emit_event(*ctx_.events, records::events::ToolOutputDelta{ctx_.call_id, std::move(text)});
    }
  }

  const ToolCallContext& ctx_;
  bool streaming_;
};

// Reads what is there now; false at the end of the stream or on a read error.
bool read_available(int fd, std::string& into) {
  std::array<char, 16384> buf;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) {
      into.assign(buf.data(), static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      into.clear();
      return true;
    }
    return false;
  }
}

void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int poll_ms(Clock::time_point until) {
  if (until == Clock::time_point::max()) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count() + 1;
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

std::string assemble(const std::string& out, const std::string& err, int code) {
  std::string text = out;
  if (!err.empty()) {
    if (!out.empty()) text += '\n';
    text += "[stderr]\n";
    text += err;
  }
  text += "\n[exit code: " + std::to_string(code) + "]";
  if (text.size() > kResultCap) {
    text.resize(orv::text::cut_at_char_boundary(text, kResultCap).size());
    text += "\n...（输出过大，已截断）";
  }
  return text;
}

}  // namespace

ToolResult command_tool(const nlohmann::json& args, const ToolCallContext& ctx, const BuiltinOptions& options,
                        bool streaming) {
  auto command = text_arg(args, "command");
  if (!command) return orv::fail(missing("command"));
  const std::uint64_t seconds = count_arg(args, "timeout").value_or(120);

  orv::process::SpawnOptions spawn;
  spawn.argv = {"bash", "--noprofile", "--norc", "-c", *command};
  if (ctx.work_dir) spawn.cwd = std::filesystem::path(*ctx.work_dir);
  spawn.stdin_mode = orv::process::Stdio::null;
  spawn.own_process_group = true;
  if (!utf8_locale_in_force()) spawn.env_set.emplace_back("LC_ALL", "C.UTF-8");
  // The user token goes to a command only when the permission gate said so for this call.
  std::string token = ctx.user_token_allowed ? orv::llm::current_user_token() : std::string();
  if (!token.empty()) {
    spawn.env_set.emplace_back("QV_USER_TOKEN", std::move(token));
  } else {
    spawn.env_unset.emplace_back("QV_USER_TOKEN");
  }

  const auto started = Clock::now();
  const auto limit = std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(seconds, INT64_MAX / 1'000'000'000)));
  const auto deadline =
      seconds >= static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - started).count())
          ? Clock::time_point::max()
          : started + limit;
  const std::string timeout_text = "命令超时（" + std::to_string(seconds) + "s）";

  auto child = orv::process::spawn(spawn);
  if (!child) return orv::fail("启动命令失败: " + child.error());
  if (Clock::now() >= deadline) {
    child->kill_tree();
    return orv::fail(timeout_text);
  }

  // Wakes the wait below when the call is abandoned.
  auto wake = std::make_shared<OwnedFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  agent::CancelToken::Subscription watch;
  if (ctx.cancel) {
    watch = ctx.cancel->on_fire([wake] {
      const std::uint64_t one = 1;
      if (wake->fd >= 0) (void)!::write(wake->fd, &one, sizeof one);
    });
  }
  OwnedFd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(child->pid()), 0)));

  StreamState out;
  out.fd = child->stdout_fd();
  StreamState err;
  err.fd = child->stderr_fd();
  err.is_stderr = true;
  set_nonblocking(out.fd);
  set_nonblocking(err.fd);
  CommandRun run(ctx, streaming);

  std::optional<orv::process::ExitStatus> status;
  Clock::time_point drain_until = Clock::time_point::max();
  std::string chunk;
  for (;;) {
    if (ctx.cancel && ctx.cancel->fired()) {
      child->kill_tree();
      return orv::fail("已取消");
    }
    if (!status && Clock::now() >= deadline) {
      child->kill_tree();
      return orv::fail(timeout_text);
    }
    if (!status && (status = child->try_wait())) {
      // Exited: what is still in the pipes is read for a short while, then the run ends even if
      // something it left running keeps them open.
      drain_until = Clock::now() + options.exit_drain_grace;
    }
    if (!out.open && !err.open && status) break;
    if (status && Clock::now() >= drain_until) break;

    std::array<pollfd, 4> fds{};
    std::size_t n = 0;
    StreamState* index[2] = {nullptr, nullptr};
    for (StreamState* s : {&out, &err}) {
      if (s->open) {
        index[n] = s;
        fds[n++] = pollfd{s->fd, POLLIN, 0};
      }
    }
    const std::size_t stream_count = n;
    if (!status && exit_fd.fd >= 0) fds[n++] = pollfd{exit_fd.fd, POLLIN, 0};
    if (wake->fd >= 0) fds[n++] = pollfd{wake->fd, POLLIN, 0};
    Clock::time_point until = status ? drain_until : deadline;
    if (!status && exit_fd.fd < 0) until = std::min(until, Clock::now() + std::chrono::milliseconds(50));
    if (!status && !out.open && !err.open && exit_fd.fd < 0) until = std::min(until, Clock::now() + std::chrono::milliseconds(10));
    const int ready = ::poll(fds.data(), n, poll_ms(until));
    if (ready < 0 && errno != EINTR) {
      child->kill_tree();
      return orv::fail("命令执行失败: " + os_error_text(errno));
    }
    for (std::size_t i = 0; i < stream_count; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      StreamState& s = *index[i];
      // Read what there is, up to a bound per pass so the other stream is served too.
      for (int pass = 0; pass < 16 && s.open; ++pass) {
        if (!read_available(s.fd, chunk)) {
          run.on_end(s);
          break;
        }
        if (chunk.empty()) break;
        run.on_bytes(s, chunk);
      }
    }
  }
  if (out.open) run.on_end(out);
  if (err.open) run.on_end(err);

  const int code = status->signal == 0 ? status->code : -1;
  return assemble(run.stream_text(out), run.stream_text(err), code);
}

}  // namespace orv::tools::detail
