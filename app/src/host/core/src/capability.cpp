/*
 * Decides which plugin commands, URLs and file paths the page may use. build_capability turns the
 * fixed grant table and the vendor origin into a Capability; plugin_call_allowed then checks a
 * command with its window and page against it, and check_url checks a URL against one of its
 * pattern lists. libcurl splits the requested URL while patterns are cut by hand, and scheme,
 * host, port and path must all match. PathGrants keeps the paths admitted at run time behind one
 * mutex, and its readable joins them with the fixed skills scope.
 */
#include "host/capability.hpp"

#include "orv/text.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace orv::host {

namespace {

// The views point at the string literals of the table below, which live as long as the program; a
// row built from a shorter-lived string would dangle.
struct PluginGrant {
  std::string_view plugin;
  std::vector<std::string_view> commands;
};

// The granted commands, by plugin (148 keys).
const std::vector<PluginGrant>& grants() {
  // Built once, on the first call, so the returned reference stays valid. build_capability joins
  // the two parts into one key: "dialog" with "open" becomes plugin:dialog|open.
  static const std::vector<PluginGrant> table = {
      {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
               "version", "shell_version"}},
      {"autostart", {"disable", "enable", "is_enabled"}},
      // The remembered sign-in password in the desktop keyring.
      {"credentials", {"available", "delete", "get", "set"}},
      {"dialog", {"message", "open", "save"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"fs", {"exists", "mkdir", "read_dir", "read_file", "read_text_file", "read_text_file_lines",
              "read_text_file_lines_next", "scope-app-index", "scope-app-recursive"}},
      {"http", {"fetch", "fetch_cancel", "fetch_cancel_body", "fetch_read_body", "fetch_send"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
                "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
                "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                "set_text", "text"}},
      {"notification", {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
                        "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
                        "register_action_types", "register_listener", "remove_active", "request_permission", "show"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"resources", {"close"}},
      {"shell", {"open"}},
      {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
                "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
                "set_visible"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
      {"websocket", {"connect", "send"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window", {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
                  "inner_position", "inner_size", "is_always_on_top", "is_closable", "is_decorated", "is_enabled",
                  "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
                  "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
                  "scale_factor", "scene_identifier", "theme", "title", "close", "hide", "internal_toggle_maximize",
                  "maximize", "minimize", "set_focus", "show", "toggle_maximize", "unmaximize", "unminimize"}},
  };
  return table;
}

std::string lower(std::string_view s) { return orv::text::to_lower_ascii(s); }

// An unknown scheme gives an empty port, which port_matches then finds equal to an absent port in
// the URL.
std::string_view default_port(std::string_view scheme) {
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "http" || scheme == "ws") return "80";
  return "";
}

struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The parts in the form the matchers expect: scheme and host in lower case, the port filled in
// from the scheme when absent, the path at least "/". Query and fragment are not kept, so a
// pattern cannot restrict them.
struct ParsedUrl {
  std::string scheme, host, port, path;
};

Result<ParsedUrl> parse_url(std::string_view url) {
  std::unique_ptr<CURLU, CurlUrlFree> u(curl_url());
  if (!u) return fail("out of memory");
  // libcurl reads up to a NUL, which a string_view does not promise to have at its end.
  const std::string text(url);
  // Only what libcurl itself reads as an absolute URL with a scheme it knows, or ws/wss.
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return fail(fmt::format("not a valid URL: {}", url));
  }
  // libcurl hands out a string of its own, so it is copied and then released with curl_free. A
  // part the URL lacks comes back as an error code and becomes nullopt.
  auto part = [&](CURLUPart p, unsigned flags) -> std::optional<std::string> {
    char* v = nullptr;
    if (curl_url_get(u.get(), p, &v, flags) != CURLUE_OK || !v) return std::nullopt;
    std::string s(v);
    curl_free(v);
    return s;
  };
  if (part(CURLUPART_USER, 0) || part(CURLUPART_PASSWORD, 0) || part(CURLUPART_OPTIONS, 0)) {
    return fail(fmt::format("URL with user information refused: {}", url));
  }
  ParsedUrl out;
  out.scheme = lower(part(CURLUPART_SCHEME, 0).value_or(""));
  out.host = lower(part(CURLUPART_HOST, 0).value_or(""));
  // Hosts are compared as plain text, so one that still carries a percent escape is refused
  // instead of compared.
  if (out.host.empty() || out.host.find('%') != std::string::npos) return fail(fmt::format("URL host refused: {}", url));
  out.port = part(CURLUPART_PORT, 0).value_or(std::string(default_port(out.scheme)));
  // libcurl has already removed dot segments, because CURLU_PATH_AS_IS is not set: /api/../x
  // arrives as /x and cannot pass for a path under /api/.
  if (auto path = part(CURLUPART_PATH, 0); path && !path->empty()) {
    out.path = std::move(*path);
  } else {
    out.path.assign(1, '/');
  }
  return out;
}

// The dot stays in the compared suffix. With "*.a.example", x.a.example and x.y.a.example match,
// while a.example itself and xa.example do not; a pattern for subdomains therefore needs a second
// entry for the bare host.
bool host_matches(std::string_view pattern, std::string_view host) {
  if (pattern.starts_with("*.")) {
    const auto base = pattern.substr(1);  // ".x"
    return host.size() > base.size() && host.ends_with(base);
  }
  return pattern == host;
}

// No port in the pattern means the default port of the scheme, not any port. A trailing star
// compares the start: "180*" admits 180, 1800 and 18099 but not 8180.
bool port_matches(std::string_view pattern, std::string_view scheme, std::string_view port) {
  if (pattern.empty()) return port == default_port(scheme);
  if (pattern.ends_with('*')) return port.starts_with(pattern.substr(0, pattern.size() - 1));
  return pattern == port;
}

bool path_matches(std::string_view pattern, std::string_view path) {
  if (pattern.empty() || pattern == "/" || pattern == "/*") return true;
  if (pattern.ends_with("/*")) return path.starts_with(pattern.substr(0, pattern.size() - 1));
  return pattern == path;
}

// Returns a reference into the capability, so it must not outlive it. A value outside the three
// cases falls back to the http list.
const std::vector<std::string>& list_of(const Capability& c, UrlList list) {
  switch (list) {
    case UrlList::http: return c.http;
    case UrlList::open: return c.open;
    case UrlList::websocket: return c.websocket;
  }
  return c.http;
}

}  // namespace

Result<UrlPattern> parse_url_pattern(std::string_view text) {
  const auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return fail(fmt::format("bad URL pattern: {}", text));
  UrlPattern p;
  p.scheme = lower(text.substr(0, sep));
  auto rest = text.substr(sep + 3);
  const auto slash = rest.find('/');
  auto authority = rest.substr(0, slash);
  p.path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
  if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    p.port = std::string(authority.substr(colon + 1));
    authority = authority.substr(0, colon);
  }
  p.host = lower(authority);
  if (p.host.empty()) return fail(fmt::format("bad URL pattern: {}", text));
  return p;
}

// A URL that does not parse matches nothing, so false here does not tell a bad URL from a foreign
// one; check_url parses first for that reason.
bool url_matches(const UrlPattern& pattern, std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed) return false;
  return parsed->scheme == pattern.scheme && host_matches(pattern.host, parsed->host) &&
         port_matches(pattern.port, parsed->scheme, parsed->port) && path_matches(pattern.path, parsed->path);
}

