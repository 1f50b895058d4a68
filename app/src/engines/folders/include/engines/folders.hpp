#pragma once
// The optional engines' folders and records.
//
//   reelkit-bin, sheetkit-bin    in the app data dir
//   video/bin, rag/bin           in the data root (the app data dir when there is none)
//
// Nothing here creates a folder (although `ensure_data_root` may create the data root) and
// nothing is cached: every call asks again. Executables go by their plain names here ("sheetkit",
// "ffmpeg", "calvane-rag-mcp", "python/python").

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orv::engines {

inline constexpr std::string_view sheetkit_exe_name = "sheetkit";
inline constexpr std::string_view ffmpeg_exe_name = "ffmpeg";
inline constexpr std::string_view rag_exe_name = "calvane-rag-mcp";
inline constexpr std::string_view version_file_name = "version.txt";
inline constexpr std::string_view reelkit_port_file_name = "reelkit.port";

// Where the host keeps things, asked afresh at every use.
struct Places {
  // The data root made usable (created, probed), or nothing.
  std::function<std::optional<std::filesystem::path>()> ensure_data_root;
  // The per-user application folder, or nothing.
  std::function<std::optional<std::filesystem::path>()> app_data_dir;
  // The folder of the running program (the shell's resource folder is this folder and its
  // "resources" child).
  std::filesystem::path program_dir;
};

// The places of this process: the real data root and app data dir, the program's folder.
Places system_places();

// The folder of the running program (empty when it cannot be read).
std::filesystem::path running_program_dir();

// <resource folder>/resources/<name> when it exists, else <resource folder>/<name>, else nothing.
std::optional<std::filesystem::path> find_resource_file(const std::filesystem::path& resource_dir, std::string_view name);

std::optional<std::filesystem::path> reelkit_dir(const Places& places);
std::optional<std::filesystem::path> sheetkit_dir(const Places& places);
// data root + video/bin, else app data dir + video/bin.
std::optional<std::filesystem::path> ffmpeg_dir(const Places& places);
// The knowledge-base data folder: data root + rag, else app data dir + rag. Its engine folder is
// rag_dir + bin.
std::optional<std::filesystem::path> rag_dir(const Places& places);
std::optional<std::filesystem::path> rag_engine_dir(const Places& places);

// The knowledge-base engine: the first that exists of rag_dir/bin/<exe>, the resource folder's
// <exe> (its "resources" child first) and the running program's folder's <exe>. The tool-server
// launch table starts the same file.
std::optional<std::filesystem::path> rag_engine_exe(const Places& places);

// reelkit-bin/python/python when the folder is known and something exists there.
std::optional<std::filesystem::path> reelkit_python_exe(const Places& places);

// The version record of an engine folder: version.txt trimmed; nothing when the folder is
// unknown, the file unreadable or empty after trimming.
std::optional<std::string> read_version(const std::optional<std::filesystem::path>& folder);

// The short-video engine's port file: trimmed text, an optional "+", decimal digits, at most 65535.
std::optional<std::uint16_t> read_reelkit_port(const std::optional<std::filesystem::path>& folder);
std::optional<std::uint16_t> parse_port_text(std::string_view text);

// Something exists at the path (its type is not looked at; a link is not followed).
bool entry_exists(const std::filesystem::path& path);

}  // namespace orv::engines
