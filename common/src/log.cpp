#include "orv/log.hpp"

// Placeholder sink set: nothing is installed yet, so every message is dropped.
namespace orv::log {

bool enabled(Level) noexcept { return false; }
void write(Level, std::string_view, std::string_view) noexcept {}

}  // namespace orv::log
