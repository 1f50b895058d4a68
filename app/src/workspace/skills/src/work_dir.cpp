/*
 * Judges a work directory at two depths and supplies the trimming that slugs and digests use too.
 * The strict check runs the light one first, because resolving the path would make ".." components
 * disappear. Trimming only decides whether the text is blank; the path is built from the text as
 * given.
 */
#include "workspace/work_dir.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace orv::workspace {

namespace {

// Whether the text has a path component (split at "/" and "\") that is exactly "..".
bool has_parent_component(std::string_view text) {
  // "a/../b" splits into "a", ".." and "b", while "a..b" is one harmless part. After a trailing
  // separator start equals the size, which substr accepts.
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = text.find_first_of("/\\", start);
    const auto part = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part == "..") return true;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

constexpr std::array<std::string_view, 13> system_folders = {
    "c:\\", "c:\\windows", "c:\\program files", "\\", "\\etc", "\\usr", "\\var",
    "\\bin", "\\sbin", "\\boot", "\\dev", "\\sys", "\\proc"};

}  // namespace

// Moves by code point, so a three-byte ideographic space goes as one. Malformed UTF-8 makes c
// negative and stops the trimming. The result points into the caller's text and must not outlive
// it.
std::string_view trim_unicode_space(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto len = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < len) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, len, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  int32_t end = len;
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(s, begin, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

Result<> check_work_dir(std::string_view work_dir) {
  if (trim_unicode_space(work_dir).empty()) return fail("work_dir 不能为空");
  if (has_parent_component(work_dir)) return fail("work_dir 含非法的父目录引用（..）");
  return {};
}

Result<std::filesystem::path> validate_work_dir(std::string_view work_dir) {
  if (auto light = check_work_dir(work_dir); !light) return fail(light.error());
  std::error_code ec;
  // Links are resolved before the comparison, so a link to "/usr" is judged as "/usr".
  auto canonical = std::filesystem::canonical(std::filesystem::path(std::string(work_dir)), ec);
  if (ec) return fail(fmt::format("工作目录无效或不存在：{}", ec.message()));
  std::string folded = canonical.string();
  // Takes unsigned char because tolower is undefined for negative values. Only this copy is
  // folded; the answer keeps its case.
  std::transform(folded.begin(), folded.end(), folded.begin(), [](unsigned char c) {
    return c == '/' ? '\\' : static_cast<char>(std::tolower(c));
  });
  if (std::find(system_folders.begin(), system_folders.end(), folded) != system_folders.end()) {
    return fail("不允许对系统关键目录执行快照操作");
  }
  return canonical;
}

}  // namespace orv::workspace
