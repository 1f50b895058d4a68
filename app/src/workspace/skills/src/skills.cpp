#include "workspace/skills.hpp"

#include "workspace/work_dir.hpp"

#include <fmt/format.h>

namespace orv::workspace {

namespace {

bool allowed_slug_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '/';
}

}  // namespace

Result<std::string> validate_slug(std::string_view slug) {
  const auto t = trim_unicode_space(slug);
  if (t.empty()) return fail("技能 slug 不能为空");
  if (t.find("..") != std::string_view::npos) return fail(fmt::format("slug 含非法引用（..）：{}", t));
  if (t.find('\\') != std::string_view::npos) return fail(fmt::format("slug 含非法反斜杠：{}", t));
  if (t.starts_with('/')) return fail(fmt::format("slug 不能以 / 开头：{}", t));
  for (char c : t) {
    if (!allowed_slug_char(c)) return fail(fmt::format("slug 含非法字符（仅允许字母数字 - _ . /）：{}", t));
  }
  const auto slash = t.rfind('/');
  const auto name = slash == std::string_view::npos ? t : t.substr(slash + 1);
  if (name.empty() || name == ".") return fail(fmt::format("slug 未指明技能目录：{}", t));
  return std::string(name);
}

Result<std::filesystem::path> skills_dir(std::string_view work_dir, WorkDirCheck check) {
  if (check == WorkDirCheck::strict) {
    auto root = validate_work_dir(work_dir);
    if (!root) return fail(root.error());
    return *root / ".opencode" / "skills";
  }
  if (auto ok = check_work_dir(work_dir); !ok) return fail(ok.error());
  return std::filesystem::path(std::string(work_dir)) / ".opencode" / "skills";
}

}  // namespace orv::workspace
