#pragma once
// The compiled-in application configuration that the host reads: identity, the window list,
// the content security policy of the page, the tray declaration.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::host {

// The page's origin. The interface keeps its data in local storage and IndexedDB, which are
// keyed by origin: these never change.
inline constexpr std::string_view page_scheme = "orvanta";
inline constexpr std::string_view page_host = "app";
inline constexpr std::string_view page_origin = "orvanta://app";

struct WindowEntry {
  std::string label;
  std::string page;  // path of the page inside the embedded interface
  std::string title;
  int width = 1200;
  int height = 800;
  int min_width = 800;
  int min_height = 600;
  bool decorations = false;
  bool resizable = true;
  bool center = true;
  bool visible = true;
};

struct TrayConfig {
  std::string id;
  std::string title;
  std::string tooltip;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string package_name;
  // The vendor service's origin ("https://host", or a loopback "http://127.0.0.1:port" in tests):
  // the policy, the URL lists, the updater endpoint and the page's API base all come from it.
  std::string vendor_origin;
  std::vector<WindowEntry> windows;
  TrayConfig tray;
  std::string content_security_policy;
  std::string updater_endpoint;
};

struct Capability;

// The program's configuration, built on first use from constants and the vendor origin in force;
// throws when that origin is unusable.
const AppConfig& app_config();

// The page's capability for that configuration.
const Capability& app_capability();

// The content security policy for a vendor origin.
std::string content_security_policy(std::string_view vendor_origin);

// The first window entry labelled exactly `label`.
const WindowEntry* find_window_entry(const AppConfig& config, std::string_view label);

// The URL of a page of the embedded interface ("orvanta://app/<path>").
std::string page_url(std::string_view path);

// Whether a URL belongs to the page origin (scheme and host exactly).
bool is_app_url(std::string_view url);

}  // namespace orv::host
