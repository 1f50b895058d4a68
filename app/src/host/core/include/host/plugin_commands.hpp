#pragma once
// The shell plugins' commands that need no display: app (version and names), fs (reads within
// the capability's path list and the user's picks; reads and writes beneath the work
// directories the interface declared), shell open (through one opener), and the answer of every
// granted key that has no meaning here.

#include "host/capability.hpp"
#include "host/command.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <string>

namespace orv::host {

// The most the file-system plugin reads into the page in one call, as for a preview (100 MiB):
// its answer is a list of byte values, some four times the file.
inline constexpr std::uint64_t max_page_read_bytes = 104'857'600;

// Opens a URL with the user's default handler (xdg-open); tests replace it.
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  virtual Result<> open(const std::string& url) = 0;
};

// `xdg-open <url>` through orv::process, not waited for beyond its start.
std::shared_ptr<UrlOpener> make_xdg_opener();

struct PluginContext {
  const Capability* capability = nullptr;
  std::shared_ptr<PathGrants> grants;
  std::shared_ptr<UrlOpener> opener;
  std::string product_name;
  std::string version;
  std::string identifier;
  // Whether a folder may be declared as a work directory (the workspace's own check).
  // Answers the folder's real path.
  std::function<Result<std::filesystem::path>(const std::string&)> validate_work_dir;
};

// The local page a clicked "file://" address names, when the system browser may open it: an
// existing .html or .htm file whose real path lies beneath a declared work directory. Answers
// that real path (what the opener is given); anything else answers nothing.
std::optional<std::filesystem::path> local_page_to_open(const PathGrants& grants, std::string_view url);

// Registers plugin:app|…, plugin:fs|…, plugin:shell|open, fs_declare_work_dirs.
void register_plugin_commands(CommandTable& table, PluginContext context);

// For every granted key that no command answers yet: a command that fails with
// "<key> is not available in this build".
void register_unavailable_plugin_commands(CommandTable& table, const Capability& capability);

// The keys beyond the capability that the fs plugin answers, only beneath declared work
// directories.
bool work_dir_only_key(std::string_view key);

}  // namespace orv::host
