#pragma once
// What the browser tests share: a recording event sink and log, the local page server
// (python3's http.server over a folder of pages), raw loopback requests, base64, polling, and a
// look at /proc for the processes that run on a profile.

#include "../common/temp_dir.hpp"
#include "browser/browser_control.hpp"
#include "orv/log.hpp"
#include "orv/process.hpp"

#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace orv::browser::testing {

using orv::testing::read_text;
using orv::testing::TempDir;
using orv::testing::write_text;

// Events as the page would get them.
class RecordingEvents {
 public:
  EmitEvent sink() {
    return [this](std::string_view name, std::string payload) {
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::string(name), std::move(payload));
    };
  }
  std::vector<std::pair<std::string, std::string>> all() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> payloads(std::string_view name) const {
    std::vector<std::string> out;
    for (auto& [n, p] : all())
      if (n == name) out.push_back(p);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// Log lines, while it lives.
class RecordingLog {
 public:
  RecordingLog() {
    orv::log::install({std::getenv("ORV_TEST_TRACE") ? orv::log::Level::trace : orv::log::Level::info, {orv::log::make_callback_sink([this](orv::log::Level, std::string_view, std::string_view m) {
                         std::lock_guard lock(mutex_);
                         lines_.emplace_back(m);
                       })}});
  }
  ~RecordingLog() { orv::log::uninstall(); }
  std::string dump() const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }
  bool contains(std::string_view text) const {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));

// python3 -u -c `script` with `args` (standard input and error on /dev/null), and the first line
// it prints (without the line feed; empty when it printed none).
process::Child run_python(const std::string& script, const std::vector<std::string>& args, std::string& first_line);

// python3 -m http.server on 127.0.0.1 (a free port) over `folder`.
class PageServer {
 public:
  explicit PageServer(const std::filesystem::path& folder);
  std::string url(std::string_view path) const;

 private:
  process::Child child_;
  std::uint16_t port_ = 0;
};

// One raw request to 127.0.0.1:port: sends `bytes`, shuts the sending side when asked, and
// returns everything until the server closes.
std::string raw_request(std::uint16_t port, std::string_view bytes, bool shut_write = true);

// Ids of processes (any user) with the argument "--user-data-dir=<profile>".
std::vector<int> processes_on_profile(const std::filesystem::path& profile);
bool process_alive(int pid);

// The arguments the tests give Chromium (ORV_BROWSER_ARGS as the test's environment sets it).
BrowserSettings test_settings();

}  // namespace orv::browser::testing