// The origin may be a full one or a bare host name. "a.example" has no "://", fails to parse as a
// pattern and is then used as the host itself.
Capability build_capability(std::string_view vendor_origin) {
  Capability c;
  c.windows = {"main"};
  for (const auto& g : grants()) {
    for (const auto& cmd : g.commands) c.commands.insert(fmt::format("plugin:{}|{}", g.plugin, cmd));
  }
  auto origin = parse_url_pattern(vendor_origin);
  const std::string host = origin ? origin->host : std::string(vendor_origin);
  // The port of the origin is left out, so these patterns match the default https port only.
  const auto v = [&](std::string_view path) { return fmt::format("https://{}{}", host, path); };
  // The entries are alternatives and one match is enough, so overlapping or repeated ones do not
  // change the result.
  c.http = {v(""), v("/"), v("/api/*"), v("/engine/*"), fmt::format("https://www.{}/*", host), v(""), v("/"), v("/*"),
            "http://127.0.0.1:180*/api/*", "http://localhost:180*/api/*"};
  if (origin && origin->scheme == "http") {
    // A loopback stand-in of the vendor service (tests): its own origin, every path.
    c.http.push_back(fmt::format("http://{}{}{}/*", origin->host, origin->port.empty() ? "" : ":", origin->port));
  }
  // The starred entries cover subdomains only, hence the separate ones for the host itself.
  c.open = {v(""), v("/*"), fmt::format("https://*.{}", host), fmt::format("https://*.{}/*", host)};
  c.websocket = {fmt::format("wss://{}", host), fmt::format("wss://{}/*", host)};
  if (origin && origin->scheme == "http") {
    // The loopback stand-in's own WebSocket origin, and its pages for the opener (tests).
    const auto authority = fmt::format("{}{}{}", origin->host, origin->port.empty() ? "" : ":", origin->port);
    c.open.push_back(fmt::format("http://{}/*", authority));
    c.websocket.push_back(fmt::format("ws://{}", authority));
    c.websocket.push_back(fmt::format("ws://{}/*", authority));
  }
  // PathGrants::readable only asks whether this list is empty. The glob itself is not interpreted:
  // path_in_skills_scope tests for the same folders in code, so a change here must be made there
  // as well.
  c.paths = {"**/.opencode/skills/**"};
  return c;
}

