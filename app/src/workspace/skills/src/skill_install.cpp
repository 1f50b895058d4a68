/*
 * Installs a skill from ZIP bytes into the work directory's skills folder. The slug, the directory
 * and the optional digest are checked before anything is written. Entries are then unpacked into a
 * hidden staging folder beside the target, and that folder is swapped in once a SKILL.md has been
 * found in it. Until the swap, a skill already installed under the same name stays as it was, so
 * the order of these steps matters.
 */
#include "workspace/skill_install.hpp"

#include "engines/package_limits.hpp"
#include "engines/zip_entry.hpp"
#include "orv/data_root.hpp"
#include "orv/folder_swap.hpp"
#include "orv/text.hpp"
#include "orv/zip/zip.hpp"
#include "workspace/skills.hpp"
#include "workspace/work_dir.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

namespace orv::workspace {

namespace fs = std::filesystem;

// EVP_Digest sets the length, 32 bytes for SHA-256, which gives 64 digits. They are lower case
// because install_skill_zip compares them with a lowered expected value.
std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

namespace {

// ".." anywhere, a leading "/", "\" or ":" anywhere; a NUL byte too, which the file system
// would cut the name at.
bool illegal_name(std::string_view rel) {
  // The explicit length 3 keeps the NUL in the search set; a plain literal would end before it. A
  // name such as "a..b" is refused as well, since ".." is not matched per component.
  return rel.find("..") != std::string_view::npos || rel.starts_with('/') ||
         rel.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos;
}

// The staging folder takes the skill folder's place in one step (the old one is never removed
// before the new one is in), then the old content is removed.
Result<> replace_skill_folder(const fs::path& staging, const fs::path& skill) {
  auto old = folder_swap::swap_into_place(staging, skill);
  if (!old) {
    return fail(fmt::format("移动技能目录失败（{} → {}）：{}", data_root::path_text(staging), data_root::path_text(skill),
                            old.error()));
  }
  // A value here is the path the previous skill folder now has; without one, nothing was
  // displaced. The new skill is already in place, so an error from this step concerns the old
  // content alone.
  if (*old) {
    std::error_code ec;
    fs::remove_all(**old, ec);
    if (ec) return fail(fmt::format("清理旧技能目录失败 {}：{}", data_root::path_text(**old), ec.message()));
  }
  return {};
}

}  // namespace

Result<fs::path> install_skill_zip(std::string_view work_dir, std::string_view slug, std::span<const std::uint8_t> zip_bytes,
                                   const std::optional<std::string>& expected_sha256) {
  auto name = validate_slug(slug);
  if (!name) return fail(name.error());
  auto skills = skills_dir(work_dir, WorkDirCheck::strict);
  if (!skills) return fail(skills.error());

  if (expected_sha256) {
    // Surrounding white space and upper-case digits in the given digest do not count as a
    // mismatch.
    const auto expected = text::to_lower_unicode(trim_unicode_space(*expected_sha256));
    const auto actual = sha256_hex(zip_bytes);
    if (expected != actual) return fail(fmt::format("ZIP 完整性校验失败（期望 {}，实际 {}）", expected, actual));
  }

  const auto skill = *skills / *name;
  // For "pdf" this is ".pdf.staging", a sibling of the target that list_skills passes over.
  const auto staging = *skills / staging_folder_name(*name);
  if (auto made = engines::fresh_staging_folder(staging); !made) return fail(made.error());

  auto archive = zip::Archive::open(zip::memory_view_source(zip_bytes));
  if (!archive) return fail(fmt::format("ZIP 解析失败：{}", archive.error()));
  // Sizes declared in the archive are checked before any entry is unpacked; the budget below goes
  // along with the actual writing.
  if (auto within = engines::check_declared_sizes(*archive, engines::skill_package_limits); !within) {
    engines::remove_quietly(staging);
    return fail(within.error());
  }

  // One top folder shared by every entry is stripped.
  std::string prefix;
  if (archive->size() > 0) {
    if (auto first_entry = archive->open_entry(0); !first_entry) {
      return fail(fmt::format("读 ZIP 首条目失败：{}", first_entry.error()));
    }
    const auto& first_name = archive->entry(0).name;
    const std::string first = first_name.substr(0, first_name.find('/'));
    if (!first.empty()) {
      bool shared = true;
      for (std::size_t i = 0; i < archive->size() && shared; ++i) {
        if (auto e = archive->open_entry(i); !e) return fail(fmt::format("读 ZIP 条目 {} 失败：{}", i, e.error()));
        const auto& n = archive->entry(i).name;
        // The character after the match must be "/": with first "pdf", "pdf/SKILL.md" is shared
        // but "pdf2/a.md" is not. A lone "SKILL.md" counts as shared and yields the prefix
        // "SKILL.md/", which its own name does not start with, so it is kept whole.
        shared = n == first || (n.size() > first.size() && n.starts_with(first) && n[first.size()] == '/');
      }
      if (shared) prefix = first + "/";
    }
  }

  engines::UnpackBudget budget(engines::skill_package_limits);
  for (std::size_t i = 0; i < archive->size(); ++i) {
    auto content = archive->open_entry(i);
    if (!content) return fail(fmt::format("读 ZIP 条目 {} 失败：{}", i, content.error()));
    const auto& entry = archive->entry(i);
    std::string rel = entry.name;
    if (rel.starts_with(prefix)) {
      rel.erase(0, prefix.size());
      // Extra slashes after the prefix go too: "pdf//a.md" becomes "a.md". If nothing but slashes
      // is left, find_first_not_of gives npos and the minimum erases the whole rest. With an empty
      // prefix this also strips leading slashes.
      rel.erase(0, std::min(rel.size(), rel.find_first_not_of('/')));
    }
    // The top folder's own entry "pdf/" ends up empty here and needs no writing, as staging stands
    // for it.
    if (rel.empty() || rel == ".") continue;
    if (illegal_name(rel)) {
      engines::remove_quietly(staging);
      return fail(fmt::format("ZIP 含非法路径条目：{}", entry.name));
    }
    const auto target = staging / rel;
    // Checks the joined path, where illegal_name judged the text of the name.
    if (!engines::lies_inside(staging, target)) {
      engines::remove_quietly(staging);
      return fail(fmt::format("ZIP 条目逃逸目标目录：{}", entry.name));
    }
    if (auto written = budget.write_entry(entry, std::move(*content), target); !written) {
      // Staging is removed here for a package over its budget; after another write error it stays,
      // still hidden from the listing by its name.
      if (budget.exceeded()) engines::remove_quietly(staging);
      return fail(written.error());
    }
  }

  // Must come before the swap, or a package without SKILL.md would displace an installed skill.
  if (!engines::exists_here(staging / "SKILL.md")) {
    engines::remove_quietly(staging);
    return fail("ZIP 内未找到 SKILL.md，不是合法技能包");
  }

  if (auto replaced = replace_skill_folder(staging, skill); !replaced) return fail(replaced.error());
  return skill;
}

}  // namespace orv::workspace
