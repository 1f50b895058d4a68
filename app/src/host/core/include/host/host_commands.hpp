#pragma once
// The commands whose bodies live in the host: the dispatcher's own small commands and the
// application commands (window, tray, quit, remote status, autostart).
//
// Their bodies take from the shared state: ShellControl, AppFlags, Autostart, KeepAwake,
// HostPaths and FolderOpener.

#include "host/command.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace orv::host {

// Shows a folder in the file manager.
class FolderOpener {
 public:
  virtual ~FolderOpener() = default;
  virtual Result<> open(const std::filesystem::path& folder) = 0;
};

// The file name of a sub-agent persona file: every character that is not alphabetic or
// numeric (Unicode), "_" or "-" becomes "_", then ".md".
std::string agent_md_file_name(std::string_view name);

// The persona file's content.
std::string agent_md_content(std::string_view description, std::string_view prompt);

// Adds the host's commands to the table.
void register_host_commands(CommandTable& table);

}  // namespace orv::host
