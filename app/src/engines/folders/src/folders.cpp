/*
 * Finds the engines' folders and executables and reads the small text records kept in them. Each
 * folder function starts from one of two base lookups, app data alone or data root with app data
 * as fallback, and appends its fixed path without checking that it exists. The executable lookups
 * build on those and do check. An absent folder, file or usable value comes back as an empty
 * optional, so callers cannot tell the reasons apart.
 */
#include "engines/folders.hpp"

#include "orv/data_root.hpp"
#include "orv/text.hpp"

#include <fmt/format.h>

#include <fstream>
#include <iterator>

namespace orv::engines {

namespace fs = std::filesystem;

// The status call must run before ec is read, because it sets ec. A dangling link counts as
// existing, while a path that cannot be examined counts as absent.
bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

fs::path running_program_dir() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path();
}

Places system_places() {
  return Places{[] { return data_root::ensure_data_root(); }, [] { return data_root::app_data_dir(); },
                running_program_dir()};
}

std::optional<fs::path> find_resource_file(const fs::path& resource_dir, std::string_view name) {
  // An empty folder would make the paths below relative to the working directory.
  if (resource_dir.empty()) return std::nullopt;
  if (auto p = resource_dir / "resources" / name; entry_exists(p)) return p;
  if (auto p = resource_dir / name; entry_exists(p)) return p;
  return std::nullopt;
}

namespace {

std::optional<fs::path> app_data(const Places& places) {
  // Calling an empty std::function throws, so an unset callback is treated as having no folder.
  if (!places.app_data_dir) return std::nullopt;
  auto dir = places.app_data_dir();
  if (!dir || dir->empty()) return std::nullopt;
  return dir;
}

std::optional<fs::path> data_root_or_app_data(const Places& places) {
  if (places.ensure_data_root) {
    // An empty path falls through to the app data folder just as a missing root does.
    if (auto root = places.ensure_data_root(); root && !root->empty()) return root;
  }
  return app_data(places);
}

}  // namespace

std::optional<fs::path> reelkit_dir(const Places& places) {
  auto dir = app_data(places);
  if (!dir) return std::nullopt;
  return *dir / "reelkit-bin";
}

std::optional<fs::path> sheetkit_dir(const Places& places) {
  auto dir = app_data(places);
  if (!dir) return std::nullopt;
  return *dir / "sheetkit-bin";
}

std::optional<fs::path> ffmpeg_dir(const Places& places) {
  auto base = data_root_or_app_data(places);
  if (!base) return std::nullopt;
  return *base / "video" / "bin";
}

std::optional<fs::path> rag_dir(const Places& places) {
  auto base = data_root_or_app_data(places);
  if (!base) return std::nullopt;
  return *base / "rag";
}

std::optional<fs::path> rag_engine_dir(const Places& places) {
  auto dir = rag_dir(places);
  if (!dir) return std::nullopt;
  return *dir / "bin";
}

std::optional<fs::path> rag_engine_exe(const Places& places) {
  if (auto dir = rag_engine_dir(places)) {
    if (auto exe = *dir / rag_exe_name; entry_exists(exe)) return exe;
  }
  if (auto shipped = find_resource_file(places.program_dir, rag_exe_name)) return shipped;
  const auto own = running_program_dir();
  // With system_places both folders are the same and the lookup above has already covered this
  // one. The step matters for a Places built with another program_dir.
  if (!own.empty() && own != places.program_dir) {
    if (auto exe = own / rag_exe_name; entry_exists(exe)) return exe;
  }
  return std::nullopt;
}

std::optional<fs::path> reelkit_python_exe(const Places& places) {
  auto dir = reelkit_dir(places);
  if (!dir) return std::nullopt;
  auto exe = *dir / "python" / "python";
  if (!entry_exists(exe)) return std::nullopt;
  return exe;
}

namespace {

// The last, short piece makes read fail although gcount still holds its bytes, so the loop tests
// gcount. The size is tested before each piece, so a longer file is cut after 256 full pieces and
// not refused.
std::optional<std::string> read_small_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char buffer[4096];
  // A record is a few bytes; a huge file is not a record.
  while (text.size() < (1u << 20) && in.read(buffer, sizeof buffer).gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
  }
  // Reaching the end sets eofbit and failbit but not badbit, so this catches only real read
  // errors.
  if (in.bad()) return std::nullopt;
  return text;
}

}  // namespace

std::optional<std::string> read_version(const std::optional<fs::path>& folder) {
  if (!folder) return std::nullopt;
  auto text = read_small_text(*folder / version_file_name);
  if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
  auto trimmed = text::trim_unicode_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::uint16_t> parse_port_text(std::string_view text) {
  auto t = text::trim_unicode_space(text);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  // Five digits keep value at 99999 or less, so it cannot overflow. "+8080" gives 8080, "70000"
  // fails the range test below, and "000080" is refused for its length.
  if (t.empty() || t.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::optional<std::uint16_t> read_reelkit_port(const std::optional<fs::path>& folder) {
  if (!folder) return std::nullopt;
  auto text = read_small_text(*folder / reelkit_port_file_name);
  if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
  return parse_port_text(*text);
}

}  // namespace orv::engines
