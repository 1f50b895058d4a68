/*
 * Makes a randomly named folder under the system's temporary directory and sets up the host
 * commands with fakes as their states, then passes one named call to a dispatcher and returns the
 * reply its responder stored.
 */
#include "host_fakes.hpp"

#include <random>

namespace orv::host::testing {

TempDir::TempDir() {
  std::random_device rd;
  path = std::filesystem::temp_directory_path() / ("orv-host-" + std::to_string(rd()) + std::to_string(rd()));
  std::filesystem::create_directories(path);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Adding the owner's rights first lets removal work on a folder a test had locked; errors land
  // in ec because a destructor must not throw.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path, ec);
}

HostFixture::HostFixture() {
  register_host_commands(table);
  states.manage<ShellControl>(std::static_pointer_cast<ShellControl>(shell));
  states.manage<HostPaths>(std::static_pointer_cast<HostPaths>(paths));
  states.manage<FolderOpener>(std::static_pointer_cast<FolderOpener>(opener));
  states.manage<KeepAwake>(std::static_pointer_cast<KeepAwake>(keep_awake));
  states.manage<AppFlags>(flags);
}

std::optional<Reply> HostFixture::call(const std::string& name, nlohmann::json args) {
  Dispatcher dispatcher(table, states, runner);
  auto responder = std::make_unique<CapturingResponder>();
  // Taken before the responder moves into the call; afterwards that pointer is empty.
  auto slot = responder->slot;
  CommandCall c{name, Arguments(std::move(args)), std::move(responder)};
  if (!dispatcher.dispatch(c)) return std::nullopt;
  return *slot;
}

}  // namespace orv::host::testing
