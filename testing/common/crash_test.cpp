// Crash reports: the report's text and time, and real child processes failing in each way.

#include "orv/crash.hpp"
#include "orv/process.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

namespace fs = std::filesystem;
using orv::testing::TempDir;

namespace {

// std::getline drops each '\n', and a final newline adds no empty last entry, so "a\nb\n" gives
// two lines. Blank lines in between are kept, which lets the tests below address report lines by
// fixed index.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// What the parent can observe of one child. If the child can't be started, this comes back with
// its defaults, so the reports list is empty.
struct ChildRun {
  orv::process::ExitStatus status;
  std::string out, err;
  std::vector<fs::path> reports;
};

// Runs the helper program in the given failure mode, drains its output, waits for it and then
// lists the crash folder. The report paths point into tmp, so tmp must outlive the result. Reports
// of earlier runs on the same tmp would be listed too.
ChildRun run_crash_child(const TempDir& tmp, const std::string& mode, bool with_root = true) {
  // Both home variables point into the temporary folder, so a report can't land in the real user's
  // configuration.
  std::vector<std::pair<std::string, std::string>> env = {{"HOME", tmp.path() / "home"},
                                                          {"XDG_CONFIG_HOME", tmp.path() / "config"},
                                                          {"ORV_DRIVE_LIST", ""}};
  std::vector<std::string> unset;
  if (with_root) {
    env.emplace_back("QV_DATA_ROOT", tmp.path() / "root");
  } else {
    unset = {"QV_DATA_ROOT", "HOME", "XDG_CONFIG_HOME"};
    // Unsetting the variables is not enough: the HOME and XDG_CONFIG_HOME entries must leave the
    // set list too, or both lists would name them. One slot is kept and overwritten with the drive
    // list.
    env.resize(1);
    env[0] = {"ORV_DRIVE_LIST", ""};
  }
  auto child = orv::process::spawn({.argv = {ORV_BINARY_DIR "/testing/common/crash_child", mode},
                                    .env_set = env,
                                    .env_unset = unset,
                                    .stdin_mode = orv::process::Stdio::null});
  EXPECT_TRUE(child) << child.error();
  ChildRun run;
  if (!child) return run;
  // Small outputs: read one stream after the other.
  run.out = orv::process::read_all(child->stdout_fd()).value_or("");
  // A child that filled this stream while stdout was still open could block, and the parent with
  // it, so a new mode must keep its output short.
  run.err = orv::process::read_all(child->stderr_fd()).value_or("");
  run.status = child->wait().value_or(orv::process::ExitStatus{});
  std::error_code ec;
  // With the error code passed in, a missing crash folder gives an empty range instead of an
  // exception. That is the normal result for modes that leave no report.
  for (const auto& e : fs::directory_iterator(tmp.path() / "root" / "crash", ec)) run.reports.push_back(e.path());
  return run;
}

}  // namespace

TEST(Crash, TimeTextIsFixedUtcPlusEight) {
  using namespace std::chrono;
  // 13:07:09 UTC plus eight hours is 21:07:09. The 999 milliseconds are cut off, not rounded up to
  // :10.
  const auto t = sys_days{year{2026} / 3 / 5} + hours(13) + minutes(7) + seconds(9) + milliseconds(999);
  EXPECT_EQ(orv::crash::local_time_text(t), "2026-03-05 21:07:09");
  EXPECT_EQ(orv::crash::file_safe_time_text("2026-03-05 21:07:09"), "2026-03-05_21-07-09");
  // Times before 1970 are clamped to the epoch, which reads 08:00:00 at UTC+8.
  EXPECT_EQ(orv::crash::local_time_text(sys_days{year{1969} / 6 / 1}), "1970-01-01 08:00:00");
  // 16:00 plus eight hours is midnight, so the leap day rolls over into 1 March.
  EXPECT_EQ(orv::crash::local_time_text(sys_days{year{2024} / 2 / 29} + hours(16)), "2024-03-01 00:00:00");
  EXPECT_EQ(orv::crash::local_time_text(sys_days{year{1999} / 12 / 31} + hours(23)), "2000-01-01 07:00:00");
}

TEST(Crash, ReportTextLayout) {
  // The message is inserted unchanged, so its line break moves every later line down by one. Tests
  // that index report lines need a one-line message.
  const std::string report =
      orv::crash::format_report("2026-03-05 21:07:09", "src/main.cpp:10:5", "two\nlines", "0: frame a\n1: frame b");
  EXPECT_EQ(report,
            "Calvane Panic 报告\n"
            "=====================================================================\n"
            "时间:    2026-03-05 21:07:09\n"
            "位置:    src/main.cpp:10:5\n"
            "信息:    two\nlines\n"
            "版本:    0.9.9\n"
            "OS:      linux\n"
            "arch:    x86_64\n"
            "----------------------------------\n"
            "Backtrace:\n"
            "0: frame a\n1: frame b\n");
}

TEST(Crash, CrashFolderFollowsTheDataRootThenTheLegacyFolder) {
  class Host : public orv::platform::Host {
   public:
    std::map<std::string, std::string> vars;
    std::optional<std::string> env(std::string_view name) const override {
      auto it = vars.find(std::string(name));
      return it == vars.end() ? std::nullopt : std::optional(it->second);
    }
    std::vector<fs::path> fixed_drives() const override { return {}; }
  } host;
  TempDir tmp;
  EXPECT_FALSE(orv::crash::crash_dir(host).has_value());
  host.vars["XDG_CONFIG_HOME"] = tmp / "cfg";
  EXPECT_EQ(orv::crash::crash_dir(host), tmp / "cfg" / "com.calvane.desktop" / "crash");
  // XDG_CONFIG_HOME stays set here, so the result shows that the data root takes precedence.
  host.vars["QV_DATA_ROOT"] = tmp / "root";
  EXPECT_EQ(orv::crash::crash_dir(host), tmp / "root" / "crash");
  EXPECT_FALSE(fs::exists(tmp / "root" / "crash")) << "nothing is created before a report";
}

