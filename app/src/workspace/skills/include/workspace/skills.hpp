#pragma once
// Skill folders: <work dir>/.opencode/skills/<skill name>/SKILL.md.

#include "orv/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::workspace {

// The skill's folder name from the page's slug: trimmed; refused when empty, holding "..", a
// backslash, starting with "/", or holding anything but ASCII letters, digits, "-", "_", ".",
// "/"; then the part after the last "/". A name that is empty or "." (slugs such as "notes/"
// or ".") is refused too, so a skill name is always one ordinary folder name.
Result<std::string> validate_slug(std::string_view slug);

// ".<skill name>.staging": where an install unpacks a package before it becomes the skill. It
// stays after a failed install until the next install of that name, and is never a skill.
std::string staging_folder_name(std::string_view skill_name);
bool is_staging_folder_name(std::string_view folder_name);

enum class WorkDirCheck { strict, light };

// <work dir>/.opencode/skills after the work-directory check: strict builds on the canonical
// path, light on the text unchanged.
Result<std::filesystem::path> skills_dir(std::string_view work_dir, WorkDirCheck check);

// One skill of a work directory as the page lists it.
struct SkillInfo {
  std::string name;                         // the skill folder's name
  std::string raw_content;                  // the whole text of its SKILL.md
  std::optional<std::uint64_t> modified_at;  // SKILL.md's modification time, whole seconds since 1970
};

// Writes (or replaces) <skills folder>/<skill name>/SKILL.md, creating the folders; answers the
// file's path. Errors: the slug's and the strict work-directory check's texts,
// "创建技能目录失败 {folder}：{error}", "写 SKILL.md 失败 {file}：{error}".
Result<std::filesystem::path> write_skill_md(std::string_view work_dir, std::string_view slug, std::string_view content);

// The skills of a work directory (light check), in the order the folder lists them: every folder
// whose name and SKILL.md are valid UTF-8 text, but staging folders; anything else is left out.
// No skills folder: none.
// Errors: the light check's texts, "读技能目录失败 {folder}：{error}", "读条目失败：{error}".
Result<std::vector<SkillInfo>> list_skills(std::string_view work_dir);

}  // namespace orv::workspace
