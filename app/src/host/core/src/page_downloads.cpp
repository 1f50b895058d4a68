/*
 * Recognises the app's own blob URLs and works out names for downloaded files. safe_download_name
 * reduces a suggested name to a plain file name, and free_download_path adds a number until the
 * caller's test says the path is free.
 */
#include "host/page_downloads.hpp"

#include "host/app_config.hpp"

#include <fmt/format.h>

namespace orv::host {

bool is_app_blob_url(std::string_view url) {
  constexpr std::string_view blob = "blob:";
  return url.starts_with(blob) && is_app_url(url.substr(blob.size()));
}

namespace {

// The length of the UTF-8 sequence a lead byte starts (1 for stray continuation bytes).
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

constexpr std::size_t max_name_bytes = 200;

}  // namespace

// "../a/.b.txt" loses its folders, then the leading dot, and gives "b.txt"; a name with nothing
// left becomes "download".
std::string safe_download_name(std::string_view suggested) {
  if (const auto cut = suggested.find_last_of("/\\"); cut != std::string_view::npos) suggested.remove_prefix(cut + 1);
  std::string out;
  for (std::size_t i = 0; i < suggested.size();) {
    const auto c = static_cast<unsigned char>(suggested[i]);
    const std::size_t n = std::min(sequence_length(c), suggested.size() - i);
    if (c < 0x20 || c == 0x7F) {
      ++i;
      continue;
    }
    // Cuts between whole sequences: with 199 bytes kept, a three-byte character ends the name
    // instead of being split.
    if (out.size() + n > max_name_bytes) break;
    out.append(suggested.substr(i, n));
    i += n;
  }
  const auto first = out.find_first_not_of(". \t");
  out.erase(0, first == std::string::npos ? out.size() : first);
  while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
  return out.empty() ? std::string("download") : out;
}

std::filesystem::path free_download_path(const std::filesystem::path& folder, std::string_view name,
                                         const std::function<bool(const std::filesystem::path&)>& taken) {
  auto candidate = folder / std::string(name);
  if (!taken(candidate)) return candidate;
  const auto dot = name.rfind('.');
  // A leading dot alone marks no extension: ".env" becomes ".env (2)", while "a.tar.gz" becomes
  // "a.tar (2).gz".
  const bool has_ext = dot != std::string_view::npos && dot > 0;
  const auto stem = has_ext ? name.substr(0, dot) : name;
  const auto ext = has_ext ? name.substr(dot) : std::string_view{};
  for (int n = 2;; ++n) {
    candidate = folder / fmt::format("{} ({}){}", stem, n, ext);
    if (!taken(candidate)) return candidate;
  }
}

}  // namespace orv::host
