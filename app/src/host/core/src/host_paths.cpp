/*
 * Connects the HostPaths interface to the data_root functions and opens a folder in a file
 * manager. data_folder_or_fallback only asks for paths, while open_in_file_manager creates the
 * folder, starts the program and returns without waiting for it.
 */
#include "host/host_paths.hpp"

#include "orv/data_root.hpp"

#include <fmt/format.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <system_error>
#include <thread>

extern char** environ;

namespace orv::host {

namespace {

class SystemPaths final : public HostPaths {
 public:
  std::optional<std::filesystem::path> resolve_data_root() const override { return data_root::resolve_data_root(); }
  std::optional<std::filesystem::path> ensure_data_root() const override { return data_root::ensure_data_root(); }
  std::optional<std::filesystem::path> app_data_dir() const override { return data_root::app_data_dir(); }
  Result<std::string> default_work_dir() const override { return data_root::default_work_dir(); }
};

}  // namespace

std::shared_ptr<HostPaths> system_paths() { return std::make_shared<SystemPaths>(); }

// The data root wins over the app data folder; when neither is known the result is an empty path,
// which callers must expect.
std::filesystem::path data_folder_or_fallback(const HostPaths& paths) {
  if (auto root = paths.resolve_data_root()) return *root;
  if (auto app = paths.app_data_dir()) return *app;
  return {};
}

Result<> open_in_file_manager(const std::filesystem::path& folder, const std::string& program) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(fmt::format("创建目录失败：{}", ec.message()));
  const std::string arg = folder.string();
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(arg.c_str()), nullptr};
  pid_t pid = 0;
  // posix_spawnp returns the error number itself instead of setting errno. No shell is involved,
  // so spaces in the folder name need no quoting.
  const int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0) return fail(fmt::format("打开目录失败：{}", std::strerror(rc)));
  // Not waited for by the caller; a small thread collects the exit so no zombie is left.
  std::thread([pid] {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }).detach();
  return {};
}

}  // namespace orv::host
