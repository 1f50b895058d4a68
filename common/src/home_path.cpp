/*
 * Replaces a leading ~ with the given home: for home /h, ~/a becomes /h/a, while ~name yields
 * nullopt.
 */
#include "orv/home_path.hpp"

namespace orv {

std::optional<std::string> expand_home_prefix(std::string_view path, const std::optional<std::string>& home) {
  if (!path.starts_with('~')) return std::string(path);
  if (path.size() > 1 && path[1] != '/') return std::nullopt;  // ~name
  if (!home) return std::nullopt;
  return *home + std::string(path.substr(1));
}

}  // namespace orv
