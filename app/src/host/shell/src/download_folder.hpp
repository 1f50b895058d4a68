#pragma once
// The user's download folder (XDG_DOWNLOAD_DIR, else the home folder), and the free names in it.

#include "host/page_downloads.hpp"

#include <glib.h>

#include <filesystem>
#include <string_view>

namespace orv::host::gtk {

inline std::filesystem::path user_download_folder() {
  const char* xdg = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  return xdg && *xdg ? std::filesystem::path(xdg) : std::filesystem::path(g_get_home_dir());
}

// A path in `folder` for `safe_name` that no file, folder or link (even a dangling one) holds yet.
inline std::filesystem::path unused_download_path(const std::filesystem::path& folder, std::string_view safe_name) {
  return free_download_path(folder, safe_name, [](const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
  });
}

}  // namespace orv::host::gtk
