/*
 * Locates a browser executable using the environment lookup and root folder carried by a
 * DiscoveryEnv. An explicit override variable wins; otherwise a fixed list is probed in order, and
 * the first hit is returned with its browser kind. Every probed path is re-rooted first, so a
 * search can be aimed at another directory tree. No result is cached, and a failed search is an
 * empty optional, not an error.
 */
#include "browser/discovery.hpp"

#include "orv/platform.hpp"

#include <array>

namespace orv::browser {
namespace {

// Follows symbolic links, so a dangling link counts as absent.
bool passes(const std::filesystem::path& path) {
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  return !ec;
}

// Joining an absolute path directly would discard root, hence relative_path. With root /tmp/r,
// /opt/x becomes /tmp/r/opt/x.
std::filesystem::path under(const std::filesystem::path& root, const std::filesystem::path& absolute) {
  return root / absolute.relative_path();
}

}  // namespace

DiscoveryEnv system_discovery_env() {
  return DiscoveryEnv{[](std::string_view name) { return platform::system_host().env(name); }, "/"};
}

std::optional<std::filesystem::path> path_lookup(const DiscoveryEnv& env, std::string_view name) {
  const auto path_var = env.env ? env.env("PATH") : std::nullopt;
  if (!path_var) return std::nullopt;
  std::string_view rest = *path_var;
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    // Empty and relative entries are skipped, so the working directory never influences the
    // result.
    if (!dir.empty() && dir.front() == '/') {
      const auto candidate = under(env.root, std::filesystem::path(dir) / name);
      if (passes(candidate)) return candidate;
    }
    // No colon means the entry just tried was the last; substr had already taken the whole
    // remainder.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::optional<FoundBrowser> find_browser(const DiscoveryEnv& env) {
  // The override is returned as given, without a probe or re-rooting. Only its file name decides
  // the kind: /usr/bin/microsoft-edge is edge, and a name without "edge" is chrome.
  if (auto chosen = env.env ? env.env("ORV_BROWSER") : std::nullopt; chosen && !chosen->empty()) {
    const std::filesystem::path path(*chosen);
    const bool edge = path.filename().string().find("edge") != std::string::npos;
    return FoundBrowser{path, edge ? BrowserKind::edge : BrowserKind::chrome};
  }
  struct Candidate {
    BrowserKind kind;
    bool on_path;
    std::string_view name;
  };
  static constexpr std::array<Candidate, 8> candidates{{
      {BrowserKind::chrome, false, "/opt/google/chrome/chrome"},
      {BrowserKind::chrome, true, "google-chrome-stable"},
      {BrowserKind::chrome, true, "google-chrome"},
      {BrowserKind::chrome, true, "chromium"},
      {BrowserKind::chrome, true, "chromium-browser"},
      {BrowserKind::edge, false, "/opt/microsoft/msedge/msedge"},
      {BrowserKind::edge, true, "microsoft-edge-stable"},
      {BrowserKind::edge, true, "microsoft-edge"},
  }};
  // Array order is the preference: the chrome entries come before the edge ones.
  for (const auto& c : candidates) {
    if (c.on_path) {
      if (auto found = path_lookup(env, c.name)) return FoundBrowser{*found, c.kind};
    } else if (const auto path = under(env.root, std::filesystem::path(c.name)); passes(path)) {
      return FoundBrowser{path, c.kind};
    }
  }
  return std::nullopt;
}

std::filesystem::path cdp_profile_dir(const std::filesystem::path& app_data_dir) {
  return app_data_dir / profile_folder_name;
}

}  // namespace orv::browser
