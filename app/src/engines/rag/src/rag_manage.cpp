#include "engines/rag_manage.hpp"

#include "orv/data_root.hpp"
#include "orv/json.hpp"
#include "orv/process.hpp"
#include "orv/text.hpp"

#include <fmt/format.h>

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace orv::engines {

namespace {

using Clock = std::chrono::steady_clock;

// Keeps what a stream gave, up to a cap (a run's answer is far smaller; the rest is dropped).
constexpr std::size_t max_kept_bytes = 64u << 20;

// The first `count` characters (Unicode scalar values) of valid UTF-8 text.
std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) {
    char32_t cp;
    pos += text::decode_utf8_at(text, pos, cp);
  }
  return std::string(text.substr(0, pos));
}

struct Stream {
  int fd = -1;
  std::string bytes;
  bool open() const { return fd >= 0; }
};

// Reads what is ready on the open streams, waiting at most `wait`; a stream at its end or with a
// read error is closed (what it gave so far stays).
void pump(std::array<Stream*, 2> streams, std::chrono::milliseconds wait) {
  std::array<pollfd, 2> fds{};
  int n = 0;
  std::array<Stream*, 2> polled{};
  for (auto* s : streams) {
    if (!s->open()) continue;
    fds[static_cast<std::size_t>(n)] = pollfd{s->fd, POLLIN, 0};
    polled[static_cast<std::size_t>(n)] = s;
    ++n;
  }
  if (n == 0) {
    ::usleep(static_cast<useconds_t>(wait.count() * 1000));
    return;
  }
  const int ready = ::poll(fds.data(), static_cast<nfds_t>(n), static_cast<int>(wait.count()));
  if (ready <= 0) return;
  char buffer[65536];
  for (int i = 0; i < n; ++i) {
    if (fds[static_cast<std::size_t>(i)].revents == 0) continue;
    auto* s = polled[static_cast<std::size_t>(i)];
    const auto got = ::read(s->fd, buffer, sizeof buffer);
    if (got > 0) {
      const auto keep = std::min<std::size_t>(static_cast<std::size_t>(got), max_kept_bytes - std::min(max_kept_bytes, s->bytes.size()));
      s->bytes.append(buffer, keep);
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
      s->fd = -1;  // the Child owns the descriptor and closes it
    }
  }
}

}  // namespace

std::optional<nlohmann::ordered_json> find_result_line(std::string_view output) {
  for (;;) {
    const auto nl = output.find('\n');
    auto line = text::trim_unicode_space(output.substr(0, nl));
    if (!line.empty() && line.front() == '{') {
      if (auto value = json::parse_ordered(line)) return std::move(*value);
    }
    if (nl == std::string_view::npos) break;
    output.remove_prefix(nl + 1);
  }
  return std::nullopt;
}

Result<nlohmann::ordered_json> rag_manage(const Places& places, const RagManageRequest& request,
                                          const RagRunTiming& timing) {
  const auto exe = rag_engine_exe(places);
  if (!exe) return fail("知识库引擎未安装。请在设置中开启知识库以自动下载，或稍候下载完成后再试。");
  const auto data = rag_dir(places);
  if (!data) return fail("无法定位应用配置目录");
  std::error_code ignored;
  std::filesystem::create_directories(*data, ignored);

  process::SpawnOptions options;
  options.argv = {exe->string(), "--manage", request.op, request.args};
  options.env_set = {{"QV_RAG_DATA_DIR", data->string()}};
  options.stdin_mode = process::Stdio::inherit;
  auto child = process::spawn(options);
  if (!child) return fail(fmt::format("启动知识库引擎失败：{}", child.error()));

  Stream out{child->stdout_fd(), {}};
  Stream err{child->stderr_fd(), {}};
  const auto deadline = Clock::now() + std::chrono::seconds(request.limit_seconds);
  std::optional<process::ExitStatus> status;
  for (;;) {
    status = child->try_wait();
    if (status) break;
    if (Clock::now() > deadline) {
      // The whole process group goes, so nothing the engine started lives on.
      child->kill_tree();
      return fail(fmt::format("知识库引擎超时（{}秒）", request.limit_seconds));
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pump({&out, &err}, std::clamp(left, std::chrono::milliseconds(1), timing.poll));
  }
  // Whatever is still in the pipes, for a short grace only.
  const auto drain_end = Clock::now() + timing.drain_grace;
  while ((out.open() || err.open()) && Clock::now() < drain_end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(drain_end - Clock::now());
    pump({&out, &err}, std::clamp(left, std::chrono::milliseconds(1), timing.poll));
  }

  if (!status->success()) {
    return fail(fmt::format("知识库引擎执行失败：{}", first_chars(text::to_valid_utf8(err.bytes), 300)));
  }
  const auto text_out = text::to_valid_utf8(out.bytes);
  if (auto result = find_result_line(text_out)) return std::move(*result);
  return fail(fmt::format("知识库引擎未返回有效结果：{}", first_chars(text_out, 200)));
}

}  // namespace orv::engines
