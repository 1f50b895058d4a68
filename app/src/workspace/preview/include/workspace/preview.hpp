#pragma once
// File preview: the page asks for a file's bytes by absolute path. Only a regular file of at most
// 100 MiB that lies inside the work directory or the data root (both canonical, compared by
// whole components) is served; a refusal for a file outside both is logged.
//
// The answer is written as JSON text directly ("[37,80,...]"), never as a JSON tree: a tree of
// 100 MiB of numbers would take gigabytes.

#include "host/command.hpp"
#include "host/json_text_reply.hpp"
#include "orv/result.hpp"
#include "orv/unique_fd.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orv::workspace {

inline constexpr std::uint64_t max_preview_bytes = 104'857'600;

// A file admitted for preview: its descriptor (the one checked) and its size then.
struct PreviewFile {
  UniqueFd fd;
  std::uint64_t size = 0;
  std::uint64_t read = 0;
};

// Checks the path and opens the file, or the refusal text.
Result<PreviewFile> open_preview_file(std::string_view path, const std::optional<std::string>& work_dir,
                                      const std::optional<std::filesystem::path>& data_root);
// Reads the next piece (0 at the end, never past the size limit), or the rest at once.
Result<std::size_t> read_preview_piece(PreviewFile& file, char* into, std::size_t room);
Result<std::string> read_whole_preview(PreviewFile& file);

// The file's bytes, or the refusal text.
Result<std::string> read_preview_file(std::string_view path, const std::optional<std::string>& work_dir,
                                      const std::optional<std::filesystem::path>& data_root);

using host::byte_array_json;

// Whether `inner` lies inside `outer` (whole path components; equal paths count as inside).
bool lies_inside(const std::filesystem::path& inner, const std::filesystem::path& outer);

// preview_read_file (Runs::task; the data root from the host's folders).
void register_preview_commands(host::CommandTable& table);

}  // namespace orv::workspace