TEST(Crash, EachFatalFaultLeavesExactlyOneReportAndExits101) {
  struct Case {
    std::string mode;
    std::string message_prefix;
  };
  // Only the start of the message line is compared, since the fault address after "0x" differs
  // from run to run.
  const std::vector<Case> cases = {
      {"startup", "信息:    start-up step failed"},
      {"nonstring", "信息:    <non-string panic payload>"},
      {"segv", "信息:    fatal signal SIGSEGV (11)"},
      {"worker_overflow", "信息:    fatal signal SIGSEGV (11) at address 0x"},
      {"library_overflow", "信息:    fatal signal SIGSEGV (11) at address 0x"},
      {"abort", "信息:    fatal signal SIGABRT (6)"},
      {"overflow", "信息:    fatal signal SIGSEGV (11) at address 0x"},
      {"terminate", "信息:    escaped an unguarded thread"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    TempDir tmp;
    const auto run = run_crash_child(tmp, c.mode);
    EXPECT_EQ(run.status.code, 101);
    // Even for a fatal signal the process must exit by itself with code 101. Death by the signal
    // would show up here as a non-zero value.
    EXPECT_EQ(run.status.signal, 0);
    ASSERT_EQ(run.reports.size(), 1u);
    const std::string name = run.reports[0].filename().string();
    // "panic-" is 6 characters, the time 19 and ".log" 4, so a valid name has exactly 29.
    EXPECT_TRUE(name.starts_with("panic-") && name.ends_with(".log") && name.size() == 6 + 19 + 4) << name;
    const std::string report = orv::testing::read_text(run.reports[0]);
    const auto lines = lines_of(report);
    // The header fills indexes 0 to 9, ending with "Backtrace:", and at least one frame must
    // follow at index 10.
    ASSERT_GE(lines.size(), 11u) << report;
    EXPECT_EQ(lines[0], "Calvane Panic 报告");
    // The offset counts bytes: two Chinese characters of 3 bytes each in UTF-8, a colon and four
    // spaces make 11. The time text starts right after them.
    EXPECT_EQ(lines[2].substr(0, 11), "时间:    ");
    EXPECT_EQ(orv::crash::file_safe_time_text(lines[2].substr(11)), name.substr(6, 19));
    EXPECT_TRUE(lines[4].starts_with(c.message_prefix)) << lines[4];
    EXPECT_EQ(lines[5], "版本:    0.9.9");
    EXPECT_EQ(lines[9], "Backtrace:");
    EXPECT_FALSE(lines[10].empty());
    EXPECT_EQ(report.find('\r'), std::string::npos);
    EXPECT_NE(run.err.find(report), std::string::npos) << "the same report goes to standard error";
  }
}

TEST(Crash, ASignalSentWithKillShowsNoFaultAddress) {
  TempDir tmp;
  const auto run = run_crash_child(tmp, "segv");
  ASSERT_EQ(run.reports.size(), 1u);
  // Equality matters here: the table above checks a prefix, which would also accept an address
  // after the signal number.
  EXPECT_EQ(lines_of(orv::testing::read_text(run.reports[0]))[4], "信息:    fatal signal SIGSEGV (11)");
}

TEST(Crash, ALibraryHandlerOnTopKeepsItsOwnFaultsButNotOurReports) {
  TempDir tmp;
  // Left on top, the library's handler has no stack to run on when the stack overflows.
  const auto lost = run_crash_child(tmp, "library_overflow_unreclaimed");
  EXPECT_EQ(lost.out, "a library handler is on top\n");
  EXPECT_EQ(lost.status.signal, SIGSEGV);
  EXPECT_TRUE(lost.reports.empty());
  // Reclaimed, the library still repairs the fault it owns, and the process goes on.
  const auto owned = run_crash_child(tmp, "library_owned_fault");
  EXPECT_EQ(owned.out, "the library handled its own fault: x\n");
  EXPECT_EQ(owned.status.code, 0);
  EXPECT_TRUE(owned.reports.empty());
}

TEST(Crash, PanicReportsWhereItWasRaised) {
  TempDir tmp;
  const auto run = run_crash_child(tmp, "startup");
  ASSERT_EQ(run.reports.size(), 1u);
  const auto lines = lines_of(orv::testing::read_text(run.reports[0]));
  // The number after the colon is not checked, so edits to the helper don't break this test.
  EXPECT_NE(lines[3].find("crash_child.cpp:"), std::string::npos) << lines[3];
}

TEST(Crash, FailedWorkOnAThreadEndsOnlyThatWork) {
  TempDir tmp;
  const auto run = run_crash_child(tmp, "thread");
  EXPECT_EQ(run.status.code, 0);
  EXPECT_EQ(run.out, "still running 0\n");
  EXPECT_NE(run.err.find("信息:    worker failed"), std::string::npos);
  EXPECT_NE(run.err.find("信息:    task failed"), std::string::npos);
  // Two failures in the same second write to the same file, so the count can be one or two.
  // Standard error is where both messages can be checked reliably.
  EXPECT_GE(run.reports.size(), 1u) << "two reports within one second share one file name";
}

TEST(Crash, WithoutAnyFolderTheReportGoesToStandardErrorOnly) {
  TempDir tmp;
  const auto run = run_crash_child(tmp, "startup", /*with_root=*/false);
  EXPECT_EQ(run.status.code, 101);
  EXPECT_TRUE(run.reports.empty());
  EXPECT_NE(run.err.find("Calvane Panic 报告"), std::string::npos);
}
