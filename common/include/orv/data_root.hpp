#pragma once
// The data root: the one per-user folder where the program keeps what it stores for the user
// outside the work directory, and the default work directory. `app` and `webhand` both find the
// data root through `resolve_data_root`, so they always agree.
//
// Nothing is cached: every call evaluates the rule afresh. Every operation takes the host services
// it uses as an argument (the real system by default) so tests can replace environment and drives.

#include "orv/platform.hpp"
#include "orv/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orv::data_root {

// Free space a drive needs before the scan picks it: 5 GiB.
inline constexpr std::uint64_t min_drive_free_bytes = 5'368'709'120ULL;
// Largest file the recursive copy takes along (a file of exactly this size is still copied).
inline constexpr std::uintmax_t max_copied_file_bytes = 20'971'520ULL;

inline constexpr std::string_view legacy_folder_name = "com.calvane.desktop";
inline constexpr std::string_view app_identifier = "com.orvanta.desktop";
inline constexpr std::string_view pointer_file_name = ".data_root";
inline constexpr std::string_view migrated_marker_name = ".migrated";
inline constexpr std::string_view write_probe_name = ".write_probe";
inline constexpr std::string_view drive_folder_name = "Calvane";

// Whether data-root resolution writes its one error line (for `QV_DATA_ROOT` that cannot be
// created). `webhand` resolves silently.
enum class Logging { on, off };

// The rule: QV_DATA_ROOT (created when absolute), else the pointer file, else the drive scan.
std::optional<std::filesystem::path> resolve_data_root(const platform::Host& host = platform::system_host(),
                                                       Logging logging = Logging::on);

// resolve_data_root, then make it usable: create it, write test, one-time legacy migration with
// its marker, pointer file when absent. Absent when any of that fails (the reason is logged).
std::optional<std::filesystem::path> ensure_data_root(const platform::Host& host = platform::system_host());

// The legacy per-user folder: the roaming application-data folder joined with "com.calvane.desktop".
std::optional<std::filesystem::path> legacy_data_dir(const platform::Host& host = platform::system_host());

// The shell's per-application folder: the roaming application-data folder joined with
// "com.orvanta.desktop".
std::optional<std::filesystem::path> app_data_dir(const platform::Host& host = platform::system_host());

// Copies the legacy folder into the data root; the number of files under the root afterwards.
Result<std::uint64_t> migrate_legacy_data(const std::filesystem::path& legacy, const std::filesystem::path& root);

// Copies a folder tree, skipping folders on the skip list and files over 20 MiB. Nothing is
// followed at either end: a link is copied as a link (its target never looked at), a link or
// file in the destination where a folder or file goes is replaced rather than written through;
// FIFOs, sockets and devices are left out. Modes and modification times are kept.
Result<> copy_dir_recursive(const std::filesystem::path& source, const std::filesystem::path& destination);

// Copies one entry (a folder with what it holds, a link or a file) to `target` by the same rules.
Result<> copy_dir_entry(const std::filesystem::path& entry, const std::filesystem::path& target);

// Files under a folder (links are neither counted nor entered; a missing folder counts 0).
Result<std::uint64_t> count_files_recursive(const std::filesystem::path& folder);

// True for the folder names the copy never enters: ".git", "dist", "target", ".calvane",
// "__pycache__", "node_modules" (exact, case-sensitive).
bool is_skipped_dir_name(std::string_view name);

// The default work directory "<Documents>/Orvanta", created; its path as text.
Result<std::string> default_work_dir(const platform::Host& host = platform::system_host());

// A path as text; bytes that are not valid UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace orv::data_root
