#pragma once
// Skill folders: <work dir>/.opencode/skills/<skill name>/SKILL.md.

#include "orv/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace orv::workspace {

// The skill's folder name from the page's slug: trimmed; refused when empty, holding "..", a
// backslash, starting with "/", or holding anything but ASCII letters, digits, "-", "_", ".",
// "/"; then the part after the last "/". A name that is empty or "." (slugs such as "notes/"
// or ".") is refused too, so a skill name is always one ordinary folder name.
Result<std::string> validate_slug(std::string_view slug);

enum class WorkDirCheck { strict, light };

// <work dir>/.opencode/skills after the work-directory check: strict builds on the canonical
// path, light on the text unchanged.
Result<std::filesystem::path> skills_dir(std::string_view work_dir, WorkDirCheck check);

}  // namespace orv::workspace
