#include "host/app_config.hpp"

#include <fmt/format.h>

namespace orv::host {

std::string content_security_policy(std::string_view vendor) {
  const auto host = fmt::format("https://{}", vendor);
  const auto sub = fmt::format("https://*.{}", vendor);
  return fmt::format(
      "default-src 'self'; script-src 'self'; worker-src 'self' blob:; style-src 'self' 'unsafe-inline'; "
      "img-src 'self' data: blob: {0} {1}; media-src 'self' blob: data: {0} {1} http://127.0.0.1:*; "
      "font-src 'self' data:; connect-src 'self' http://ipc.localhost {0} {1} http://127.0.0.1:*; "
      "frame-ancestors 'none'; frame-src 'none'; object-src 'none'; base-uri 'self'; form-action 'self' {0}",
      host, sub);
}

const AppConfig& app_config() {
  static const AppConfig config = [] {
    AppConfig c;
    c.product_name = "Orvanta";
    c.version = "1.0.2";
    c.identifier = "com.orvanta.desktop";
    c.package_name = "app";
    c.vendor_host = "orvanta.com";
    c.windows.push_back(WindowEntry{"main", "index.html", "Orvanta", 1200, 800, 800, 600, false, true, true, true});
    c.tray = TrayConfig{"main-tray", "Orvanta", "Orvanta - your AI employees are on standby"};
    c.content_security_policy = content_security_policy(c.vendor_host);
    return c;
  }();
  return config;
}

const WindowEntry* find_window_entry(const AppConfig& config, std::string_view label) {
  for (const auto& w : config.windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

std::string page_url(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  return fmt::format("{}/{}", page_origin, path);
}

bool is_app_url(std::string_view url) {
  if (!url.starts_with(page_origin)) return false;
  const auto rest = url.substr(page_origin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

}  // namespace orv::host
