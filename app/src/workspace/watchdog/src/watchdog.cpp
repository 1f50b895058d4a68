/*
 * Turns a minute interval into two systemd user unit files and drives systemctl to enable, remove
 * or query the timer. Installing always uninstalls first, then writes both files, reloads the user
 * manager and enables the timer. Nothing is kept in memory between calls: the unit files and the
 * user manager hold the whole state, and the places argument says where to find them. The command
 * handlers at the end pass the default places.
 */
#include "workspace/watchdog.hpp"

#include "orv/process.hpp"
#include "orv/safe_file.hpp"
#include "orv/text.hpp"

#include <fmt/format.h>

namespace orv::workspace {
namespace fs = std::filesystem;

namespace {

std::string service_file() { return std::string(watchdog_name) + ".service"; }
std::string timer_file() { return std::string(watchdog_name) + ".timer"; }

// Exists once systemctl has started and been waited for, whatever its exit status. A refusal by
// systemctl is therefore no error here; callers must check the status themselves.
struct Run {
  process::ExitStatus status;
  std::string error_output;
};

// Runs `systemctl --user <args>`, output discarded but standard error; an error when it cannot
// be started.
Result<Run> systemctl(const WatchdogPlaces& places, std::vector<std::string> args) {
  process::SpawnOptions options;
  options.argv = {places.systemctl, "--user"};
  for (auto& a : args) options.argv.push_back(std::move(a));
  options.stdin_mode = process::Stdio::null;
  options.stdout_mode = process::Stdio::null;
  options.stderr_mode = process::Stdio::pipe;
  auto child = process::spawn(options);
  if (!child) return fail(std::move(child).error());
  // Read to the end before waiting: a child that fills the pipe would otherwise block while this
  // process waits for it to exit.
  auto error_output = process::read_all(child->stderr_fd());
  auto status = child->wait();
  if (!status) return fail(std::move(status).error());
  return Run{*status, text::to_valid_utf8(error_output.value_or(""))};
}

}  // namespace

WatchdogPlaces default_watchdog_places(const platform::Host& host) {
  WatchdogPlaces places;
  fs::path config;
  // A relative XDG_CONFIG_HOME counts as unset and falls through to HOME.
  if (auto xdg = host.env("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->front() == '/') config = *xdg;
  else if (auto home = host.env("HOME")) config = fs::path(*home) / ".config";
  places.unit_dir = config / "systemd" / "user";
  // Looked up when called, so only an install can fail on it; removing and querying never need the
  // path.
  places.executable = []() -> Result<fs::path> {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(ec.message());
    return exe;
  };
  return places;
}

std::string systemd_quoted(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    // Escapes go in front of the character, so /a"5% comes out as "/a\"5%%" with its outer quotes.
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

std::string watchdog_service_text(const fs::path& executable) {
  return fmt::format(
      "[Unit]\n"
      "Description=Orvanta watchdog: starts the program when it is not running\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "ExecStart={} --headless\n",
      systemd_quoted(text::to_valid_utf8(executable.native())));
}

// OnActiveSec times the first start after the timer is enabled. OnUnitInactiveSec counts from the
// service's last stop: with 5, a program that exits after 12 minutes is due again at minute 17.
std::string watchdog_timer_text(std::uint32_t interval_min) {
  return fmt::format(
      "[Unit]\n"
      "Description=Orvanta watchdog: every {0} minutes\n"
      "\n"
      "[Timer]\n"
      "OnActiveSec={0}min\n"
      "OnUnitActiveSec={0}min\n"
      "OnUnitInactiveSec={0}min\n"
      "AccuracySec=10s\n"
      "\n"
      "[Install]\n"
      "WantedBy=timers.target\n",
      interval_min);
}

Result<> watchdog_install(const WatchdogPlaces& places, std::uint32_t interval_min) {
  // Tested before the uninstall, so a rejected 0 leaves an existing registration alone.
  if (interval_min == 0) return fail("间隔分钟数必须大于 0");
  // Stops an old timer too; enabling one that is already active would not restart it with the new
  // interval.
  watchdog_uninstall(places);
  auto exe = places.executable();
  if (!exe) return fail(fmt::format("无法定位 exe 路径：{}", exe.error()));

  std::error_code ec;
  fs::create_directories(places.unit_dir, ec);
  if (ec) return fail(fmt::format("schtasks 注册失败：{}", ec.message()));
  if (auto w = safe_file::replace_regular(places.unit_dir / service_file(), watchdog_service_text(*exe)); !w) {
    return fail(fmt::format("schtasks 注册失败：{}", w.error()));
  }
  if (auto w = safe_file::replace_regular(places.unit_dir / timer_file(), watchdog_timer_text(interval_min)); !w) {
    return fail(fmt::format("schtasks 注册失败：{}", w.error()));
  }
  // The reload must come first so that the manager sees the new files; --now also starts the timer
  // in this session instead of only at the next.
  for (auto args : {std::vector<std::string>{"daemon-reload"}, std::vector<std::string>{"enable", "--now", timer_file()}}) {
    auto run = systemctl(places, std::move(args));
    if (!run) return fail(fmt::format("schtasks 调用失败：{}", run.error()));
    if (!run->status.success()) return fail(fmt::format("schtasks 注册失败：{}", run->error_output));
  }
  return {};
}

void watchdog_uninstall(const WatchdogPlaces& places) {
  // The service is not stopped: a program it started is the user's running program.
  (void)systemctl(places, {"disable", "--now", timer_file()});
  std::error_code ec;
  // The single | makes both removals run; || would leave the service file behind whenever the
  // timer file was removed.
  const bool had_units = fs::remove(places.unit_dir / timer_file(), ec) | fs::remove(places.unit_dir / service_file(), ec);
  if (had_units) (void)systemctl(places, {"daemon-reload"});
}

Result<bool> watchdog_status(const WatchdogPlaces& places) {
  // The exit status carries the answer, so a timer that was never installed gives false, not an
  // error.
  auto run = systemctl(places, {"is-enabled", "--quiet", timer_file()});
  if (!run) return fail(fmt::format("schtasks 查询失败：{}", run.error()));
  return run->status.success();
}

void register_watchdog_commands(host::CommandTable& table) {
  table.add({"watchdog_install", host::Runs::blocking, [](host::CommandContext& ctx) -> host::Reply {
               auto interval = ctx.args().count("intervalMin");
               if (!interval) return fail(std::move(interval).error());
               if (auto ok = watchdog_install(default_watchdog_places(), *interval); !ok) return fail(std::move(ok).error());
               return nullptr;
             }});
  table.add({"watchdog_uninstall", host::Runs::blocking, [](host::CommandContext&) -> host::Reply {
               watchdog_uninstall(default_watchdog_places());
               return nullptr;
             }});
  table.add({"watchdog_status", host::Runs::blocking, [](host::CommandContext&) -> host::Reply {
               auto status = watchdog_status(default_watchdog_places());
               if (!status) return fail(std::move(status).error());
               return *status;
             }});
}

}  // namespace orv::workspace
