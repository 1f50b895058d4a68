/*
 * Turns a path handed to a tool into the one to open: the home prefix is expanded first, then a
 * relative path is joined to the working directory. The joining works on the text alone and never
 * looks at the disk. It understands both POSIX and Windows spellings, whatever platform it runs
 * on.
 */
#include "tools/path.hpp"

#include <cstdlib>

#include "orv/home_path.hpp"

namespace orv::tools {

namespace {

bool is_sep(char c) { return c == '/' || c == '\\'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool has_drive(std::string_view p) { return p.size() >= 2 && is_alpha(p[0]) && p[1] == ':'; }

// The Windows prefix of a path: "C:", "\\server\share", "\\?\C:", "\\.\device"; empty if none.
std::string_view windows_prefix(std::string_view p) {
  if (has_drive(p)) return p.substr(0, 2);
  if (p.size() >= 2 && p[0] == '\\' && p[1] == '\\') {
    if (p.size() >= 4 && (p[2] == '?' || p[2] == '.') && p[3] == '\\') {
      std::string_view rest = p.substr(4);
      // "\\?\C:\x" gives the six characters "\\?\C:".
      if (has_drive(rest)) return p.substr(0, 6);
      const auto end = rest.find('\\');
      return end == std::string_view::npos ? p : p.substr(0, 4 + end);
    }
    // \\server\share
    const auto server_end = p.find('\\', 2);
    if (server_end == std::string_view::npos) return p;
    const auto share_end = p.find('\\', server_end + 1);
    return share_end == std::string_view::npos ? p : p.substr(0, share_end);
  }
  return {};
}

bool is_absolute(std::string_view p) {
  if (!p.empty() && p[0] == '/') return true;  // POSIX (and //server/share)
  if (p.size() >= 2 && p[0] == '\\' && p[1] == '\\') return true;
  // "C:\x" is absolute, but "C:x" is not; resolve_tool_path deals with that form itself.
  return has_drive(p) && p.size() >= 3 && is_sep(p[2]);
}

}  // namespace

std::string resolve_tool_path(std::string_view path, const std::optional<std::string>& work_dir) {
  if (is_absolute(path) || !work_dir) return std::string(path);
  const std::string_view dir = *work_dir;
  if (has_drive(path)) return std::string(path);  // "C:x": a drive of its own replaces the directory
  const std::string_view prefix = windows_prefix(dir);
  if (!path.empty() && path[0] == '\\' && !prefix.empty()) {
    return std::string(prefix) + std::string(path);  // rooted, no drive: on the directory's drive
  }
  std::string out(dir);
  // The separator follows the directory's style: "/w" and "a" give "/w/a", "C:\w" and "a" give
  // "C:\w\a". An empty directory gets none, so that "a" does not turn into "/a".
  if (!out.empty() && !is_sep(out.back())) out += prefix.empty() ? '/' : '\\';
  out += path;
  return out;
}

orv::Result<std::string> tool_file_path(std::string_view path, const std::optional<std::string>& work_dir) {
  std::optional<std::string> home;
  // An unset HOME leaves `home` without a value, which differs from a HOME set to an empty string.
  if (const char* value = std::getenv("HOME")) home = value;
  auto expanded = orv::expand_home_prefix(path, home);
  if (!expanded) return orv::fail(std::string(kHomeUnplaced));
  return resolve_tool_path(*expanded, work_dir);
}

}  // namespace orv::tools
