/*
 * Surrounds the real client with what its tests need: a node command line for a scripted server,
 * options with generous waits, and readers for what a run leaves in logs, files and /proc. A log
 * capture takes over the process-wide log while it exists, so it has to be created before the code
 * whose lines a test wants to see. Results that arrive from another thread or process are polled
 * for with a deadline instead of one fixed sleep.
 */
#pragma once
// Shared pieces of the tool-server client's tests: the stand-in server's command, log capture,
// process checks in /proc and an application handle over test folders.

#include "agent/agent_state.hpp"
#include "mcp/records.hpp"
#include "orv/log.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace orv::mcp::testing {

inline std::string standin_script() { return ORV_SOURCE_DIR "/testing/mcp/standin_mcp_server.mjs"; }
inline std::string node_modules() { return ORV_SOURCE_DIR "/testing/node_modules"; }

// The extra arguments follow the script path, so node hands them to the script instead of reading
// them as its own options.
inline LaunchCommand standin(std::vector<std::string> extra = {}, bool builtin = false) {
  std::vector<std::string> argv = {"node", standin_script()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return {std::move(argv), builtin};
}

// Waits that leave a loaded machine room; the tests that need short waits set their own.
inline McpOptions test_options(const std::filesystem::path& stderr_dir) {
  McpOptions options;
  options.timings.request = std::chrono::seconds(15);
  options.timings.tools_call = std::chrono::seconds(30);
  options.timings.stop_wait = std::chrono::milliseconds(300);
  options.stderr_dir = stderr_dir;
  options.user_token = [] { return std::string(); };
  return options;
}

// Every log line while it lives, as "LEVEL target message".
class LogCapture {
 public:
  LogCapture() {
    // The sink keeps a pointer to this object and may be called from whichever thread logs, hence
    // the lock around the vector.
    log::install({log::Level::debug, {log::make_callback_sink([this](log::Level level, std::string_view target,
                                                                      std::string_view message) {
                   std::lock_guard lock(mutex_);
                   lines_.push_back(std::string(log::level_name(level)) + " " + std::string(target) + " " +
                                    std::string(message));
                 })}});
  }
  // Uninstalling in the destructor body comes before the members are destroyed, so the log no
  // longer holds a sink that points at a dead mutex.
  ~LogCapture() { log::uninstall(); }
  // Returns a copy made under the lock, so a caller can walk the lines while other threads go on
  // logging.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool has(std::string_view part) {
    for (const auto& l : lines())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// True while the process exists and is not a zombie.
inline bool process_alive(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return false;
  std::string line;
  std::getline(in, line);
  // The command name stands in parentheses and may itself contain spaces or ')', so the search
  // runs from the end. In "12 (a) b) S 1" the last ')' is the one before " S", and the state
  // letter is two characters further on.
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  const char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Asks once more after the deadline, so a condition that came true during the last sleep still
  // counts, and a zero limit still gets one check.
  return done();
}

// A file that is missing or can't be opened reads as an empty string, the same as an empty file.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Hands back the two paths as given and creates neither folder.
class FolderApp final : public agent::AppHandle {
 public:
  FolderApp(std::filesystem::path resources, std::filesystem::path app_data)
      : resources_(std::move(resources)), app_data_(std::move(app_data)) {}
  std::filesystem::path resource_dir() const override { return resources_; }
  std::filesystem::path app_data_dir() const override { return app_data_; }

 private:
  std::filesystem::path resources_, app_data_;
};

}  // namespace orv::mcp::testing
