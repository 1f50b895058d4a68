/*
 * Maps a slug and a work directory to a folder under .opencode/skills, and writes and lists the
 * SKILL.md files there. Writing goes through validate_slug and the strict form of skills_dir,
 * while listing takes the light form and leaves out folders it cannot use. The two staging name
 * functions must agree on one pattern, since the listing relies on it to hide unfinished installs.
 */
#include "workspace/skills.hpp"

#include "workspace/work_dir.hpp"

#include "orv/data_root.hpp"
#include "orv/safe_file.hpp"
#include "orv/text.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace orv::workspace {

namespace {

// Plain ASCII ranges, so the locale plays no part and each byte of a multi-byte UTF-8 character is
// refused.
bool allowed_slug_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '/';
}

}  // namespace

// The last segment becomes the folder name: "acme/tools/pdf" gives "pdf", so slugs that differ
// only before the last slash share one folder.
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
  // "tools/" leaves an empty name and "tools/." leaves "."; either would point at the skills
  // folder itself.
  if (name.empty() || name == ".") return fail(fmt::format("slug 未指明技能目录：{}", t));
  return std::string(name);
}

std::string staging_folder_name(std::string_view skill_name) { return fmt::format(".{}.staging", skill_name); }

bool is_staging_folder_name(std::string_view folder_name) {
  constexpr std::string_view suffix = ".staging";
  // The size test asks for at least one character between the dot and the suffix: "..staging" has
  // 9 and fails, ".a.staging" has 10 and passes.
  return folder_name.size() > suffix.size() + 1 && folder_name.starts_with('.') && folder_name.ends_with(suffix);
}

// Strict needs an existing directory and builds on its canonical path; light builds on the text as
// given, which may not exist.
Result<std::filesystem::path> skills_dir(std::string_view work_dir, WorkDirCheck check) {
  if (check == WorkDirCheck::strict) {
    auto root = validate_work_dir(work_dir);
    if (!root) return fail(root.error());
    return *root / ".opencode" / "skills";
  }
  if (auto ok = check_work_dir(work_dir); !ok) return fail(ok.error());
  return std::filesystem::path(std::string(work_dir)) / ".opencode" / "skills";
}

namespace {

constexpr std::string_view skill_file_name = "SKILL.md";

// An unreadable file and one that is not UTF-8 give the same empty answer, so list_skills drops
// the folder in both cases.
std::optional<std::string> read_utf8_file(const std::filesystem::path& file) {
  auto text = safe_file::read_whole(file);
  if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
  return text;
}

std::optional<std::uint64_t> modified_seconds(const std::filesystem::path& file) {
  struct stat st {};
  // Times before 1970 are negative and have no place in the unsigned result.
  if (::stat(file.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

}  // namespace

Result<std::filesystem::path> write_skill_md(std::string_view work_dir, std::string_view slug, std::string_view content) {
  auto name = validate_slug(slug);
  if (!name) return fail(name.error());
  auto skills = skills_dir(work_dir, WorkDirCheck::strict);
  if (!skills) return fail(skills.error());
  const auto folder = *skills / *name;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // Makes a path that is not a directory an error of its own, before the file is opened below it.
  if (!ec && !std::filesystem::is_directory(folder, ec)) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) return fail(fmt::format("创建技能目录失败 {}：{}", data_root::path_text(folder), ec.message()));
  const auto file = folder / skill_file_name;
  // Truncation replaces an existing SKILL.md whole; other files in the folder stay.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (out) out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing flushes the buffer, so a write error that shows up only then, such as a full disk, is
  // still caught by the next check.
  if (out) out.close();
  if (!out) return fail(fmt::format("写 SKILL.md 失败 {}：{}", data_root::path_text(file), std::strerror(errno)));
  return file;
}

Result<std::vector<SkillInfo>> list_skills(std::string_view work_dir) {
  auto skills = skills_dir(work_dir, WorkDirCheck::light);
  if (!skills) return fail(skills.error());
  std::vector<SkillInfo> out;
  std::error_code ec;
  // No skills folder means an empty list, not an error. The link itself is looked at, so a
  // dangling link goes on and fails when opened.
  if (!std::filesystem::exists(std::filesystem::symlink_status(*skills, ec))) return out;
  std::filesystem::directory_iterator it(*skills, ec);
  if (ec) return fail(fmt::format("读技能目录失败 {}：{}", data_root::path_text(*skills), ec.message()));
  for (const std::filesystem::directory_iterator end; it != end;) {
    const auto folder = it->path();
    std::error_code kind_ec;
    const std::string name = folder.filename().string();
    if (!is_staging_folder_name(name) && std::filesystem::is_directory(folder, kind_ec) && text::is_valid_utf8(name)) {
      const auto file = folder / skill_file_name;
      if (auto content = read_utf8_file(file)) out.push_back({name, std::move(*content), modified_seconds(file)});
    }
    // Advanced by hand so the error is seen at once: a failed increment makes the iterator equal
    // to end, and the loop would pass off a partial list as complete.
    it.increment(ec);
    if (ec) return fail(fmt::format("读条目失败：{}", ec.message()));
  }
  return out;
}

}  // namespace orv::workspace
