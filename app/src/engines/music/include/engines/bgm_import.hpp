#pragma once
// Background music: an audio file of the user's copied into <short-video engine>/storage/bgm
// as "u<unix seconds>-<cleaned base name><.ext>".

#include "engines/folders.hpp"
#include "orv/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orv::engines {

struct ImportedBgm {
  std::string name;  // the stored file name
};

// Errors: "文件不存在：{path}", "不支持的音频格式 {.ext}（支持：.mp3 / .m4a / .aac / .wav / .flac / .ogg）",
// "无法获取应用配置目录", "创建 BGM 目录失败：{}", "复制 BGM 失败：{}". Logs
// "[reelkit] 导入自定义 BGM：{path} -> {destination}".
Result<ImportedBgm> import_bgm(const Places& places, std::string_view path, std::uint64_t unix_seconds);

// The file name's extension (after its last dot, when that dot is not the first character).
std::optional<std::string> bgm_extension(std::string_view file_name);
// Whether a file name in storage/bgm is one import_bgm gives: "u<digits>-<anything><accepted .ext>".
bool is_imported_bgm_name(std::string_view file_name);

// The base name kept: ASCII letters, digits, "-", "_" and every non-ASCII character, at most 40.
std::string clean_bgm_base_name(std::string_view stem);

}  // namespace orv::engines
