#pragma once
// The diagnostics bundle the page collects after a problem: the program's folders, the three
// newest crash reports (each cut to 32 KiB at a character boundary) and the ends of the log files;
// and the log folder opened in the file manager.
//
// The log root is the data root, else the legacy per-user folder; "logs" and "crash" lie in it.

#include "host/command.hpp"
#include "orv/platform.hpp"
#include "orv/result.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::workspace {

// What the maintenance reports (self-check, diagnostics, feedback) say of the program: a fixed
// version text and this system's names.
inline constexpr std::string_view reported_version = "0.9.9";
inline constexpr std::string_view reported_os = "linux";
inline constexpr std::string_view reported_arch = platform::build_arch;

inline constexpr std::size_t max_panic_bytes = 32'768;
inline constexpr std::string_view truncated_marker = "…[truncated]";

std::optional<std::filesystem::path> log_root(const platform::Host& host);
std::optional<std::filesystem::path> logs_dir(const platform::Host& host);

// The last `n` lines of a UTF-8 text file (LF splits, a CR before it dropped); none when the file
// cannot be read or is not valid UTF-8.
std::vector<std::string> tail_lines(const std::filesystem::path& file, std::size_t n);

// A crash report's text: whole up to 32,768 bytes, else cut at the last character boundary at or
// below that and followed by the marker; empty when it is no readable UTF-8 file.
std::string panic_content(const std::filesystem::path& file);

// The bundle as compact JSON text, keys in ascending order.
Result<std::string> collect_diagnostics_bundle(const platform::Host& host, std::string_view collected_at);

// collect_diagnostics and open_logs_dir (Runs::blocking; the folder opener from the shared state).
void register_diagnostics_commands(host::CommandTable& table);

}  // namespace orv::workspace
