#pragma once
// What the interface's page may do through the shell's plugins: the granted command keys
// ("plugin:<name>|<command>"), the URL lists of the HTTP, open and WebSocket commands, and the
// path list of the file-system commands. Deny by default: a key not granted is refused, and a
// scoped command only reaches what a list admits.

#include "orv/result.hpp"

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace orv::host {

// One allow entry of a URL list. Host "*.x" admits every subdomain of x (not x itself); a port
// ending in "*" admits every port whose decimal form begins with the rest; no port: the scheme's
// default port only; path "" or "/" admits every path, "/p/*" every path beginning "/p/",
// anything else that path exactly. Query and fragment never matter.
struct UrlPattern {
  std::string scheme;
  std::string host;
  std::string port;
  std::string path;
};

// Reads "scheme://host[:port][path]"; fails on anything else.
Result<UrlPattern> parse_url_pattern(std::string_view text);

enum class UrlList { http, open, websocket };

struct Capability {
  std::vector<std::string> windows;  // label patterns: {"main"}
  std::set<std::string, std::less<>> commands;
  std::vector<std::string> http;       // scope numbers 1 to 5
  std::vector<std::string> open;       // scope number 6
  std::vector<std::string> websocket;  // scope numbers 7 and 8
  std::vector<std::string> paths;      // every file-system command
};

// The capability of the window "main" for a vendor origin ("https://host" or, in tests, a
// loopback "http://127.0.0.1:port", which the HTTP list then admits too).
Capability build_capability(std::string_view vendor_origin);

// Whether the key is one of the granted commands.
bool command_granted(const Capability& capability, std::string_view key);

// The refusal text of a command key that is not granted.
std::string not_granted_text(std::string_view key);

// Whether a URL is admitted by a list. The URL is parsed with libcurl's URL parser: a URL it
// refuses, with user information, or with a host that holds "%" is refused too.
Result<> check_url(const Capability& capability, UrlList list, std::string_view url);
bool url_matches(const UrlPattern& pattern, std::string_view url);

// What the file-system commands may touch beyond the capability's path list: the files and
// folders the user picked in the open dialog (a folder admits its direct files, or everything
// below it when picked as recursive), and the work
// directories the interface declared (read and written beneath, see host/fs_access.hpp).
class PathGrants {
 public:
  void add_pick(const std::filesystem::path& path, bool is_folder, bool recursive = false);
  void add_work_dir(const std::filesystem::path& dir);
  std::vector<std::filesystem::path> work_dirs() const;

  // Whether reading `path` (absolute, already resolved) is admitted by the list or a pick.
  bool readable(const Capability& capability, const std::filesystem::path& path) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::filesystem::path> files_;
  std::set<std::filesystem::path> folders_;
  std::set<std::filesystem::path> trees_;  // recursive folder picks
  std::vector<std::filesystem::path> work_dirs_;
};

// Whether an absolute path lies in or below a folder named ".opencode/skills" (the list entry
// "**/.opencode/skills/**").
bool path_in_skills_scope(const std::filesystem::path& path);

}  // namespace orv::host

namespace orv::host {

// The check on each plugin call: a granted key, from a window the capability names, on one of
// the application's own pages. Commands that are not plugin keys ("plugin:…") pass.
Result<> plugin_call_allowed(const Capability& capability, std::string_view command, std::string_view window_label,
                             std::string_view page_url);

}  // namespace orv::host
