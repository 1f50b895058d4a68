#pragma once
// Files the app page saves (a Blob offered through <a download>: chat and mind-map exports): which
// downloads are the page's own, and where each lands — the user's download folder, under the name
// the page suggests, never over a file that is already there.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace orv::host {

// Whether a URL is a Blob the app page made ("blob:" followed by the page origin).
bool is_app_blob_url(std::string_view url);

// The suggested name as one safe file name: its last path part, control characters and
// separators dropped, leading dots and blanks removed, at most 200 bytes (whole UTF-8 characters);
// "download" when nothing is left.
std::string safe_download_name(std::string_view suggested);

// The first free path in `folder` for `name`: the name itself, else "stem (2).ext", "stem (3).ext"…
std::filesystem::path free_download_path(const std::filesystem::path& folder, std::string_view name,
                                         const std::function<bool(const std::filesystem::path&)>& taken);

}  // namespace orv::host
