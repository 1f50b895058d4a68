/*
 * Builds the program's fixed configuration once and derives the page's security policy, updater
 * endpoint and capability from one vendor origin. app_config() fills a function-local static on
 * first use and app_capability() builds its own static from that result, so the origin found first
 * holds for the whole process. The other functions look up a window entry and build or test page
 * addresses.
 */
#include "host/app_config.hpp"

#include "host/capability.hpp"
#include "vendor/vendor.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace orv::host {

std::string content_security_policy(std::string_view vendor_origin) {
  // An https origin admits its host and every subdomain; a loopback http origin (a stand-in of
  // the vendor service in tests) admits exactly itself.
  // The remote-control link is a WebSocket on the vendor's own host ("wss://host", or "ws://…"
  // for the loopback stand-in): an https or http source admits no ws/wss URL.
  std::string vendor;
  // For an https origin this is narrower than `vendor`: form-action takes the host alone, while
  // images, media and connections may also use its subdomains.
  std::string vendor_form;
  std::string vendor_socket;
  if (vendor_origin.starts_with("https://")) {
    const auto host = vendor_origin.substr(8);
    vendor = fmt::format("https://{0} https://*.{0}", host);
    vendor_form = fmt::format("https://{}", host);
    vendor_socket = fmt::format("wss://{}", host);
  } else {
    vendor = std::string(vendor_origin);
    vendor_form = vendor;
    vendor_socket = vendor_origin.starts_with("http://") ? fmt::format("ws://{}", vendor_origin.substr(7)) : vendor;
  }
  return fmt::format(
      "default-src 'self'; script-src 'self'; worker-src 'self' blob:; style-src 'self' 'unsafe-inline'; "
      "img-src 'self' data: blob: {0}; media-src 'self' blob: data: {0} http://127.0.0.1:*; "
      "font-src 'self' data:; connect-src 'self' http://ipc.localhost {0} {2} http://127.0.0.1:*; "
      "frame-ancestors 'none'; frame-src 'none'; object-src 'none'; base-uri 'self'; form-action 'self' {1}",
      vendor, vendor_form, vendor_socket);
}

const AppConfig& app_config() {
  static const AppConfig config = [] {
    auto origin = orv::vendor::vendor_origin();
    // Throwing leaves the static uninitialised, so the next call runs the lambda again.
    if (!origin) throw std::runtime_error(fmt::format("the vendor origin is unusable: {}", origin.error()));
    AppConfig c;
    c.product_name = "Orvanta";
    c.version = "1.0.2";
    c.identifier = "com.orvanta.desktop";
    c.package_name = "app";
    c.vendor_origin = *origin;
    c.windows.push_back(WindowEntry{"main", "index.html", "Orvanta", 1200, 800, 800, 600, false, true, true, true});
    c.tray = TrayConfig{"main-tray", "Orvanta", "Orvanta - your AI employees are on standby"};
    c.content_security_policy = content_security_policy(c.vendor_origin);
    c.updater_endpoint = orv::vendor::vendor_url(c.vendor_origin, "/desk/api/desktop/update/{{target}}/{{arch}}/{{current_version}}");
    return c;
  }();
  return config;
}

const Capability& app_capability() {
  static const Capability capability = build_capability(app_config().vendor_origin);
  return capability;
}

// Null when no label matches; otherwise the pointer leads into `config.windows` and lasts only
// while that vector is unchanged.
const WindowEntry* find_window_entry(const AppConfig& config, std::string_view label) {
  for (const auto& w : config.windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

// Leading slashes are dropped so that one slash separates origin and path: "//a" and "a" give the
// same result.
std::string page_url(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  return fmt::format("{}/{}", page_origin, path);
}

bool is_app_url(std::string_view url) {
  if (!url.starts_with(page_origin)) return false;
  const auto rest = url.substr(page_origin.size());
  // The character after the origin must end the host part, or a longer host that merely begins
  // with the same text would pass: the origin followed by ".x" leaves '.' and is refused.
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

}  // namespace orv::host
