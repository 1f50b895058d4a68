#pragma once
// The host services the program asks of the operating system, behind one small interface so that
// tests can replace each of them (environment, per-user folders, drives, host name, file manager).
//
// On Linux:
// - the roaming application-data folder is $XDG_CONFIG_HOME (an absolute value), else ~/.config;
// - the Documents folder is XDG_DOCUMENTS_DIR from user-dirs.dirs, when that file names one;
// - the "fixed drives" are the mounts of /proc/self/mountinfo on real, non-removable block devices,
//   leaving out the device that holds "/" and pseudo, network and loop file systems, in ascending
//   mount-point order; the environment variable ORV_DRIVE_LIST (mount points joined by ':')
//   replaces that list, so tests and CI never look at the machine's real drives;
// - free space is the volume's total free bytes (statvfs f_bfree), not the caller's share.

#include "orv/result.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::platform {

// The processor architecture this program was built for, as reports and update addresses name it.
#if defined(__x86_64__)
inline constexpr std::string_view build_arch = "x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view build_arch = "aarch64";
#else
inline constexpr std::string_view build_arch = "unknown";
#endif

class Host {
 public:
  virtual ~Host() = default;

  // The value of an environment variable; absent when unset.
  virtual std::optional<std::string> env(std::string_view name) const;

  // The per-user roaming application-data folder (APPDATA on Windows); absent when it cannot be named.
  virtual std::optional<std::filesystem::path> roaming_app_data_dir() const;

  // The user's Documents known folder; absent when the system names none.
  virtual std::optional<std::filesystem::path> documents_dir() const;

  // Candidate drives for the data-root scan: their root folders, in scan order.
  virtual std::vector<std::filesystem::path> fixed_drives() const;

  // Total free bytes on the volume that holds `root`; absent when it cannot be asked.
  virtual std::optional<std::uint64_t> free_bytes(const std::filesystem::path& root) const;

  // This computer's name.
  virtual std::string host_name() const;

  // Shows a folder in the desktop's file manager (xdg-open); does not wait for the file manager.
  virtual Result<> open_folder(const std::filesystem::path& folder) const;
};

// The real operating system.
const Host& system_host();

// The Linux drive list as described above, from a mountinfo text (for tests and for Host).
// `root_device` is the device number (major:minor, as in mountinfo) that holds "/".
struct MountEntry {
  std::string device;       // "major:minor"
  std::string root;         // the mounted sub-tree of the file system ("/" for a whole one)
  std::filesystem::path mount_point;
  std::string fs_type;
  std::string source;
};
std::vector<MountEntry> parse_mountinfo(std::string_view text);

// Filters parsed mounts into drive candidates. `is_real_fixed_disk` answers for a device number
// whether it is a real, non-removable, non-loop block device.
std::vector<std::filesystem::path> drive_candidates(
    const std::vector<MountEntry>& mounts, std::string_view root_device,
    const std::function<bool(std::string_view device)>& is_real_fixed_disk);

}  // namespace orv::platform
