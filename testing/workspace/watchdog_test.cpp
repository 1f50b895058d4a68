/*
 * Tests installing, querying and removing the systemd user timer that runs the watchdog. A shell
 * script takes the place of systemctl: it logs its arguments and keeps the enabled state as a file
 * beside itself, so the tests can check both the unit files and the exact order of calls. Another
 * test gives the written units to the real systemd-analyze, when the machine has it.
 */
#include "workspace/watchdog.hpp"

#include "../common/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

namespace fs = std::filesystem;
using namespace orv::workspace;
using orv::testing::read_text;
using orv::testing::TempDir;
using orv::testing::write_text;

namespace {

// A fake systemctl: records its arguments, one call per line; "is-enabled" answers from a
// state file that "enable" and "disable" keep; FAIL_ENABLE makes "enable" fail on standard error.
const char* fake_systemctl = R"(#!/bin/sh
dir=$(dirname "$0")
echo "$*" >> "$dir/calls"
case "$2" in
  enable) if [ -f "$dir/fail-enable" ]; then echo "Failed to enable unit: boom" >&2; exit 1; fi; touch "$dir/enabled" ;;
  disable) rm -f "$dir/enabled" ;;
  is-enabled) [ -f "$dir/enabled" ] || exit 1 ;;
esac
exit 0
)";

// Points unit folder, executable and systemctl into places the test controls, so the user's own
// units are not touched.
struct Rig {
  TempDir tmp;
  WatchdogPlaces places;
  fs::path bin = tmp / "bin";
  Rig(fs::path exe = "/opt/Orvanta/app") {
    write_text(bin / "systemctl", fake_systemctl);
    // A script written as plain text has no execute bit and could not be started without this.
    fs::permissions(bin / "systemctl", fs::perms::owner_all);
    places.unit_dir = tmp / "config" / "systemd" / "user";
    places.executable = [exe]() -> orv::Result<fs::path> { return exe; };
    places.systemctl = (bin / "systemctl").string();
  }
  std::string calls() { return read_text(bin / "calls"); }
};

}  // namespace

TEST(Watchdog, InstallStatusUninstall) {
  Rig rig;
  EXPECT_EQ(watchdog_status(rig.places).value(), false);
  ASSERT_TRUE(watchdog_install(rig.places, 5));
  EXPECT_EQ(read_text(rig.places.unit_dir / "CalvaneWatchdog.service"), watchdog_service_text("/opt/Orvanta/app"));
  EXPECT_NE(read_text(rig.places.unit_dir / "CalvaneWatchdog.timer").find("OnUnitActiveSec=5min\n"), std::string::npos);
  EXPECT_EQ(watchdog_status(rig.places).value(), true);
  watchdog_uninstall(rig.places);
  EXPECT_EQ(watchdog_status(rig.places).value(), false);
  EXPECT_FALSE(fs::exists(rig.places.unit_dir / "CalvaneWatchdog.timer"));
  EXPECT_FALSE(fs::exists(rig.places.unit_dir / "CalvaneWatchdog.service"));
  // Installing disables the old timer first, reloads so that systemd reads the new unit files, and
  // only then enables. Uninstalling disables and reloads.
  EXPECT_EQ(rig.calls(),
            "--user is-enabled --quiet CalvaneWatchdog.timer\n"
            "--user disable --now CalvaneWatchdog.timer\n"
            "--user daemon-reload\n"
            "--user enable --now CalvaneWatchdog.timer\n"
            "--user is-enabled --quiet CalvaneWatchdog.timer\n"
            "--user disable --now CalvaneWatchdog.timer\n"
            "--user daemon-reload\n"
            "--user is-enabled --quiet CalvaneWatchdog.timer\n");
  watchdog_uninstall(rig.places);  // nothing there: still fine
}

TEST(Watchdog, Failures) {
  Rig rig;
  ASSERT_TRUE(watchdog_install(rig.places, 5));
  // The interval is checked before any change, so the timer from the first install is still
  // enabled.
  EXPECT_EQ(watchdog_install(rig.places, 0).error(), "间隔分钟数必须大于 0");
  EXPECT_TRUE(watchdog_status(rig.places).value()) << "an interval of 0 leaves the task untouched";

  write_text(rig.bin / "fail-enable", "");
  // What systemctl wrote to standard error is added unchanged, line end included.
  EXPECT_EQ(watchdog_install(rig.places, 5).error(), "schtasks 注册失败：Failed to enable unit: boom\n");

  auto missing = rig.places;
  // A program that cannot be started gives other messages than one that runs and fails.
  missing.systemctl = (rig.tmp / "no-such-systemctl").string();
  EXPECT_TRUE(watchdog_install(missing, 5).error().starts_with("schtasks 调用失败："));
  EXPECT_TRUE(watchdog_status(missing).error().starts_with("schtasks 查询失败："));

  auto no_exe = rig.places;
  no_exe.executable = []() -> orv::Result<fs::path> { return orv::fail(std::string("gone")); };
  EXPECT_EQ(watchdog_install(no_exe, 5).error(), "无法定位 exe 路径：gone");
}

TEST(Watchdog, QuotingForSystemd) {
  EXPECT_EQ(systemd_quoted("/opt/My App/app"), R"("/opt/My App/app")");
  // systemd reads % as the start of a specifier, so it is doubled; $ stays single.
  EXPECT_EQ(systemd_quoted("/opt/100%/a$b/app"), R"("/opt/100%%/a$b/app")");
  EXPECT_EQ(systemd_quoted(R"(/o"p\t)"), R"("/o\"p\\t")");
}

TEST(Watchdog, UnitsPassSystemdVerify) {
  if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0) GTEST_SKIP() << "no systemd-analyze";
  TempDir tmp;
  // The folder name puts a space, a % and a $ into the path, the characters that quoting has to
  // get right.
  const fs::path exe = tmp / "Orvanta 100% $HOME" / "app";
  write_text(exe, "#!/bin/sh\nexit 0\n");
  fs::permissions(exe, fs::perms::owner_all);
  Rig rig(exe);
  ASSERT_TRUE(watchdog_install(rig.places, 7));
  fs::create_directories(tmp / "runtime");
  ::chmod((tmp / "runtime").c_str(), 0700);
  const std::string command = "cd '" + rig.places.unit_dir.string() + "' && XDG_RUNTIME_DIR='" + (tmp / "runtime").string() +
                              "' XDG_CONFIG_HOME='" + (rig.tmp / "config").string() +
                              "' systemd-analyze verify --user CalvaneWatchdog.service CalvaneWatchdog.timer 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  const int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << output;
  // A warning can be printed with exit status 0, so the output must not mention the units either.
  EXPECT_EQ(output.find("CalvaneWatchdog"), std::string::npos) << output;
}
