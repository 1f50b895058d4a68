#pragma once
// The folders the host works with, behind one interface so tests can point them anywhere.

#include "orv/result.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace orv::host {

class HostPaths {
 public:
  virtual ~HostPaths() = default;
  // The data root by its rule, creating nothing beyond what the rule creates; absent when none.
  virtual std::optional<std::filesystem::path> resolve_data_root() const = 0;
  // The data root made usable (created, migrated); absent when none.
  virtual std::optional<std::filesystem::path> ensure_data_root() const = 0;
  // The per-application folder: the roaming application-data folder + "com.orvanta.desktop".
  virtual std::optional<std::filesystem::path> app_data_dir() const = 0;
  // The default work directory, created; its path text or the error text.
  virtual Result<std::string> default_work_dir() const = 0;
};

// The real folders of this user.
std::shared_ptr<HostPaths> system_paths();

// The folder for the log file and the agent database: the data root, else the app data dir,
// else the empty path (the process's current directory).
std::filesystem::path data_folder_or_fallback(const HostPaths& paths);

// Creates the folder and shows it in the desktop's file manager (`program`, xdg-open by
// default) without waiting for it. Errors "创建目录失败：{}" and "打开目录失败：{}".
Result<> open_in_file_manager(const std::filesystem::path& folder, const std::string& program = "xdg-open");

}  // namespace orv::host
