/*
 * Runs an MCP server as a child process and talks JSON-RPC with it, one message per line over its
 * standard streams. spawn_stdio_server prepares arguments, environment and stderr, starts the
 * child, wraps it in a StdioChannel, starts its reader threads, then sends "initialize" and lets
 * finish_handshake fetch the tool list. In the channel a caller registers its id in pending_,
 * writes a line and waits, while the stdout thread matches replies to ids. Stopping kills the
 * child, wakes the readers and joins them. The remaining functions shape launch data and tool
 * lists and keep secrets out of the log.
 */
#include "mcp/stdio_server.hpp"

#include "mcp/transport.hpp"
#include "orv/json.hpp"
#include "orv/line_reader.hpp"
#include "orv/log.hpp"
#include "orv/process.hpp"
#include "orv/text.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

namespace orv::mcp {

namespace {

// Checked before a line is added, so the buffer can pass it by one line: 8191 bytes held plus a
// 100-byte line and its newline makes 8292.
constexpr std::size_t kStderrCap = 8192;
constexpr std::size_t kStderrTailChars = 3000;
constexpr std::size_t kMaxErrorLine = 64u << 10;

// The newline goes first, then one carriage return, so "x\r\n" and "x\n" both become "x"; a '\r'
// inside the line stays.
void strip_line_end(std::string& line) {
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
}

// The last `chars` characters of a UTF-8 text.
std::string tail_chars(const std::string& text, std::size_t chars) {
  // Walks back from the end and counts only bytes that start a character; continuation bytes
  // (10xxxxxx) are passed over, so the cut never splits one. For "aé" (61 C3 A9) and chars = 1, A9
  // is not counted, C3 is, and "é" is returned. A shorter text comes back whole.
  std::size_t pos = text.size();
  std::size_t seen = 0;
  while (pos > 0 && seen < chars) {
    --pos;
    if ((static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80) ++seen;
  }
  return text.substr(pos);
}

// A child's standard streams as one connection.
class StdioChannel final : public Channel {
 public:
  StdioChannel(std::string name, process::Child child, McpTimings timings, std::size_t max_reply_line)
      : name_(std::move(name)), timings_(timings), max_reply_line_(max_reply_line), child_(std::move(child)), wake_(::eventfd(0, EFD_CLOEXEC)) {
    stdin_ = child_->take_stdin();
  }
  // The reader threads use this object's members, so they must be joined before any member is
  // destroyed.
  ~StdioChannel() override { terminate(); }

  // Must run before the first request: without the stdout reader nothing completes a waiting slot.
  // Each thread owns its descriptor and closes it when its function returns. A child without a
  // stderr pipe gets no second thread.
  void start_readers() {
    process::UniqueFd out = child_->take_stdout();
    process::UniqueFd err = child_->take_stderr();
    out_thread_ = std::thread([this, fd = std::move(out)]() mutable { read_output(std::move(fd)); });
    if (err) err_thread_ = std::thread([this, fd = std::move(err)]() mutable { read_errors(std::move(fd)); });
  }

  Result<nlohmann::json> request(std::string_view method, const nlohmann::json& params,
                                 const CallControl* control) override {
    const std::uint64_t id = next_id_.fetch_add(1);
    // Registered before the write, because the reader thread may see the reply before write_line
    // has even returned.
    auto slot = pending_->add(id);
    // The text goes before the wait: a large request is not held while its reply arrives.
    if (auto written = write_line(request_text(id, method, params)); !written) {
      pending_->remove(id);
      return fail(written.error());
    }
    const bool tools_call = method == "tools/call";
    const auto limit = tools_call ? timings_.tools_call : timings_.request;
    nlohmann::json reply;
    ReplySlot::Outcome outcome;
    {
      // The hook lives just as long as the wait. It captures the slot by value, so firing it never
      // touches a local of this call.
      CallControl::Hook hook;
      if (control) hook = control->on_fire([slot] { slot->cancel(); });
      outcome = slot->wait_for(control ? control->bound(limit) : limit, reply);
    }
    switch (outcome) {
      case ReplySlot::Outcome::reply:
        return interpret_stdio_reply(std::move(reply));
      case ReplySlot::Outcome::failed:
        // For a failed outcome the slot hands over the error text itself, as a JSON string in
        // reply.
        return fail(reply.get<std::string>());
      case ReplySlot::Outcome::closed:
        pending_->remove(id);
        return fail(std::string(kChannelClosed));
      case ReplySlot::Outcome::cancelled:
        pending_->remove(id);
        tell_cancelled(id, "cancelled by the user");
        return fail(cancelled_request_text(method));
      case ReplySlot::Outcome::timed_out:
        break;
    }
    // The entry goes before the server is told, so an answer that comes late no longer has a
    // waiter. The text below holds none of the signs is_dead_process_sign looks for, so call_tool
    // reports a time-out without restarting the server.
    pending_->remove(id);
    tell_cancelled(id, "timed out");
    return fail(fmt::format("MCP 调用 {} 超时（{}s）", method, tools_call ? 170 : 10));
  }

  Result<> notify(std::string_view method, const nlohmann::json& params) override {
    return write_line(notification_text(method, params));
  }

  // May be called again: the second call finds no child and no joinable thread. It must not run on
  // a reader thread, which would then join itself.
  void terminate() override {
    {
      // Held for the kill alone and released before the joins, so describe_state is not blocked
      // while the readers finish.
      std::lock_guard lock(child_mutex_);
      if (child_) {
        child_->kill_tree();
        child_.reset();
      }
    }
    if (wake_) {
      // An eventfd takes writes of exactly eight bytes. Both readers hold this descriptor, so they
      // can stop even if some other process still keeps the pipe open.
      const std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
    }
    // Keeps two callers from joining the same thread; the later one waits, then finds nothing
    // joinable.
    std::lock_guard lock(join_mutex_);
    if (out_thread_.joinable()) out_thread_.join();
    if (err_thread_.joinable()) err_thread_.join();
  }

  bool remote() const override { return false; }

  // The child's state for a failure report.
  std::string describe_state() {
    // The lock is kept through up to ten pauses of 10 ms, so a terminate() at the same moment can
    // wait about 100 ms.
    std::lock_guard lock(child_mutex_);
    if (!child_) return "无 child";
    // The output may end a moment before the process does.
    for (int i = 0; i < 10; ++i) {
      if (auto status = child_->peek()) {
        if (status->signal != 0) return fmt::format("已退出 code=None(signal {})", status->signal);
        return fmt::format("已退出 code={}", status->code);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "仍在运行（疑似挂起/启动慢）";
  }

  std::string stderr_tail() {
    std::lock_guard lock(stderr_mutex_);
    return tail_chars(stderr_buffer_, kStderrTailChars);
  }

 private:
  // The protocol's way to give a request up; the server may stop its work. Best effort.
  void tell_cancelled(std::uint64_t id, std::string_view reason) {
    (void)write_line(notification_text("notifications/cancelled", {{"reason", reason}, {"requestId", id}}));
  }

  Result<> write_line(const std::string& text) {
    // Callers and the stdout thread, which answers server requests, both write here. Text and
    // newline go out under one lock, or two messages could end up on one line.
    std::lock_guard lock(stdin_mutex_);
    if (!stdin_) return fail(std::string(kNoStdin));
    // is_dead_process_sign searches for the opening words of this message and the next one.
    // Rewording them here alone would stop call_tool from restarting a dead server.
    if (!process::write_all(stdin_.get(), text)) return fail(fmt::format("写 stdin 失败: {}", std::strerror(errno)));
    if (!process::write_all(stdin_.get(), "\n")) return fail(fmt::format("写换行失败: {}", std::strerror(errno)));
    return {};
  }

  void read_output(process::UniqueFd fd) {
    LineReader reader(fd.get(), wake_.get());
    reader.set_max_line(max_reply_line_);
    // A line past the cap is kept nowhere: only its top-level id is read on the way through.
    std::optional<ReplyIdScanner> scanner;
    // The scanner is made on a long line's first piece and keeps its state across pieces. The
    // overflow branch dereferences it, so it relies on a piece having arrived before that status.
    reader.set_overflow_sink([&](std::string_view piece) {
      if (!scanner) scanner.emplace();
      scanner->feed(piece);
    });
    std::string line;
    for (;;) {
      const auto status = reader.read_line(line);
      if (status == LineReader::Status::overflow) {
        // Its request fails now, not at its time-out; calls to one server run one at a time, so
        // a line without a usable id fails whatever waits.
        fail_oversize_reply(*pending_, *scanner, name_);
        // The next oversize line must start with a new scanner, not with the state of this one.
        scanner.reset();
        continue;
      }
      // Any other status ends the loop, and close_all then releases the requests still waiting.
      if (status != LineReader::Status::line) break;
      strip_line_end(line);
      auto parsed = parse_line(line);
      switch (parsed.kind) {
        case ParsedLine::Kind::reply:
          pending_->complete(parsed.id, std::move(parsed.message));
          break;
        case ParsedLine::Kind::server_request:
          (void)write_line(answer_to_server_request(parsed.message));
          break;
        case ParsedLine::Kind::server_notification:
        case ParsedLine::Kind::skip:
          break;
      }
    }
    // The process is gone (or being ended): nobody will answer what still waits.
    pending_->close_all();
  }

  void read_errors(process::UniqueFd fd) {
    LineReader reader(fd.get(), wake_.get());
    reader.set_max_line(kMaxErrorLine);
    std::string line;
    while (reader.read_line(line) == LineReader::Status::line) {
      strip_line_end(line);
      std::lock_guard lock(stderr_mutex_);
      // Once the cap is reached, lines are still read but dropped: a child whose stderr pipe fills
      // up would block on its next write. What is kept is therefore the earliest output, and
      // stderr_tail cuts from that.
      if (stderr_buffer_.size() < kStderrCap) {
        stderr_buffer_ += line;
        stderr_buffer_ += '\n';
      }
    }
  }

  std::string name_;
  McpTimings timings_;
  std::size_t max_reply_line_;
  // Guards child_, which terminate() empties while describe_state() may be polling it.
  std::mutex child_mutex_;
  std::optional<process::Child> child_;
  std::mutex stdin_mutex_;
  process::UniqueFd stdin_;
  process::UniqueFd wake_;
  std::shared_ptr<PendingRequests> pending_ = std::make_shared<PendingRequests>();
  std::atomic<std::uint64_t> next_id_{1};
  std::mutex stderr_mutex_;
  std::string stderr_buffer_;
  std::mutex join_mutex_;
  std::thread out_thread_, err_thread_;
};

// Opens (or truncates) the standard-error log file; absent when it cannot be created.
process::UniqueFd open_stderr_log(const McpOptions& options, std::string_view name) {
  // An empty result is not an error: spawn_stdio_server then leaves the stderr mode at its
  // default. O_TRUNC means each start, a restart included, discards the log of the run before.
  std::error_code ec;
  std::filesystem::path dir = options.stderr_dir;
  if (dir.empty()) dir = std::filesystem::temp_directory_path(ec);
  if (ec || dir.empty()) return {};
  const auto path = dir / stderr_log_name(name);
  return process::UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
}

void append_debug_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20)
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        else
          out += c;
    }
  }
  out += '"';
}

}  // namespace

