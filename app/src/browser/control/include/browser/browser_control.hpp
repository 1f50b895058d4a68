#pragma once
// Browser control: launching (or re-attaching to) the automation browser, the DevTools session
// with its live preview and page events, the page operations, status, close and the profile
// commands, and the local bridge that `webhand` calls.
//
// One BrowserControl serves the whole program. It owns one I/O thread of its own, on which the
// DevTools session, its preview timer, every DevTools call and the bridge run; callers on other
// threads block until their call is answered. Launches are serialised. The bridge listener is
// started by the first launch and lives as long as this object; every launch hands it the token
// it settled on, and requests are checked against the latest one.

#include "browser/browser_state.hpp"
#include "browser/discovery.hpp"
#include "browser/stale_browsers.hpp"
#include "orv/port_wait.hpp"
#include "orv/result.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::browser {

// Texts of the DevTools call.
inline constexpr std::string_view text_no_link = "浏览器未启动或 CDP 连接已断开";
inline constexpr std::string_view text_session_gone = "CDP 任务已退出（浏览器可能已关闭）";
inline constexpr std::string_view text_no_reply = "CDP 任务未回包";

// Sends one named event with its JSON payload to the page; failures are ignored.
using EmitEvent = std::function<void(std::string_view event, std::string payload_json)>;

// Limits and places, all injectable so tests scale them down; the defaults are the program's.
struct BrowserSettings {
  std::uint16_t bridge_port = 9300;  // 0: any free port (tests)
  // Open bridge connections at most; at the cap the oldest one whose request has not fully
  // arrived is closed to admit the next.
  std::size_t bridge_max_connections = 64;
  // A connection's whole request (head and body) must arrive within this, else it is closed.
  std::chrono::milliseconds bridge_request_time{10'000};
  // After a failed accept (out of descriptors, for one) the listener waits this long.
  std::chrono::milliseconds bridge_accept_pause{100};
  net::PortWaitLimits port_wait{};
  StaleLimits stale{};
  std::chrono::milliseconds http_timeout{5'000};
  std::chrono::milliseconds page_target_window{10'000};
  std::chrono::milliseconds page_target_pause{300};
  std::chrono::milliseconds preview_period{800};
  std::chrono::milliseconds call_limit{30'000};
  std::chrono::milliseconds clear_pause{500};
  DiscoveryEnv discovery = system_discovery_env();
  std::vector<std::string> extra_browser_args{};  // appended after the seven arguments
  // Called with the new browser's process id right after it started, before its DevTools port is
  // waited for (tests hold the launch here until a stand-in browser is ready).
  std::function<void(std::uint32_t)> after_browser_start{};
};

// The program's settings: the defaults, with ORV_BROWSER_ARGS (split at blanks) as the extra
// browser arguments.
BrowserSettings settings_from_environment();

// Where a launch puts things.
struct LaunchPlaces {
  std::optional<std::filesystem::path> app_data_dir;  // holds the profile folder
  std::optional<std::filesystem::path> data_root;     // holds the bridge token file
};

class BrowserControl {
 public:
  explicit BrowserControl(BrowserSettings settings = settings_from_environment());
  ~BrowserControl();
  BrowserControl(const BrowserControl&) = delete;
  BrowserControl& operator=(const BrowserControl&) = delete;

  // browser_launch: {"kind","port","debug_url","version"} or the failure text.
  Result<nlohmann::ordered_json> launch(BrowserState& state, const LaunchPlaces& places, EmitEvent emit);

  // One DevTools call: the reply's result, or a failure text.
  Result<nlohmann::json> cdp_call(std::string_view method, const nlohmann::json& params);

  // The page operations (as the interface's commands answer them).
  Result<nlohmann::json> navigate(BrowserState& state, const std::string& url);
  Result<nlohmann::ordered_json> click(const std::string& selector);
  Result<nlohmann::ordered_json> type(const std::string& selector, const std::string& text);
  Result<nlohmann::json> evaluate(const std::string& js);
  Result<std::string> screenshot();

  // browser_status, browser_close, browser_clear_data, browser_data_info.
  nlohmann::ordered_json status(BrowserState& state);
  void close(BrowserState& state);
  Result<> clear_data(BrowserState& state, const std::optional<std::filesystem::path>& app_data_dir);
  Result<nlohmann::ordered_json> data_info(const std::optional<std::filesystem::path>& app_data_dir);

  // The port the bridge listens on; absent while it does not listen.
  std::optional<std::uint16_t> bridge_port() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The profile folder's size in bytes: every entry below it that is not a folder or a symbolic
// link, as its listing reports it; unreadable parts are skipped.
std::uint64_t profile_size_bytes(const std::filesystem::path& dir);

// size / 1,000,000 rounded to one decimal (halves away from zero).
double size_in_mb(std::uint64_t bytes);

}  // namespace orv::browser
