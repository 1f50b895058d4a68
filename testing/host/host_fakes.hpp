/*
 * Replaces the window, folders, opener and keep-awake with objects that record what they are asked
 * or answer from fields a test sets. HostFixture puts them into a state registry under their
 * interface types, beside the command table, and keeps the typed fakes for the test to read. Its
 * runner does posted work on the caller's own thread, so a command's effects can be checked as
 * soon as call returns.
 */
#pragma once
// Stand-ins for the window toolkit and the user's folders, and a way to call a command the way
// the page does.

#include "host/command.hpp"
#include "host/dispatcher.hpp"
#include "host/host_commands.hpp"
#include "host/host_paths.hpp"
#include "host/host_state.hpp"
#include "host/page_link.hpp"
#include "host/setup.hpp"
#include "host/shell_control.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orv::host::testing {

// A fresh temporary folder, removed at the end.
struct TempDir {
  TempDir();
  ~TempDir();
  std::filesystem::path path;
};

// Window requests succeed even when window is false; that flag only changes what has_main_window
// says. The calls list keeps their order, so a test can check, say, show before focus.
struct FakeShell : ShellControl {
  bool window = true;
  std::vector<std::string> calls;
  std::optional<int> quit_code;
  TrayMenu last_menu;
  bool has_main_window() override { return window; }
  Result<> show_main_window_only() override { return record("show"); }
  Result<> hide_main_window() override { return record("hide"); }
  Result<> unminimize_main_window() override { return record("unminimize"); }
  Result<> focus_main_window() override { return record("focus"); }
  // Only the code is kept and the process goes on; quit_code stays empty until a quit is asked
  // for.
  void quit(int code) override { quit_code = code; }
  Result<> set_tray_menu(const TrayMenu& menu) override {
    last_menu = menu;
    return record("set_tray_menu");
  }
  Result<> record(const char* what) {
    calls.emplace_back(what);
    return {};
  }
};

struct FakeEvents : EventSink {
  std::vector<std::pair<std::string, std::string>> emitted;
  Result<> emit(std::string_view event, std::string payload) override {
    emitted.emplace_back(std::string(event), std::move(payload));
    return {};
  }
};

struct FakePaths : HostPaths {
  // Both stay empty until a test fills them, and ensure_data_root creates no folder: it gives the
  // same root as resolve_data_root.
  std::optional<std::filesystem::path> root, app_data;
  Result<std::string> work_dir = fail("no work dir");
  std::optional<std::filesystem::path> resolve_data_root() const override { return root; }
  std::optional<std::filesystem::path> ensure_data_root() const override { return root; }
  std::optional<std::filesystem::path> app_data_dir() const override { return app_data; }
  Result<std::string> default_work_dir() const override { return work_dir; }
};

struct FakeOpener : FolderOpener {
  std::vector<std::filesystem::path> opened;
  Result<> open(const std::filesystem::path& folder) override {
    opened.push_back(folder);
    return {};
  }
};

struct CountingKeepAwake : KeepAwake {
  std::vector<bool> sets;
  void set(bool enabled) override { sets.push_back(enabled); }
};

// Runs posted work at once on the calling thread.
struct InlineRunner : TaskRunner {
  void post(std::move_only_function<void()> work) override { work(); }
};

struct CapturingResponder : Responder {
  // The slot is shared so the reply can be read after the responder has been moved away or
  // destroyed. It is empty until answer runs, and a second answer would replace the first.
  std::shared_ptr<std::optional<Reply>> slot = std::make_shared<std::optional<Reply>>();
  void answer(Reply reply) override { *slot = std::move(reply); }
};

// The host commands over fakes.
struct HostFixture {
  HostFixture();
  // Calls a command as the page would; the answer, or nullopt when the name is unknown
  // (nothing answered).
  std::optional<Reply> call(const std::string& name, nlohmann::json args = nlohmann::json::object());

  CommandTable table;
  StateRegistry states;
  InlineRunner runner;
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
  std::shared_ptr<FakePaths> paths = std::make_shared<FakePaths>();
  std::shared_ptr<FakeOpener> opener = std::make_shared<FakeOpener>();
  std::shared_ptr<CountingKeepAwake> keep_awake = std::make_shared<CountingKeepAwake>();
  std::shared_ptr<AppFlags> flags = std::make_shared<AppFlags>();
};

}  // namespace orv::host::testing