std::string normalise_launch_arg(std::string_view arg) {
  constexpr std::string_view unc = "\\\\?\\UNC\\";
  constexpr std::string_view verbatim = "\\\\?\\";
  // The longer prefix must be tried first, since it also begins with the shorter one.
  // \\?\UNC\srv\share becomes \\srv\share, where the other rule would give UNC\srv\share; \\?\C:\x
  // becomes C:\x.
  if (arg.starts_with(unc)) return "\\\\" + std::string(arg.substr(unc.size()));
  if (arg.starts_with(verbatim)) return std::string(arg.substr(verbatim.size()));
  return std::string(arg);
}

// A substring match that ignores case, broad on purpose of hiding: "API_KEY" matches, and so does
// "keyboard".
bool is_secret_name(std::string_view name) {
  const std::string lower = text::to_lower_ascii(name);
  for (std::string_view word : {"key", "token", "secret", "password", "auth"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

std::string argv_for_log(const std::vector<std::string>& argv) {
  std::string out = "[";
  bool hide_next = false;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) out += ", ";
    const std::string& arg = argv[i];
    if (hide_next) {
      hide_next = false;
      append_debug_quoted(out, "***");
      continue;
    }
    const auto eq = arg.find('=');
    // The "name=value" form: --api-key=abc is logged as --api-key=***. Index 0 is the program
    // itself and is never masked.
    if (i > 0 && eq != std::string::npos && is_secret_name(std::string_view(arg).substr(0, eq))) {
      append_debug_quoted(out, arg.substr(0, eq + 1) + "***");
    } else {
      append_debug_quoted(out, arg);
      // The two-argument form: after --token the next argument is logged as ***. If that one
      // starts with '-', it counts as another option and nothing is hidden.
      hide_next = i > 0 && arg.starts_with('-') && eq == std::string::npos && is_secret_name(arg) &&
                  i + 1 < argv.size() && !argv[i + 1].starts_with('-');
    }
  }
  out += "]";
  return out;
}

// Logs the names alone, never the values. With no variables the result is empty, so the spawn line
// gets no env part.
std::string environment_for_log(const std::vector<std::pair<std::string, std::string>>& environment) {
  if (environment.empty()) return "";
  std::string out = " env=[";
  for (std::size_t i = 0; i < environment.size(); ++i) {
    if (i > 0) out += ", ";
    append_debug_quoted(out, environment[i].first);
  }
  out += "]";
  return out;
}

// Replaces byte by byte, so no path separator survives and the file stays in its directory. A
// two-byte "é" gives "__", and different names can meet: "a.b" and "a b" both give "a_b".
std::string stderr_log_name(std::string_view server_name) {
  std::string safe;
  for (const char c : server_name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    safe += ok ? c : '_';
  }
  return "qv-mcp-stderr-" + safe + ".log";
}

// Lenient by design of its returns: a result of the wrong shape gives an empty list, not an error,
// and an entry without a usable name is skipped while the others are kept.
std::vector<McpToolInfo> tools_from_list_result(const std::string& server_name, const nlohmann::json& result) {
  std::vector<McpToolInfo> tools;
  if (!result.is_object()) return tools;
  const auto list = result.find("tools");
  if (list == result.end() || !list->is_array()) return tools;
  for (const auto& item : *list) {
    auto name = json::get_string(item, "name");
    if (!name || name->empty()) continue;
    McpToolInfo tool;
    tool.server_name = server_name;
    tool.name = std::move(*name);
    tool.description = json::get_string(item, "description").value_or("");
    if (auto schema = item.find("inputSchema"); schema != item.end()) tool.input_schema = json::to_text(*schema);
    tools.push_back(std::move(tool));
  }
  return tools;
}

std::string tool_names_text(const std::vector<McpToolInfo>& tools) {
  std::string out;
  for (const auto& t : tools) {
    if (!out.empty()) out += ", ";
    out += t.name;
  }
  return out;
}

nlohmann::json initialize_params() {
  // json::object() is spelled out because an empty {} here would be sent as null.
  return {{"capabilities", nlohmann::json::object()},
          {"clientInfo", {{"name", "calvane"}, {"version", "0.9.9"}}},
          {"protocolVersion", "2024-11-05"}};
}

std::string server_info_text(const nlohmann::json& result) {
  if (!result.is_object()) return "";
  const auto info = result.find("serverInfo");
  return info == result.end() ? "" : json::to_text(*info);
}

// Needs an answered "initialize". name is stored in the tools as their server, while shown_name
// appears just in the log. The tool list is set only after both steps succeed.
Result<> finish_handshake(McpServer& server, const std::string& name, const std::string& shown_name) {
  // The protocol's lifecycle wants this notification before anything else.
  if (auto sent = mcp_notify(server, "notifications/initialized", nlohmann::json::object()); !sent)
    return fail(sent.error());
  auto listed = mcp_request(server, "tools/list", nlohmann::json::object());
  if (!listed) return fail(listed.error());
  auto tools = tools_from_list_result(name, *listed);
  log::info(kBridgeTarget, "[mcp] {} 提供 {} 个工具: {}", shown_name, tools.size(), tool_names_text(tools));
  server.set_tool_list(std::move(tools));
  return {};
}

Result<std::shared_ptr<McpServer>> spawn_stdio_server(const std::string& name, const LaunchCommand& launch,
                                                      const McpOptions& options) {
  if (launch.argv.empty()) return fail(std::string(kEmptyCommand));
  std::vector<std::string> argv;
  argv.reserve(launch.argv.size());
  for (const auto& a : launch.argv) argv.push_back(normalise_launch_arg(a));

  process::SpawnOptions spawn_options;
  spawn_options.argv = argv;
  // A built-in server receives the user's token. For any other one the variable is removed, so it
  // does not inherit a value from this process's environment.
  if (launch.builtin) {
    const std::string token = options.user_token ? options.user_token() : std::string();
    if (!token.empty()) spawn_options.env_set.emplace_back("QV_USER_TOKEN", token);
  } else {
    spawn_options.env_unset.emplace_back("QV_USER_TOKEN");
  }
  // After the token rule: a variable the user set for the server is the user's own value.
  for (const auto& variable : launch.environment) spawn_options.env_set.push_back(variable);
  process::UniqueFd stderr_log = open_stderr_log(options, name);
  if (stderr_log) {
    spawn_options.stderr_mode = process::Stdio::fd;
    // Only borrowed: stderr_log must stay open until spawn has returned, after which the parent's
    // copy is closed.
    spawn_options.stderr_fd = stderr_log.get();
  }

  log::info(kBridgeTarget, "[mcp] spawn {} argv={}{}", name, argv_for_log(argv), environment_for_log(launch.environment));
  auto child = process::spawn(spawn_options);
  stderr_log.reset();
  if (!child) return fail(fmt::format("启动 MCP server {} 失败: {}", name, child.error()));
  if (child->stdin_fd() < 0) return fail("无法获取 stdin");
  if (child->stdout_fd() < 0) return fail("无法获取 stdout");

  auto channel = std::make_shared<StdioChannel>(name, std::move(*child), options.timings, options.max_reply_line);
  channel->start_readers();
  // Stores the normalised argv and the environment, which call_tool passes back to this function
  // when it restarts the server.
  auto server = std::make_shared<McpServer>(channel, LaunchCommand{argv, launch.builtin, launch.environment});

  auto init = mcp_request(*server, "initialize", initialize_params());
  // The child's state and stderr are read while the channel still exists; once its last owner lets
  // go, the destructor ends the process.
  if (!init) {
    log::warn(kBridgeTarget, "[mcp] {} initialize 握手失败: {}（子进程状态：{}）stderr: {}", name, init.error(),
              channel->describe_state(), channel->stderr_tail());
    return fail(init.error());
  }
  log::info(kBridgeTarget, "[mcp] {} initialized: {}", name, server_info_text(*init));
  if (auto done = finish_handshake(*server, name, name); !done) return fail(done.error());
  return server;
}

}  // namespace orv::mcp
