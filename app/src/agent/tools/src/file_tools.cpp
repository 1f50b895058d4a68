/*
 * Carries out the read, write and edit tool calls on files. Each call takes its arguments from
 * JSON, resolves the path against the work directory and returns either a text for the caller or a
 * failure text. Reading streams numbered lines up to a size window and says where to continue;
 * writing and editing build a list of pieces, replace the file with them, then read it back and
 * compare. A cancel that interrupts file work is reported as kCancelled rather than as a file
 * error.
 */
#include "file_tools.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "args.hpp"
#include "file_io.hpp"
#include "orv/text.hpp"
#include "tools/path.hpp"

namespace orv::tools::detail {

namespace {

// Counted in bytes of output, line number prefixes and line feeds included.
constexpr std::size_t kReadWindow = 100'000;

// Pads to five digits and adds a tab: 7 gives four spaces, "7" and the tab, six bytes. From 100000
// on the prefix grows, so callers measure it instead of assuming a width.
std::string line_number(std::uint64_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%5llu\t", static_cast<unsigned long long>(n));
  return buf;
}

std::string read_failure(std::string_view path, std::string_view error) {
  return "读取文件失败 " + std::string(path) + ": " + std::string(error);
}

std::string write_failure(std::string_view path, std::string_view error) {
  return "写入文件失败 " + std::string(path) + ": " + std::string(error);
}

// An abandoned call fails with kCancelled, whatever step it stopped in.
std::string unless_cancelled(const ToolCallContext& ctx, std::string failure) {
  return cancelled(ctx.cancel) ? std::string(kCancelled) : std::move(failure);
}

// Non-overlapping occurrences of `needle`; an empty needle matches at every character boundary.
std::uint64_t count_matches(std::string_view text, std::string_view needle, std::size_t& first) {
  // Counts the bytes that are not UTF-8 continuation bytes, plus the end position. "ab" gives 3,
  // so an edit with an empty old_string is refused as ambiguous; an empty file gives 1, so there
  // the new text is inserted.
  if (needle.empty()) {
    first = 0;
    std::uint64_t chars = 0;
    for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
    return chars + 1;
  }
  std::uint64_t count = 0;
  std::size_t pos = 0;
  first = std::string_view::npos;
  while (pos + needle.size() <= text.size()) {
    const void* hit = ::memmem(text.data() + pos, text.size() - pos, needle.data(), needle.size());
    if (!hit) break;
    const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
    if (count == 0) first = at;
    ++count;
    // Continues after the whole match, so "aa" in "aaa" counts once.
    pos = at + needle.size();
  }
  return count;
}

// The length of `s` without its trailing White_Space characters.
std::size_t without_trailing_space(std::string_view s) {
  std::size_t end = 0, pos = 0;
  while (pos < s.size()) {
    const std::size_t ws = orv::text::white_space_length_at(s, pos);
    if (ws > 0) {
      pos += ws;
      continue;
    }
    char32_t cp;
    const std::size_t n = orv::text::decode_utf8_at(s, pos, cp);
    // Steps at least one byte where nothing decodes, or the loop would never end.
    pos += n == 0 ? 1 : n;
    end = pos;
  }
  return end;
}

}  // namespace

ToolResult read_tool(const nlohmann::json& args, const ToolCallContext& ctx) {
  auto path_arg = text_arg(args, "path");
  if (!path_arg) return orv::fail(missing("path"));
  auto resolved = tool_file_path(*path_arg, ctx.work_dir);
  if (!resolved) return orv::fail(read_failure(*path_arg, resolved.error()));
  const std::string& path = *resolved;
  const std::uint64_t offset = count_arg(args, "offset").value_or(0);
  const auto limit = count_arg(args, "limit");

  auto fd = open_regular(path);
  if (!fd) return orv::fail(read_failure(path, fd.error()));
  LineReader reader(fd->get(), ctx.cancel);
  std::string line, error;
  bool whole = true;
  auto failed = [&] { return orv::fail(unless_cancelled(ctx, read_failure(path, error))); };

  std::uint64_t number = 0;
  // The offset is a number of lines to skip, so the first line shown is offset + 1. Skipped lines
  // keep no bytes but are still checked as UTF-8. An offset equal to the line count passes and
  // yields empty text; only a larger one gets the message below.
  while (number < offset) {
    auto got = reader.next(line, 0, whole, error);
    if (got == LineReader::Got::error) return failed();
    if (got == LineReader::Got::end) {
      return "（offset " + std::to_string(offset) + " 超出文件末尾，文件共 " + std::to_string(number) + " 行）";
    }
    ++number;
  }

  std::string out;
  std::uint64_t collected = 0;
  bool cut = false;
  for (;;) {
    // Tested before a line is read, so the line that crosses the window is still added and trimmed
    // afterwards. A limit of 0 stops here at once and returns empty text without a notice.
    if ((limit && collected >= *limit) || out.size() >= kReadWindow) {
      cut = true;
      break;
    }
    const std::string prefix = line_number(number + 1);
    // Keep only what can still show in the window (plus a character's worth, for the cut).
    const std::size_t room = kReadWindow - out.size();
    // A line shortened by this bound always pushes the output past the window, so `whole` needs no
    // check. With 99990 bytes collected and a 6-byte prefix, keep is 12, and the output reaches
    // 100009 with the line feed.
    const std::size_t keep = (room > prefix.size() ? room - prefix.size() : 0) + 8;
    auto got = reader.next(line, keep, whole, error);
    if (got == LineReader::Got::error) return failed();
    if (got == LineReader::Got::end) break;
    ++number;
    ++collected;
    out += prefix;
    out += line;
    out += '\n';
  }

  // The cut at the window: does it fall inside the last line's text (not only its line feed)?
  bool last_partial = false;
  if (out.size() > kReadWindow) {
    const std::size_t kept = orv::text::cut_at_char_boundary(out, kReadWindow).size();
    // At 100001 bytes a cut to 100000 loses only the line feed, so the line counts as shown in
    // full. At 100009 it loses text as well, so the line is partial.
    last_partial = kept < out.size() - 1;
    out.resize(kept);
  }
  out.resize(without_trailing_space(out));

  if (cut && collected > 0) {
    const std::uint64_t first_shown = offset + 1;
    if (last_partial && number - 1 >= first_shown) {
      // Point at the line shown only in part, so the next read shows it whole.
      out += "\n…（已截断：显示第 " + std::to_string(first_shown) + "-" + std::to_string(number - 1) +
             " 行，文件还有后续内容，用 offset=" + std::to_string(number - 1) + " 继续读）";
    } else {
      // Looks one line ahead, so a read that stopped exactly at the file's last line gets no
      // notice.
      auto ahead = reader.next(line, 0, whole, error);
      if (cancelled(ctx.cancel)) return orv::fail(std::string(kCancelled));
      if (ahead == LineReader::Got::line) {
        out += "\n…（已截断：显示第 " + std::to_string(first_shown) + "-" + std::to_string(number) +
               " 行，文件还有后续内容，用 offset=" + std::to_string(number) + " 继续读）";
      }
    }
  }
  return out;
}

ToolResult write_tool(const nlohmann::json& args, const ToolCallContext& ctx) {
  auto path_arg = text_arg(args, "path");
  if (!path_arg) return orv::fail(missing("path"));
  auto resolved = tool_file_path(*path_arg, ctx.work_dir);
  if (!resolved) return orv::fail(write_failure(*path_arg, resolved.error()));
  const std::string& path = *resolved;
  auto content = text_arg(args, "content");
  if (!content) return orv::fail(missing("content"));

  // Checked before folders are created, so a call already cancelled leaves none behind.
  if (cancelled(ctx.cancel)) return orv::fail(std::string(kCancelled));
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ignored;
    // The error can be dropped: if the folder is still missing, replace_file fails to create its
    // temporary file there and reports that.
    std::filesystem::create_directories(parent, ignored);
  }
  const std::string_view pieces[] = {*content};
  if (auto w = replace_file(path, pieces, ctx.cancel); !w) {
    return orv::fail(unless_cancelled(ctx, write_failure(path, w.error())));
  }
  // The new content is already in place at this point, so a cancel during the read-back returns
  // kCancelled although the file has changed.
  auto same = file_equals(path, pieces, ctx.cancel);
  if (!same) return orv::fail(unless_cancelled(ctx, "写入后回读校验失败 " + path + ": " + same.error()));
  if (!*same) return orv::fail("写后校验失败 " + path + "：磁盘内容与预期不一致");
  return "已写入 " + path + "（" + std::to_string(content->size()) + " 字节）";
}