bool command_granted(const Capability& capability, std::string_view key) {
  return capability.commands.find(key) != capability.commands.end();
}

std::string not_granted_text(std::string_view key) {
  return fmt::format("{} not allowed. Command not found", key);
}

// The URL is parsed first so that a malformed one gets its own error instead of the scope message.
// Entries that are not valid patterns are skipped, and an empty list refuses every URL.
Result<> check_url(const Capability& capability, UrlList list, std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed) return fail(std::move(parsed).error());
  for (const auto& entry : list_of(capability, list)) {
    auto p = parse_url_pattern(entry);
    if (p && url_matches(*p, url)) return {};
  }
  return fail(fmt::format("url not allowed on the configured scope: {}", url));
}

// Works on the text of the path alone and does not resolve links. After normalising,
// /w/.opencode/x/../skills/f counts as /w/.opencode/skills/f and passes; the skills folder itself
// passes too.
bool path_in_skills_scope(const std::filesystem::path& path) {
  if (!path.is_absolute()) return false;
  std::vector<std::string> parts;
  for (const auto& p : path.lexically_normal()) {
    const auto s = p.string();
    if (s == "..") return false;
    if (!s.empty() && s != "/") parts.push_back(s);
  }
  // Written as i + 1 < size because size - 1 would wrap around for the root path, which leaves no
  // parts.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] == ".opencode" && parts[i + 1] == "skills") return true;
  }
  return false;
}

// Paths are stored normalised because readable looks them up in that form. A picked folder opens
// itself and its direct children; recursive adds everything below it and has no effect on a file.
void PathGrants::add_pick(const std::filesystem::path& path, bool is_folder, bool recursive) {
  std::lock_guard lock(mutex_);
  const auto p = path.lexically_normal();
  (is_folder ? folders_ : files_).insert(p);
  if (is_folder && recursive) trees_.insert(p);
}

// Keeps the order of first declaration and drops repeats. readable does not consult this list.
void PathGrants::add_work_dir(const std::filesystem::path& dir) {
  std::lock_guard lock(mutex_);
  const auto d = dir.lexically_normal();
  if (std::find(work_dirs_.begin(), work_dirs_.end(), d) == work_dirs_.end()) work_dirs_.push_back(d);
}

// Returns a copy, so a caller can walk it without the lock while add_work_dir grows the original.
std::vector<std::filesystem::path> PathGrants::work_dirs() const {
  std::lock_guard lock(mutex_);
  return work_dirs_;
}

// Purely lexical: a relative path is refused, and a link is not followed, so its target needs a
// grant of its own.
bool PathGrants::readable(const Capability& capability, const std::filesystem::path& path) const {
  if (!path.is_absolute()) return false;
  const auto p = path.lexically_normal();
  for (const auto& part : p) {
    if (part == "..") return false;
  }
  if (!capability.paths.empty() && path_in_skills_scope(p)) return true;
  // The checks above touch no member, so the lock is taken only for the sets.
  std::lock_guard lock(mutex_);
  if (files_.count(p) || folders_.count(p)) return true;
  // With /a/b picked, /a/b/c passes here, but /a/b/c/d needs /a/b among the trees.
  if (p.has_parent_path() && folders_.count(p.parent_path()) > 0) return true;
  // Climbs from the parent: /a/b/c/d tries /a/b/c, /a/b, then /a. The path itself needs no try,
  // since add_pick puts a tree among the folders as well. The root is its own parent, which ends
  // the loop.
  for (auto up = p.parent_path(); !trees_.empty(); up = up.parent_path()) {
    if (trees_.count(up)) return true;
    if (up == up.parent_path()) break;
  }
  return false;
}

}  // namespace orv::host

#include "host/app_config.hpp"

namespace orv::host {

// Commands without the plugin: prefix pass here before window and page are looked at. For the
// others the grant is checked first, so an ungranted command gets the not-found text whatever the
// window.
Result<> plugin_call_allowed(const Capability& capability, std::string_view command, std::string_view window_label,
                             std::string_view page_url) {
  if (!command.starts_with("plugin:")) return {};
  // The file-system writes are not granted; the fs plugin answers them beneath the work
  // directories the interface declared, and nowhere else.
  const bool work_dir_write = command == "plugin:fs|write_text_file" || command == "plugin:fs|write_file";
  if (!work_dir_write && !command_granted(capability, command)) return fail(not_granted_text(command));
  if (std::find(capability.windows.begin(), capability.windows.end(), window_label) == capability.windows.end() ||
      !is_app_url(page_url)) {
    return fail(fmt::format("{} not allowed on this window or page", command));
  }
  return {};
}

}  // namespace orv::host
