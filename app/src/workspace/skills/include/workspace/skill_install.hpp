#pragma once
// Installing a skill from a ZIP package held in memory: unpacked into a staging folder beside
// the skill folder and checked; only then does it replace the installed skill.

#include "orv/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orv::workspace {

// The SHA-256 of bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

// Installs the package as <skills folder>/<skill name>; answers that folder. One top folder
// common to every entry is stripped; SKILL.md must then lie at the top. Errors: the slug's and
// the strict work-directory check's texts, "ZIP 完整性校验失败（期望 {}，实际 {}）",
// "创建临时目录失败：{}", "ZIP 解析失败：{}", the limit texts of `skill_package_limits`
// (engines/package_limits.hpp; no staging folder is left), "读 ZIP 首条目失败：{}", "读 ZIP 条目 {i} 失败：{}",
// "ZIP 含非法路径条目：{name}", "ZIP 条目逃逸目标目录：{name}", the entry writing texts,
// "ZIP 内未找到 SKILL.md，不是合法技能包", "清理旧技能目录失败 {}：{}", "移动技能目录失败（{} → {}）：{}".
Result<std::filesystem::path> install_skill_zip(std::string_view work_dir, std::string_view slug,
                                                std::span<const std::uint8_t> zip_bytes,
                                                const std::optional<std::string>& expected_sha256);

}  // namespace orv::workspace
