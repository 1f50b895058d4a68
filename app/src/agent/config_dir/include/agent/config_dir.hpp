#pragma once
// The agent configuration folder: "opencode-config" in the data root, else in the app data dir.

#include "orv/result.hpp"

#include <filesystem>
#include <functional>
#include <optional>

namespace orv::agent {

inline constexpr const char* config_dir_name = "opencode-config";

// `ensure_data_root` and `app_data_dir` are asked in that order; the second only when the first
// yields nothing. Fails with "无法定位配置目录" when neither yields a folder. Creates nothing.
Result<std::filesystem::path> agent_config_dir(
    const std::function<std::optional<std::filesystem::path>()>& ensure_data_root,
    const std::function<std::optional<std::filesystem::path>()>& app_data_dir);

}  // namespace orv::agent