ToolResult edit_tool(const nlohmann::json& args, const ToolCallContext& ctx) {
  auto path_arg = text_arg(args, "path");
  if (!path_arg) return orv::fail(missing("path"));
  auto resolved = tool_file_path(*path_arg, ctx.work_dir);
  if (!resolved) return orv::fail(read_failure(*path_arg, resolved.error()));
  const std::string& path = *resolved;
  auto old_string = text_arg(args, "old_string");
  if (!old_string) return orv::fail(missing("old_string"));
  auto new_string = text_arg(args, "new_string");
  if (!new_string) return orv::fail(missing("new_string"));

  auto text = read_whole_file(path, ctx.cancel);
  if (!text) return orv::fail(unless_cancelled(ctx, read_failure(path, text.error())));
  if (!orv::text::is_valid_utf8(*text)) return orv::fail(read_failure(path, std::string(kInvalidUtf8)));

  std::size_t at = 0;
  const std::uint64_t matches = count_matches(*text, *old_string, at);
  if (matches == 0) {
    return orv::fail("未找到匹配的文本: " + std::string(orv::text::cut_at_char_boundary(*old_string, 50)));
  }
  if (matches > 1) return orv::fail("找到 " + std::to_string(matches) + " 处匹配，old_string 不唯一");

  const std::string_view whole(*text);
  // The pieces are views into `text` and `new_string`, which must stay alive and unchanged until
  // file_equals is done. Replacing "1" in "a=1;" finds it at 2 and gives "a=", the new text and
  // ";".
  const std::string_view pieces[] = {whole.substr(0, at), *new_string, whole.substr(at + old_string->size())};
  if (auto w = replace_file(path, pieces, ctx.cancel); !w) {
    return orv::fail(unless_cancelled(ctx, write_failure(path, w.error())));
  }
  auto same = file_equals(path, pieces, ctx.cancel);
  if (!same) return orv::fail(unless_cancelled(ctx, "编辑后回读校验失败 " + path + ": " + same.error()));
  if (!*same) return orv::fail("写后校验失败 " + path + "：磁盘内容与预期不一致");
  return "已编辑 " + path + "（替换了 1 处）";
}

}  // namespace orv::tools::detail
