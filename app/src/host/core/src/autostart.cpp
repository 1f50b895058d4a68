/*
 * Switches start at login on and off through one desktop entry file in the user's autostart
 * directory. The constructor fixes the file's path, enable() writes it, disable() removes it, and
 * is_enabled() reads it afresh each time, so the file itself is the only record of the setting.
 * The two free functions at the end find the configuration directory and the executable's path.
 */
#include "host/autostart.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace orv::host {

XdgAutostart::XdgAutostart(std::filesystem::path config_dir, std::string package_name, std::string product_name,
                           std::filesystem::path executable)
    : entry_(config_dir / "autostart" / (package_name + ".desktop")),
      product_name_(std::move(product_name)),
      executable_(std::move(executable)) {}

// The two passes must run in this order, since the second also doubles the backslashes the first
// one added: a$b becomes "a\$b" and then "a\\$b", quotes included.
std::string desktop_exec_quote(std::string_view argument) {
  // Quoting inside the Exec value: ", `, $ and \ take a backslash.
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // The value as a whole is a string of the format: each backslash is written twice (so a
  // quoted backslash becomes four), line breaks and tabs as escapes; "%" would start a field
  // code and is written "%%".
  std::string out;
  for (char c : quoted) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '%': out += "%%"; break;
      default: out += c;
    }
  }
  return out;
}

Result<> XdgAutostart::enable() {
  std::error_code ec;
  std::filesystem::create_directories(entry_.parent_path(), ec);
  if (ec) return fail(fmt::format("failed to create {}: {}", entry_.parent_path().string(), ec.message()));
  const auto temp = entry_.string() + ".tmp";
  {
    // Written beside the entry and renamed over it, so a reader meets the old file or the complete
    // new one. A failed open or write leaves the stream in a failed state, which the check after
    // flush() catches; the inner scope closes the file before the rename.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" << product_name_
        << "\nExec=" << desktop_exec_quote(executable_.string()) << "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
    if (!out.flush()) return fail(fmt::format("failed to write {}", temp));
  }
  std::filesystem::rename(temp, entry_, ec);
  if (ec) {
    std::filesystem::remove(temp, ec);
    return fail(fmt::format("failed to write {}: {}", entry_.string(), ec.message()));
  }
  return {};
}

Result<> XdgAutostart::disable() {
  std::error_code ec;
  std::filesystem::remove(entry_, ec);
  // An entry that is already gone counts as success, so disabling twice is harmless.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return fail(fmt::format("failed to remove {}: {}", entry_.string(), ec.message()));
  }
  return {};
}

Result<bool> XdgAutostart::is_enabled() {
  std::error_code ec;
  const bool exists = std::filesystem::exists(entry_, ec);
  if (ec) return fail(fmt::format("failed to read {}: {}", entry_.string(), ec.message()));
  if (!exists) return false;
  std::ifstream in(entry_);
  if (!in) return fail(fmt::format("failed to read {}", entry_.string()));
  std::string line;
  while (std::getline(in, line)) {
    // The file may exist and still be switched off by either of these lines. The comparison is
    // exact, so a variant with spaces around "=" does not count.
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
  }
  return true;
}

std::optional<std::filesystem::path> xdg_config_dir() {
  // A relative or empty XDG_CONFIG_HOME is ignored in favour of HOME; with neither usable the
  // result is empty.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x && std::filesystem::path(x).is_absolute()) {
    return std::filesystem::path(x);
  }
  if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h) / ".config";
  return std::nullopt;
}

std::filesystem::path current_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Linux keeps a link to the running program here; if it cannot be read, the bare name "app" is
  // returned, which is not an absolute path.
  return ec ? std::filesystem::path("app") : p;
}

}  // namespace orv::host
