/*
 * Copies a user's audio file into the engine's storage/bgm folder under a generated name, and
 * recognises such names later. import_bgm builds the name from the time, the cleaned base name and
 * the lower-cased extension. The package installer keeps only files that is_imported_bgm_name
 * accepts, so the naming and the test must change together.
 */
#include "engines/bgm_import.hpp"

#include "orv/data_root.hpp"
#include "orv/log.hpp"
#include "orv/text.hpp"

#include <fmt/format.h>

#include <array>
#include <filesystem>

namespace orv::engines {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view log_target = "app_lib";
// Entries are lower case with their dot, because both users compare exactly. accepted_text repeats
// the list for the error message and has to be kept in step.
constexpr std::array<std::string_view, 6> accepted = {".mp3", ".m4a", ".aac", ".wav", ".flac", ".ogg"};
constexpr std::string_view accepted_text = ".mp3 / .m4a / .aac / .wav / .flac / .ogg";

}  // namespace

// The result has no dot and keeps its case: "a.b.MP3" gives "MP3". A name ending in a dot gives an
// empty extension, not nullopt.
std::optional<std::string> bgm_extension(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const auto ext = file_name.substr(dot + 1);
  if (!text::is_valid_utf8(ext)) return std::nullopt;
  return std::string(ext);
}

bool is_imported_bgm_name(std::string_view name) {
  if (!name.starts_with('u')) return false;
  const auto dash = name.find('-');
  // In "u1700000000-song.mp3" the first dash is at 11, so positions 1 to 10 must be digits. A dash
  // at 1 means there are none.
  if (dash == std::string_view::npos || dash == 1) return false;
  for (char c : name.substr(1, dash - 1)) {
    if (c < '0' || c > '9') return false;
  }
  const auto rest = name.substr(dash + 1);
  for (auto a : accepted) {
    if (rest.ends_with(a)) return true;
  }
  return false;
}

std::string clean_bgm_base_name(std::string_view stem) {
  std::string out;
  std::size_t kept = 0;
  std::size_t pos = 0;
  // The limit counts characters kept, not bytes, and dropped ones do not use it up: "My Song (1)"
  // becomes "MySong1". The result can be empty.
  while (pos < stem.size() && kept < 40) {
    char32_t cp;
    const auto len = text::decode_utf8_at(stem, pos, cp);
    const bool ascii_kept = (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') ||
                            cp == '-' || cp == '_';
    if (cp >= 0x80 || ascii_kept) {
      out.append(stem.substr(pos, len));
      ++kept;
    }
    pos += len;
  }
  return out;
}

Result<ImportedBgm> import_bgm(const Places& places, std::string_view path, std::uint64_t unix_seconds) {
  const fs::path source{std::string(path)};
  std::error_code ec;
  const auto status = fs::status(source, ec);
  if (ec || !fs::exists(status) || fs::is_directory(status)) return fail(fmt::format("文件不存在：{}", path));

  const auto file_name = source.filename().string();
  auto ext = bgm_extension(file_name);
  std::string dotted;
  // Lower-casing stores "Song.MP3" with ".mp3", the form is_imported_bgm_name looks for.
  if (ext) dotted = "." + text::to_lower_unicode(*ext);
  bool known = false;
  for (auto a : accepted) known = known || (ext && dotted == a);
  if (!known) return fail(fmt::format("不支持的音频格式 {}（支持：{}）", dotted, accepted_text));

  const auto engine = reelkit_dir(places);
  if (!engine) return fail("无法获取应用配置目录");
  const auto folder = *engine / "storage" / "bgm";
  fs::create_directories(folder, ec);
  if (ec) return fail(fmt::format("创建 BGM 目录失败：{}", ec.message()));

  // ext holds a value here, since known requires it. For "song.MP3" the length is 8 - 3 - 1 = 4,
  // leaving "song".
  const std::string_view stem = std::string_view(file_name).substr(0, file_name.size() - ext->size() - 1);
  const std::string base = (stem.empty() || !text::is_valid_utf8(stem)) ? std::string("bgm") : clean_bgm_base_name(stem);
  const auto stored = fmt::format("u{}-{}{}", unix_seconds, base, dotted);
  const auto destination = folder / stored;
  // Imports with the same second, cleaned base name and extension share a stored name, and the
  // later one replaces the earlier.
  fs::copy_file(source, destination, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail(fmt::format("复制 BGM 失败：{}", ec.message()));
  log::info(log_target, "[reelkit] 导入自定义 BGM：{} -> {}", path, data_root::path_text(destination));
  return ImportedBgm{stored};
}

}  // namespace orv::engines
