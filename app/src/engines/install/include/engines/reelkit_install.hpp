#pragma once
// The short-video engine's package install: unpack into <engine folder>/.staging, check that it
// holds python/python and main.py at its top, then move its top-level items into the engine
// folder, replacing items of the same name. The music the user imported into storage/bgm stays,
// also when the package brings its own storage folder. A package beyond `engine_package_limits`
// is refused before anything is written and leaves no staging folder.

#include "orv/result.hpp"

#include <filesystem>

namespace orv::engines {

// Errors (the staging folder's fate is in the comments of the source): "创建临时目录失败：{}",
// "打开引擎包失败：{}", "引擎包解析失败：{}", "读引擎包条目 {i} 失败：{}", "引擎包含非法路径条目：{name}",
// "引擎包条目逃逸目标目录：{name}", the limit texts of package_limits.hpp, the entry writing
// texts, the package text "引擎包内未找到 python/python.exe 或 main.py，不是合法素材短片引擎包",
// "保留已导入的背景音乐失败：{}", "读临时目录失败：{}",
// "读临时目录条目失败：{}", "移动引擎文件失败：{}".
Result<> install_reelkit_package(const std::filesystem::path& package, const std::filesystem::path& engine_folder);

}  // namespace orv::engines
