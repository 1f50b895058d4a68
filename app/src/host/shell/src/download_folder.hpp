#pragma once
// The user's download folder: XDG_DOWNLOAD_DIR, else the home folder.

#include <glib.h>

#include <filesystem>

namespace orv::host::gtk {

inline std::filesystem::path user_download_folder() {
  const char* xdg = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  return xdg && *xdg ? std::filesystem::path(xdg) : std::filesystem::path(g_get_home_dir());
}

}  // namespace orv::host::gtk
