/*
 * Answers questions about the machine, such as user folders, drives and free space, and opens
 * folders on the desktop. Finding drives runs in steps: fixed_drives() reads the mount table,
 * parse_mountinfo() turns it into entries, and drive_candidates() filters and orders them, asking
 * sys_is_real_fixed_disk() about the devices still left. The last two steps take the text and the
 * device test as arguments, so they can run without the real system. Failed lookups give an empty
 * result rather than an error.
 */
#include "orv/platform.hpp"

#include "orv/safe_file.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/statvfs.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <thread>

extern char** environ;

namespace orv::platform {
namespace fs = std::filesystem;

namespace {

// mountinfo escapes blanks, tabs, new lines and backslashes as \ooo.
std::string unescape_mount_field(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const auto oct = field.substr(i + 1, 3);
      if (oct.size() == 3 && std::all_of(oct.begin(), oct.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        // Three octal digits of three bits each: \040 gives 0, 4 << 3 = 32 and 0, which is a
        // blank. An incomplete escape is copied as it stands.
        out += static_cast<char>(((oct[0] - '0') << 6) | ((oct[1] - '0') << 3) | (oct[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

bool is_excluded_fs_type(std::string_view type) {
  static const std::set<std::string_view> excluded = {
      // pseudo and memory file systems
      "proc", "sysfs", "devtmpfs", "devpts", "tmpfs", "ramfs", "cgroup", "cgroup2", "securityfs",
      "debugfs", "tracefs", "pstore", "bpf", "configfs", "fusectl", "mqueue", "hugetlbfs", "autofs",
      "binfmt_misc", "efivarfs", "overlay", "aufs", "squashfs", "nsfs", "rpc_pipefs", "selinuxfs",
      // network file systems
      "nfs", "nfs4", "cifs", "smb3", "smbfs", "ceph", "glusterfs", "9p", "afs", "davfs", "ncpfs",
      // optical media
      "iso9660", "udf"};
  // Types such as fuse.sshfs carry a helper's name after the prefix, so an exact lookup in the set
  // would miss them.
  if (type.starts_with("fuse")) return true;  // sshfs, network and user-space mounts
  return excluded.contains(type);
}

// Must keep the major:minor form of mountinfo's third field, as drive_candidates() compares the
// two as text.
std::string device_text(dev_t dev) { return std::to_string(major(dev)) + ":" + std::to_string(minor(dev)); }

// A real, non-removable, non-loop block device, judged from /sys/dev/block.
bool sys_is_real_fixed_disk(std::string_view device) {
  if (device.starts_with("0:")) return false;  // anonymous devices: no block device behind them
  std::error_code ec;
  const fs::path link = fs::path("/sys/dev/block") / std::string(device);
  // The entry is a link to the device's own folder, whose last part is the kernel name, such as
  // sda1.
  const fs::path dir = fs::canonical(link, ec);
  if (ec) return false;
  const std::string name = dir.filename().string();
  for (const char* prefix : {"loop", "ram", "zram", "nbd", "sr", "fd"})
    if (name.starts_with(prefix)) return false;
  // A partition keeps "removable" in its disk's folder.
  fs::path removable = dir / "removable";
  if (!fs::exists(removable, ec)) removable = dir.parent_path() / "removable";
  const auto flag = safe_file::read_whole(removable);
  // A flag that cannot be read means the device is turned down.
  if (!flag) return false;
  return !flag->empty() && (*flag)[0] == '0';
}

class SystemHost final : public Host {};

}  // namespace

// Unset gives nullopt, set but empty gives an empty string, and fixed_drives() tells the two
// apart. The name is copied because getenv needs a terminating zero.
std::optional<std::string> Host::env(std::string_view name) const {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<fs::path> Host::roaming_app_data_dir() const {
  if (auto xdg = env("XDG_CONFIG_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/') return fs::path(*xdg);
  if (auto home = env("HOME"); home && !home->empty()) return fs::path(*home) / ".config";
  return std::nullopt;
}

// Lets the first XDG_DOCUMENTS_DIR line of user-dirs.dirs decide, even if its value is unusable;
// later lines are not read. With HOME at /home/u, a quoted $HOME/Docs gives /home/u/Docs. Whether
// the folder exists is not checked.
std::optional<fs::path> Host::documents_dir() const {
  const auto config = roaming_app_data_dir();
  const auto home = env("HOME");
  if (!config) return std::nullopt;
  const auto text = safe_file::read_whole(*config / "user-dirs.dirs");
  if (!text) return std::nullopt;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    constexpr std::string_view key = "XDG_DOCUMENTS_DIR=";
    if (!line.starts_with(key)) continue;
    std::string value = line.substr(key.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (value.starts_with("$HOME")) {
      if (!home || home->empty()) return std::nullopt;
      value = *home + value.substr(5);
    }
    if (value.empty() || value[0] != '/') return std::nullopt;
    // The user-dirs convention: a folder equal to the home folder means "no such folder".
    const auto normal = [](const fs::path& p) {
      fs::path n = p.lexically_normal();
      // lexically_normal keeps a trailing slash, so /home/u/ has no file name; taking its parent
      // gives /home/u, and both spellings compare equal.
      return n.has_filename() || n == n.root_path() ? n : n.parent_path();
    };
    if (home && normal(value) == normal(*home)) return std::nullopt;
    return fs::path(value);
  }
  return std::nullopt;
}

std::vector<fs::path> Host::fixed_drives() const {
  // A list that is set replaces detection, and its paths are taken unchecked: /a::/b gives /a and
  // /b, and an empty value gives no drives.
  if (auto list = env("ORV_DRIVE_LIST")) {
    std::vector<fs::path> drives;
    std::string_view rest = *list;
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      const auto item = rest.substr(0, colon);
      if (!item.empty()) drives.emplace_back(std::string(item));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    return drives;
  }
  const auto text = safe_file::read_whole("/proc/self/mountinfo");
  if (!text) return {};
  struct stat root_stat {};
  std::string root_device;
  if (::stat("/", &root_stat) == 0) root_device = device_text(root_stat.st_dev);
  return drive_candidates(parse_mountinfo(*text), root_device, sys_is_real_fixed_disk);
}

std::optional<std::uint64_t> Host::free_bytes(const fs::path& root) const {
  struct statvfs info {};
  if (::statvfs(root.c_str(), &info) != 0) return std::nullopt;
  // f_bfree counts blocks of f_frsize bytes: 1000 blocks of 4096 give 4096000. Both are widened
  // before multiplying to keep the product in 64 bits.
  return static_cast<std::uint64_t>(info.f_bfree) * static_cast<std::uint64_t>(info.f_frsize);
}

std::string Host::host_name() const {
  // The last byte stays zero, so a name cut short is still terminated.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

Result<> Host::open_folder(const fs::path& folder) const {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string program = "xdg-open";
  std::string arg = folder.string();
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = 0;
  // posix_spawnp returns the error number itself instead of setting errno. Zero means only that
  // the launcher started, not that a folder opened. No shell is involved, so blanks in the path
  // need no quoting.
  const int rc = ::posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(std::strerror(rc));
  // The file manager outlives the call; reap the launcher when it ends.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

const Host& system_host() {
  static const SystemHost host;
  return host;
}

// Splits each line into fields first and unescapes after, so a blank inside a path cannot break it
// apart. Malformed lines are skipped, not reported.
std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> mounts;
  while (!text.empty()) {
    const auto eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    std::vector<std::string_view> fields;
    while (!line.empty()) {
      const auto sp = line.find(' ');
      if (sp != 0) fields.push_back(line.substr(0, sp));
      if (sp == std::string_view::npos) break;
      line.remove_prefix(sp + 1);
    }
    // id parent major:minor root mount-point options [optional...] - type source super-options
    const auto dash = std::find(fields.begin(), fields.end(), std::string_view("-"));
    // The dash must follow the six fixed fields, so it stands at index 6 or later, with type and
    // source behind it. In "36 35 8:1 / /data rw - ext4 /dev/sda1 rw" it is at 6, with four fields
    // counted from there.
    if (fields.size() < 6 || dash == fields.end() || dash - fields.begin() < 6 || fields.end() - dash < 3) continue;
    MountEntry entry;
    entry.device = std::string(fields[2]);
    entry.root = unescape_mount_field(fields[3]);
    entry.mount_point = unescape_mount_field(fields[4]);
    entry.fs_type = std::string(*(dash + 1));
    entry.source = unescape_mount_field(*(dash + 2));
    mounts.push_back(std::move(entry));
  }
  return mounts;
}

std::vector<fs::path> drive_candidates(const std::vector<MountEntry>& mounts, std::string_view root_device,
                                       const std::function<bool(std::string_view device)>& is_real_fixed_disk) {
  // Points into mounts, which must stay unchanged while this list is in use.
  std::vector<const MountEntry*> kept;
  for (const auto& m : mounts) {
    if (m.device == root_device) continue;  // the system drive
    if (m.root != "/") continue;            // bind mounts of a sub-tree (or of a single file)
    if (is_excluded_fs_type(m.fs_type)) continue;
    // Asked last, as the system's own test reads files under /sys.
    if (!is_real_fixed_disk(m.device)) continue;
    kept.push_back(&m);
  }
  // The order decides which mount point wins below: a device mounted at /media/x and /data is
  // listed as /data.
  std::sort(kept.begin(), kept.end(), [](const MountEntry* a, const MountEntry* b) {
    return a->mount_point.native() < b->mount_point.native();
  });
  // One device mounted twice is one drive: its first mount point stands for it.
  std::set<std::string> seen;
  std::vector<fs::path> drives;
  for (const auto* m : kept)
    if (seen.insert(m->device).second) drives.push_back(m->mount_point);
  return drives;
}

}  // namespace orv::platform
