#pragma once
// Launch at login. On this desktop it is an XDG autostart entry
// "<config dir>/autostart/<package name>.desktop" that starts the program's own executable
// without arguments.

#include "orv/result.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace orv::host {

class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual Result<> enable() = 0;
  virtual Result<> disable() = 0;
  virtual Result<bool> is_enabled() = 0;
};

class XdgAutostart final : public Autostart {
 public:
  // `config_dir` is $XDG_CONFIG_HOME (or ~/.config); `executable` the program to start.
  XdgAutostart(std::filesystem::path config_dir, std::string package_name, std::string product_name,
               std::filesystem::path executable);

  Result<> enable() override;
  Result<> disable() override;  // a missing entry is no error; a failed removal is
  Result<bool> is_enabled() override;

  const std::filesystem::path& entry_path() const { return entry_; }

 private:
  std::filesystem::path entry_;
  std::string product_name_;
  std::filesystem::path executable_;
};

// The user's XDG configuration folder: $XDG_CONFIG_HOME when absolute, else $HOME/.config.
std::optional<std::filesystem::path> xdg_config_dir();

// The running program's executable (/proc/self/exe).
std::filesystem::path current_executable();

// One argument of a desktop entry's Exec key, quoted and escaped as the Desktop Entry format
// requires (the quoting rule, then the string escapes of the value, and "%%" for "%").
std::string desktop_exec_quote(std::string_view argument);

}  // namespace orv::host
