/*
 * Runs the check and the install for the page, then hands the process over to the installed
 * version. Both commands obtain their own Updater when called, so no state passes between them:
 * the install repeats the check instead of relying on an earlier one. Progress travels as JSON
 * text through the host's EventSink while the result goes through the Responder. The answer must
 * be given before the restart is asked for, because a successful exec ends this process image
 * along with everything still queued in it.
 */
#include "workspace/update_commands.hpp"

#include "host/page_link.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>
#include <vector>

namespace orv::workspace {
namespace fs = std::filesystem;

namespace {

// Performs the restart on a detached thread, so the caller returns at once and can finish
// delivering its answer during the half-second wait. The path is captured by value because the
// caller's copy may be gone by then.
class ExecRestarter final : public Restarter {
 public:
  void restart(const fs::path& program) override {
    std::thread([program] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      // This process's own arguments, as it was started.
      std::ifstream in("/proc/self/cmdline", std::ios::binary);
      std::stringstream all;
      all << in.rdbuf();
      std::vector<std::string> args;
      std::string arg;
      while (std::getline(all, arg, '\0')) args.push_back(arg);
      // With no readable arguments a single entry is put in, which only fills the slot that the
      // loop below skips.
      if (args.empty()) args.push_back(program.string());
      std::vector<char*> argv;
      // The new program's path becomes argv[0], and copying starts at index 1 so the old program
      // name is dropped. The pointers refer into args and program, so neither may change before
      // execv.
      argv.push_back(const_cast<char*>(program.c_str()));
      for (std::size_t i = 1; i < args.size(); ++i) argv.push_back(args[i].data());
      argv.push_back(nullptr);
      // Descriptors from 3 up are marked close-on-exec, not closed, so the process keeps working
      // if execv fails and returns. Where the syscall is refused, the loop sets the same flag one
      // descriptor at a time, skipping numbers that are not open.
      if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = 3; fd < 65536; ++fd) {
          const int flags = ::fcntl(fd, F_GETFD);
          if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        }
      }
      ::execv(program.c_str(), argv.data());
    }).detach();
  }
};

std::string progress(std::string_view phase, std::uint64_t downloaded, std::uint64_t total, const std::string& version) {
  return nlohmann::json{{"phase", phase}, {"downloaded", downloaded}, {"total", total}, {"version", version}}.dump();
}

}  // namespace

std::shared_ptr<Restarter> exec_restarter() { return std::make_shared<ExecRestarter>(); }

void register_update_commands(host::CommandTable& table, ObtainUpdater obtain, std::shared_ptr<Restarter> restarter) {
  table.add({"check_for_update", host::Runs::task, [obtain](host::CommandContext&) -> host::Reply {
               auto updater = obtain();
               if (!updater) return fail(std::move(updater).error());
               auto offered = updater->check();
               if (!offered) return fail(fmt::format("检查更新失败：{}", offered.error()));
               if (!offered->has_value()) return nullptr;
               return fmt::format("{} → {}", (*offered)->current_version, (*offered)->version);
             }});

  host::CommandSpec install{"install_update", host::Runs::task, {}};
  install.deferred = [obtain, restarter](host::CommandContext& ctx, std::shared_ptr<host::Responder> responder) {
    auto updater = obtain();
    if (!updater) return responder->answer(fail(std::move(updater).error()));
    auto offered = updater->check();
    if (!offered) return responder->answer(fail(fmt::format("检查更新失败：{}", offered.error())));
    if (!offered->has_value()) return responder->answer(fail("当前已是最新版本，无需更新"));
    const AvailableUpdate& update = **offered;
    const std::string version = update.version;
    std::shared_ptr<host::EventSink> sink;
    // The sink is optional: without it the events are dropped and the install goes on.
    if (auto s = ctx.state<host::EventSink>("app")) sink = *s;
    auto emit = [&](std::string payload) {
      if (sink) (void)sink->emit(event_update_progress, std::move(payload));
    };
    emit(progress("downloading", 0, 0, version));
    std::uint64_t downloaded = 0;
    auto installed = updater->download_and_install(
        update,
        [&](std::size_t length, std::optional<std::uint64_t> total) {
          // The sum saturates: room is what still fits in 64 bits, so a larger piece stops the
          // counter at the maximum instead of wrapping it to a small number. An unknown total is
          // sent as 0.
          const auto room = std::numeric_limits<std::uint64_t>::max() - downloaded;
          downloaded += std::min<std::uint64_t>(length, room);
          emit(progress("downloading", downloaded, total.value_or(0), version));
        },
        [] {});
    if (!installed) return responder->answer(fail(fmt::format("安装失败：{}", installed.error())));
    emit(progress("done", 0, 0, version));
    responder->answer(host::JsonValue(fmt::format("已安装 v{}，即将重启", version)));
    if (restarter) restarter->restart(*installed);
  };
  table.add(std::move(install));
}

}  // namespace orv::workspace
