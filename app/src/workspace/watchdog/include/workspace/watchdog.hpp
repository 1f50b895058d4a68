#pragma once
// The watchdog task "CalvaneWatchdog": starts the program's own executable with "--headless"
// every `intervalMin` minutes, so a program that is not running comes back (a running one only
// wakes). On Linux it is a pair of systemd user units in $XDG_CONFIG_HOME/systemd/user: a
// service that runs the program and a timer that starts it; `systemctl --user` registers,
// removes and queries them. A timer takes any interval, and the user manager carries the
// desktop's display variables.

#include "host/command.hpp"
#include "orv/platform.hpp"
#include "orv/result.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace orv::workspace {

inline constexpr std::string_view watchdog_name = "CalvaneWatchdog";

struct WatchdogPlaces {
  std::filesystem::path unit_dir;  // where the two unit files go
  // The running program's path (by default /proc/self/exe), or the system's error text.
  std::function<Result<std::filesystem::path>()> executable;
  std::string systemctl = "systemctl";  // looked up on PATH
};

// $XDG_CONFIG_HOME (else $HOME/.config)/systemd/user, this program, systemctl on PATH.
WatchdogPlaces default_watchdog_places(const platform::Host& host = platform::system_host());

// A path as one word of a systemd command line: in double quotes, with "\" and the quote escaped
// and "%" doubled ("$" stays single: a lone "$" is no variable to systemd).
std::string systemd_quoted(const std::string& path);

std::string watchdog_service_text(const std::filesystem::path& executable);
std::string watchdog_timer_text(std::uint32_t interval_min);

// Errors: "间隔分钟数必须大于 0", "无法定位 exe 路径：{}", "schtasks 调用失败：{}",
// "schtasks 注册失败：{}" (systemctl's standard error, or why a unit file could not be written).
Result<> watchdog_install(const WatchdogPlaces& places, std::uint32_t interval_min);
// Never fails: whatever is there is disabled and removed.
void watchdog_uninstall(const WatchdogPlaces& places);
// Whether the timer is enabled. Error: "schtasks 查询失败：{}".
Result<bool> watchdog_status(const WatchdogPlaces& places);

// watchdog_install, watchdog_uninstall, watchdog_status (Runs::blocking).
void register_watchdog_commands(host::CommandTable& table);

}  // namespace orv::workspace
