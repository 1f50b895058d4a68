#pragma once
// The one logging facade. Every message names a target (the module path, e.g.
// "app_lib::agent::agent_loop") and usually starts with a bracketed tag ("[agent] ...").
// What is logged before a sink is installed is dropped.

#include "orv/result.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orv::log {

enum class Level { error = 0, warn = 1, info = 2, debug = 3, trace = 4 };

// True when a message at this level would reach at least one sink.
bool enabled(Level level) noexcept;

// Writes one message to every installed sink.
void write(Level level, std::string_view target, std::string_view message) noexcept;

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::error)) write(Level::error, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::warn)) write(Level::warn, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::info)) write(Level::info, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::debug)) write(Level::debug, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::trace)) write(Level::trace, target, fmt::format(f, std::forward<Args>(args)...));
}

// ---- Sinks and their installation (sink.cpp) ----

// One record as the sinks see it.
struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
  std::chrono::system_clock::time_point time;
};

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level) noexcept;

// The line layout of the file and stream targets, without the line end:
// "[2026-03-05][13:07:09][INFO][target] message" (UTC).
std::string format_line(const Record& record);

// A log target. Sinks are called one record at a time (never concurrently).
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& record) = 0;
  virtual void flush() {}
};

// The file "<folder>/<stem>.log"; when a line would take it past `max_bytes`, the file is renamed
// to "<stem>_YYYY-MM-DD_HH-MM-SS.log" (UTC) and a new one begun. Rotated files are never deleted.
inline constexpr std::uint64_t default_max_file_bytes = 20'000'000;
struct FileSinkOptions {
  std::filesystem::path folder;  // empty: the current directory
  std::string stem = "calvane";
  std::uint64_t max_bytes = default_max_file_bytes;
  // The clock used for rotation names (tests replace it).
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};
// Creates the folder when missing; an error text when the file cannot be opened.
Result<std::shared_ptr<Sink>> make_file_sink(FileSinkOptions options);

// Lines to the process's standard output (1) or standard error (2). Console tool servers must
// never use standard output: it carries their protocol.
enum class Stream { standard_output = 1, standard_error = 2 };
std::shared_ptr<Sink> make_stream_sink(Stream stream);

// Hands each record to a function (the hook for targets that live elsewhere, such as the web
// interface). The function must not log.
std::shared_ptr<Sink> make_callback_sink(std::function<void(Level, std::string_view target, std::string_view message)> fn);

// The installed logging: a level filter (records above `max_level` are dropped) and the targets
// in their order.
struct Config {
  Level max_level = Level::info;
  std::vector<std::shared_ptr<Sink>> sinks;
};

// Replaces the installed logging.
void install(Config config);
// Adds one target behind those installed (for example the web interface, once it exists).
void add_sink(std::shared_ptr<Sink> sink);
void set_max_level(Level level) noexcept;
// Removes every target; later records are dropped.
void uninstall();
// Flushes every target.
void flush();

// The desktop program's logging: level info; the file "calvane.log" in `folder` (created when
// missing; the empty path is the current directory), then standard output. When the file cannot be
// opened the program logs to standard output alone; the file's error text is returned.
Result<> install_app_logging(const std::filesystem::path& folder);
// A console tool server's logging: standard error only, since its standard output carries its
// protocol.
void install_console_logging(Level max_level = Level::info);

}  // namespace orv::log
