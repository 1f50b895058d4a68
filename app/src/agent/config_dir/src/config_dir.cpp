/*
 * Appends the fixed folder name to the first root a callback supplies; an empty callback is
 * skipped just like one that yields nothing.
 */
#include "agent/config_dir.hpp"

namespace orv::agent {

Result<std::filesystem::path> agent_config_dir(
    const std::function<std::optional<std::filesystem::path>()>& ensure_data_root,
    const std::function<std::optional<std::filesystem::path>()>& app_data_dir) {
  if (ensure_data_root) {
    if (auto root = ensure_data_root()) return *root / config_dir_name;
  }
  if (app_data_dir) {
    if (auto dir = app_data_dir()) return *dir / config_dir_name;
  }
  return fail("无法定位配置目录");
}

}  // namespace orv::agent
