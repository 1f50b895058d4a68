#pragma once
// The one logging facade. Every message names a target (the module path, e.g.
// "app_lib::agent::agent_loop") and usually starts with a bracketed tag ("[agent] ...").
// What is logged before a sink is installed is dropped.

#include <fmt/format.h>

#include <string_view>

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

}  // namespace orv::log
