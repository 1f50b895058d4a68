#pragma once
// Finding the automation browser's executable and its profile folder.
//
// On Linux the candidates are, Chrome first: /opt/google/chrome/chrome, then on PATH
// google-chrome-stable, google-chrome, chromium, chromium-browser (all kind chrome); then
// /opt/microsoft/msedge/msedge and on PATH microsoft-edge-stable, microsoft-edge (kind edge).
// ORV_BROWSER names the executable outright (no search; kind edge when its file name holds
// "edge"). A candidate passes when something exists at its path (a folder passes too).

#include "browser/browser_state.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orv::browser {

struct FoundBrowser {
  std::filesystem::path path;
  BrowserKind kind = BrowserKind::chrome;
};

// Where the search looks: the environment (ORV_BROWSER, PATH) and a root folder that the fixed
// candidate paths are taken under ("/" for the real system; tests use a fake tree).
struct DiscoveryEnv {
  std::function<std::optional<std::string>(std::string_view)> env;
  std::filesystem::path root = "/";
};

// The real environment and file system.
DiscoveryEnv system_discovery_env();

// The first candidate that passes, with its kind; absent when none does.
std::optional<FoundBrowser> find_browser(const DiscoveryEnv& env);

// The executable of `name` in the PATH folders (each taken under env.root); absent when none exists.
std::optional<std::filesystem::path> path_lookup(const DiscoveryEnv& env, std::string_view name);

// The automation profile folder: "chrome-cdp" inside the app data dir (not created here).
inline constexpr std::string_view profile_folder_name = "chrome-cdp";
std::filesystem::path cdp_profile_dir(const std::filesystem::path& app_data_dir);

}  // namespace orv::browser
