// read, write and edit on real temporary files, FIFOs, sockets and devices; ocr where it reads
// its file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "agent/cancel_token.hpp"
#include "orv/text.hpp"
#include "orv/unique_fd.hpp"
#include "tool_test_support.hpp"
#include "tools/builtins.hpp"
#include "tools/path.hpp"

using namespace orv::tools;
using orv::testing::read_file;
using orv::testing::TempDir;
using orv::testing::write_file;
using nlohmann::json;

namespace {

// Runs one tool by name without a cancel token. The arguments travel as JSON text, and dump()
// throws on strings that are not UTF-8, so the cases put broken bytes only into file contents,
// never into arguments.
ToolResult call(std::string_view name, const json& args, std::optional<std::string> work_dir = std::nullopt) {
  ToolCallContext ctx;
  ctx.work_dir = std::move(work_dir);
  return run_builtin(name, args.dump(), ctx);
}

// Every line ends with a line feed, the last one too; a range with from > to gives an empty
// string.
std::string numbered_lines(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

// What read shows for lines [from, to] of numbered_lines.
std::string shown(int from, int to) {
  // The last line gets no line feed, because read drops white space at the end of its result:
  // shown(1, 2) is "    1\tline 1\n    2\tline 2".
  std::string s;
  char buf[32];
  for (int i = from; i <= to; ++i) {
    std::snprintf(buf, sizeof buf, "%5d\t", i);
    s += std::string(buf) + "line " + std::to_string(i) + (i < to ? "\n" : "");
  }
  return s;
}

std::string note(int first, int last, int next) {
  return "\n…（已截断：显示第 " + std::to_string(first) + "-" + std::to_string(last) + " 行，文件还有后续内容，用 offset=" +
         std::to_string(next) + " 继续读）";
}

struct ReadCase {
  const char* name;
  std::string content;
  json args;  // path added
  // The result text when `ok` is true, otherwise the error text.
  std::string want;
  bool ok = true;
};

}  // namespace

TEST(ReadTool, Windows) {
  TempDir dir;
  const std::string f = dir / "f.txt";
  // An offset equal to the line count gives an empty result, and only a larger one gives the
  // message about the end of the file. The failure cases also pin that one bad byte fails the
  // whole call, even on a line the offset skips.
  const std::vector<ReadCase> cases = {
      {"empty file", "", json::object(), ""},
      {"whole file", numbered_lines(1, 3), json::object(), shown(1, 3)},
      {"offset at the end", numbered_lines(1, 12), {{"offset", 12}}, ""},
      {"offset past the end", numbered_lines(1, 12), {{"offset", 20}}, "（offset 20 超出文件末尾，文件共 12 行）"},
      {"limit zero", numbered_lines(1, 12), {{"limit", 0}}, ""},
      {"window in the middle", numbered_lines(1, 30), {{"offset", 10}, {"limit", 5}}, shown(11, 15) + note(11, 15, 15)},
      {"window up to the end", numbered_lines(1, 15), {{"offset", 10}, {"limit", 5}}, shown(11, 15)},
      {"quoted and negative counts are absent", numbered_lines(1, 2), {{"offset", "1"}, {"limit", -1}}, shown(1, 2)},
      {"fractional count is absent", numbered_lines(1, 2), {{"limit", 1.0}}, shown(1, 2)},
      {"CRLF and a lone CR", "a\r\nb\rc\r\nlast", json::object(), "    1\ta\n    2\tb\rc\n    3\tlast"},
      {"BOM stays in the text", "\xEF\xBB\xBFhi\n", json::object(), "    1\t\xEF\xBB\xBFhi"},
      {"trailing white space goes", "a\n\n  \n", json::object(), "    1\ta\n    2\t\n    3"},
      {"GBK bytes", "ok\n\xC4\xE3\xBA\xC3\n", json::object(), "读取文件失败 " + f + ": stream did not contain valid UTF-8", false},
      {"invalid among skipped lines", "\xFF\nok\n", {{"offset", 1}}, "读取文件失败 " + f + ": stream did not contain valid UTF-8", false},
      {"truncated sequence at the end", "ok\n\xE4\xB8", json::object(), "读取文件失败 " + f + ": stream did not contain valid UTF-8", false},
      {"surrogate encoded", "\xED\xA0\x80\n", json::object(), "读取文件失败 " + f + ": stream did not contain valid UTF-8", false},
  };
  for (const auto& c : cases) {
    // One path serves all cases, so the error texts can name it; write_file truncates, and nothing
    // is left over from the case before.
    write_file(f, c.content);
    json args = c.args;
    args["path"] = f;
    auto r = call("read", args);
    // The message has to pick the side that is filled, since a result holds either the text or the
    // error.
    ASSERT_EQ(r.has_value(), c.ok) << c.name << ": " << (r ? *r : r.error());
    EXPECT_EQ(r ? *r : r.error(), c.want) << c.name;
  }
}

TEST(ReadTool, MissingFileFolderAndArgumentShapes) {
  TempDir dir;
  auto missing = call("read", {{"path", "nope.txt"}}, dir.path());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "读取文件失败 " + (dir / "nope.txt") + ": No such file or directory (os error 2)");
  auto folder = call("read", {{"path", dir.path()}});
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), "读取文件失败 " + dir.path() + ": Is a directory (os error 21)");
  // Text that is not JSON and JSON that is not an object end in the same error as an object
  // without a path. Tool names are matched with their case.
  ToolCallContext ctx;
  EXPECT_EQ(run_builtin("read", "not json", ctx).error(), "缺少 path");
  EXPECT_EQ(run_builtin("read", R"(["path"])", ctx).error(), "缺少 path");
  EXPECT_EQ(run_builtin("Read", R"({"path":"x"})", ctx).error(), "未知工具: Read");
}

TEST(ReadTool, ByteWindowAndWideLineNumbers) {
  TempDir dir;
  const std::string f = dir / "big.txt";
  // 1000-byte lines: line 100 crosses byte 100,000, so the note points back at it.
  std::string content;
  for (int i = 0; i < 200; ++i) content += std::string(1000, 'x') + "\n";
  write_file(f, content);
  auto r = call("read", {{"path", f}});
  ASSERT_TRUE(r.has_value());
  const std::string body = r->substr(0, r->find("\n…"));
  EXPECT_EQ(body.size(), 100'000u);
  EXPECT_TRUE(r->ends_with(note(1, 99, 99))) << r->substr(r->size() - 200);
  auto next = call("read", {{"path", f}, {"offset", 99}, {"limit", 1}});
  EXPECT_EQ(*next, "  100\t" + std::string(1000, 'x') + note(100, 100, 100));

  // One line alone fills the window: the note moves past it.
  write_file(f, std::string(250'000, 'y') + "\nafter\n");
  r = call("read", {{"path", f}});
  ASSERT_TRUE(r.has_value());
  // The prefix takes 6 bytes and the line the other 99,994. Offsets count lines, so a note with
  // offset=0 would bring back the same window forever; offset=1 leads on to "after".
  EXPECT_EQ(r->substr(0, r->find("\n…")).size(), 100'000u);
  EXPECT_TRUE(r->ends_with(note(1, 1, 1)));
  // ...and with nothing after it, no note.
  write_file(f, std::string(250'000, 'y'));
  EXPECT_EQ(call("read", {{"path", f}})->size(), 100'000u);

  // Three-byte characters: the cut never splits one.
  std::string cjk;
  for (int i = 0; i < 80; ++i) {
    for (int j = 0; j < 500; ++j) cjk += "中";
    cjk += "\n";
  }
  write_file(f, cjk);
  r = call("read", {{"path", f}});
  ASSERT_TRUE(r.has_value());
  const std::string cut = r->substr(0, r->find("\n…"));
  EXPECT_LE(cut.size(), 100'000u);
  // Backing up to a character boundary costs at most two bytes here, so a shorter body would mean
  // that whole characters were lost.
  EXPECT_GE(cut.size(), 99'997u);
  EXPECT_TRUE(orv::text::is_valid_utf8(*r));

  // Line numbers past 99,999 take the room they need.
  std::string many;
  for (int i = 0; i < 100'001; ++i) many += "z\n";
  write_file(f, many);
  // Skipping 99,998 of 100,001 lines leaves three, on both sides of the step from five digits to
  // six. The width of five is a minimum, not a limit.
  r = call("read", {{"path", f}, {"offset", 99'998}});
  EXPECT_EQ(*r, "99999\tz\n100000\tz\n100001\tz");
}

// Random files across the reader's buffer boundaries (line feeds, CR LF, characters and broken
// sequences split between two reads), against a plain model of the rules.
TEST(ReadTool, RandomFilesMatchTheLineRules) {
  TempDir dir;
  const std::string f = dir / "random.txt";
  // A fixed seed makes every run build the same files, so a failing round can be repeated.
  std::mt19937 rng(1234);
  // The pieces have different lengths, from 1 to 10 bytes, so line ends and multi-byte characters
  // drift across all positions relative to a fixed buffer size.
  const std::vector<std::string> valid = {"é", "中", "😀", "\r\n", "\n", "\r", "abc", "xyz", "0123456789"};
  // A byte that UTF-8 never uses, a lone continuation byte, a cut sequence, a surrogate, an
  // overlong form, and a code point above U+10FFFF.
  const std::vector<std::string> broken = {"\xFF", "\x80", "\xE4\xB8", "\xED\xA0\x80", "\xC0\xAF", "\xF4\x90\x80\x80"};
  for (int round = 0; round < 60; ++round) {
    const bool with_broken = round % 2 == 1;
    std::string content;
    const std::size_t size = 150'000 + rng() % 100'000;
    while (content.size() < size) {
      // Pieces average about 3 bytes, so a file has some 46,000 to 78,000 of them and an odd round
      // gets only a few broken ones, possibly none. That is why the expected outcome comes from
      // `all_valid` below and not from `with_broken`.
      if (with_broken && rng() % 20'000 == 0) content += broken[rng() % broken.size()];
      else content += valid[rng() % valid.size()];
    }
    write_file(f, content);
    // The model: lines split at line feeds; one CR before a line feed dropped; all must be UTF-8.
    std::vector<std::string> lines;
    bool all_valid = true;
    std::size_t start = 0;
    // A line feed at the very end leaves start equal to the size, so it does not add an empty last
    // line.
    while (start < content.size()) {
      const std::size_t nl = content.find('\n', start);
      std::string line = content.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      // Checking line by line is the same as checking the whole text, because a line feed byte is
      // never part of a multi-byte sequence.
      all_valid = all_valid && orv::text::is_valid_utf8(line);
      // Only one CR goes, and only when a line feed follows: "a\r\r\n" becomes "a\r". A CR at the
      // end of an unterminated last line is kept here and falls to the trimming further down.
      if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    // Asking for the last four lines makes read pass through the whole file, while the result
    // stays small enough that no truncation note comes into play.
    const std::size_t offset = lines.size() > 4 ? lines.size() - 4 : 0;
    std::string want;
    char buf[32];
    for (std::size_t i = offset; i < lines.size(); ++i) {
      std::snprintf(buf, sizeof buf, "%5zu\t", i + 1);
      want += buf + lines[i] + "\n";
    }
    while (!want.empty() && std::string_view(" \t\r\n").find(want.back()) != std::string_view::npos) want.pop_back();
    auto r = call("read", {{"path", f}, {"offset", offset}});
    // A broken sequence anywhere must fail the call, although only the last four lines were asked
    // for.
    if (all_valid) {
      ASSERT_TRUE(r.has_value()) << "round " << round << ": " << r.error();
      EXPECT_EQ(*r, want) << "round " << round;
    } else {
      ASSERT_FALSE(r.has_value()) << "round " << round;
      EXPECT_EQ(r.error(), "读取文件失败 " + f + ": stream did not contain valid UTF-8");
    }
  }
}

TEST(WriteTool, CreatesKeepsModeAndFollowsLinks) {
  TempDir dir;
  // Neither a nor a/b exists yet, so the write has to create both, below the work directory.
  auto r = call("write", {{"path", "a/b/c.txt"}, {"content", "hello\r\n世界"}}, dir.path());
  ASSERT_TRUE(r.has_value()) << r.error();
  // The count is in bytes: 5 for "hello", 2 for CR LF, and 6 for the two Chinese characters.
  EXPECT_EQ(*r, "已写入 " + (dir / "a/b/c.txt") + "（13 字节）");
  EXPECT_EQ(read_file(dir / "a/b/c.txt"), "hello\r\n世界");

  auto empty = call("write", {{"path", dir / "empty"}, {"content", ""}});
  EXPECT_EQ(*empty, "已写入 " + (dir / "empty") + "（0 字节）");

  const std::string f = dir / "mode.sh";
  write_file(f, "old");
  // The execute bits make a lost mode visible, should the write put a new file in place of the old
  // one.
  ASSERT_EQ(::chmod(f.c_str(), 0750), 0);
  ASSERT_TRUE(call("write", {{"path", f}, {"content", "new"}}).has_value());
  struct stat st;
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  // The mask drops the file type bits, which st_mode holds next to the permissions.
  EXPECT_EQ(st.st_mode & 07777, 0750u);

  // Through a symbolic link: the link stays, the file it names changes.
  write_file(dir / "target.txt", "before");
  // The link's target is relative, so it has to be resolved from the link's own folder and not
  // from the current directory.
  ASSERT_EQ(::symlink("target.txt", (dir / "link.txt").c_str()), 0);
  ASSERT_TRUE(call("write", {{"path", dir / "link.txt"}, {"content", "after"}}).has_value());
  // lstat looks at the link itself; stat would follow it and report the target.
  ASSERT_EQ(::lstat((dir / "link.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(read_file(dir / "target.txt"), "after");

  auto folder = call("write", {{"path", dir / "a"}, {"content", "x"}});
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), "写入文件失败 " + (dir / "a") + ": Is a directory (os error 21)");
  // temp_files_in does not descend into subfolders, so each folder written to is checked by
  // itself.
  EXPECT_EQ(orv::testing::temp_files_in(dir.path()), 0);
  EXPECT_EQ(orv::testing::temp_files_in(dir / "a/b"), 0);
}

TEST(EditTool, MatchRules) {
  TempDir dir;
  const std::string f = dir / "e.txt";
  struct Case {
    const char* name;
    std::string content, old_s, new_s;
    std::string want;  // result text or failure text
    bool ok;
    // What the file must hold after the call; for a failed edit this is the unchanged content.
    std::string after;
  };
  // Each character takes three bytes, so the first 16, which the error text shows, are substr(0,
  // 48).
  const std::string chinese200 = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "汉";
    return s;
  }();
  // The search goes on behind a match, so "aa" is found once in "aaa" and the result is "ba". An
  // empty old_string matches at each character boundary: four times in "a中c" (before each
  // character and at the end), but exactly once in an empty file, where the edit therefore
  // succeeds.
  const std::vector<Case> cases = {
      {"one match", "a = 1\r\nb = 2\r\n", "b = 2", "b = 3", "已编辑 " + f + "（替换了 1 处）", true, "a = 1\r\nb = 3\r\n"},
      {"two matches", "x x", "x", "y", "找到 2 处匹配，old_string 不唯一", false, "x x"},
      {"no overlap", "aaa", "aa", "b", "已编辑 " + f + "（替换了 1 处）", true, "ba"},
      {"empty old on empty file", "", "", "new", "已编辑 " + f + "（替换了 1 处）", true, "new"},
      {"empty old on three characters", "a中c", "", "z", "找到 4 处匹配，old_string 不唯一", false, "a中c"},
      {"not found shows 16 characters", "abc", chinese200, "z", "未找到匹配的文本: " + chinese200.substr(0, 48), false, "abc"},
      {"same text", "keep", "keep", "keep", "已编辑 " + f + "（替换了 1 处）", true, "keep"},
      {"GBK file", "\xC4\xE3\xBA\xC3", "a", "b", "读取文件失败 " + f + ": stream did not contain valid UTF-8", false,
       "\xC4\xE3\xBA\xC3"},
  };
  for (const auto& c : cases) {
    write_file(f, c.content);
    auto r = call("edit", {{"path", f}, {"old_string", c.old_s}, {"new_string", c.new_s}});
    ASSERT_EQ(r.has_value(), c.ok) << c.name << ": " << (r ? *r : r.error());
    EXPECT_EQ(r ? *r : r.error(), c.want) << c.name;
    EXPECT_EQ(read_file(f), c.after) << c.name;
  }
  auto missing = call("edit", {{"path", dir / "none"}, {"old_string", "a"}, {"new_string", "b"}});
  EXPECT_EQ(missing.error(), "读取文件失败 " + (dir / "none") + ": No such file or directory (os error 2)");
  EXPECT_EQ(orv::testing::temp_files_in(dir.path()), 0);
}

TEST(FileTools, HundredMegabyteFile) {
  TempDir dir;
  const std::string f = dir / "huge.txt";
  std::size_t size = 0, lines = 0;
  {
    // The inner scope frees the 100 MB string before the tools run; only its size and line count
    // are kept.
    std::string block;
    for (int i = 0; i < 1000; ++i) block += "0123456789 abcdefghij ABCDEFGHIJ 0123456789 abcdefghij ABCDEFGHIJ 01234567890123\n";
    std::string all;
    // Reserving once avoids copying the growing string. A block is 1000 lines of 81 bytes, so 1294
    // blocks fit below 100 MiB and the marker line still fits in the reserve.
    all.reserve(100u << 20);
    while (all.size() + block.size() <= (100u << 20)) all += block, lines += 1000;
    all += "UNIQUE-MARKER\n";
    ++lines;
    size = all.size();
    write_file(f, all);
  }
  auto head = call("read", {{"path", f}, {"limit", 3}});
  ASSERT_TRUE(head.has_value());
  EXPECT_TRUE(head->ends_with(note(1, 3, 3)));
  // Skips all lines but the last, so the tool has to get through the whole file to find the
  // marker.
  auto tail = call("read", {{"path", f}, {"offset", lines - 1}});
  ASSERT_TRUE(tail.has_value()) << tail.error();
  EXPECT_TRUE(tail->ends_with("UNIQUE-MARKER")) << tail->substr(0, 200);
  auto edited = call("edit", {{"path", f}, {"old_string", "UNIQUE-MARKER"}, {"new_string", "CHANGED"}});
  ASSERT_TRUE(edited.has_value()) << edited.error();
  const std::string after = read_file(f);
  EXPECT_TRUE(after.ends_with("CHANGED\n"));
  // "UNIQUE-MARKER" has 13 characters and "CHANGED" has 7, so the file shrinks by 6 bytes.
  EXPECT_EQ(after.size(), size - 6);
}

// CI runs as root, where permission bits do not stop anything: the call then runs in a child
// under an unprivileged uid.
TEST(FileTools, PermissionDenied) {
  TempDir dir;
  // mkdtemp creates the folder with mode 0700, which the unprivileged child could not even enter.
  // With 0755 it can reach the files but not create any.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string secret = dir / "secret.txt";
  write_file(secret, "s");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  const std::string open_file = dir / "open.txt";
  write_file(open_file, "o");
  // An explicit chmod, because the umask usually takes the write bit for others away when a file
  // is created.
  ASSERT_EQ(::chmod(open_file.c_str(), 0666), 0);

  // As root, each call runs in a forked child that has dropped to uid/gid 65534.
  auto run = [&](std::string_view name, const json& args) -> std::pair<bool, std::string> {
    if (::geteuid() != 0) {
      auto r = call(name, args);
      return {r.has_value(), r ? *r : r.error()};
    }
    // The child cannot hand its result back through memory, so it writes it into this pipe.
    int fds[2];
    if (::pipe(fds) != 0) return {false, "pipe"};
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      // The order matters: groups go first, then the gid, and the uid last, because without root's
      // uid the process may no longer change its groups. Setting the real, effective and saved ids
      // leaves no way back to root. Exit code 3 makes the parent's status check fail if a step
      // does not work.
      if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
        ::_exit(3);
      }
      auto r = call(name, args);
      // The first character carries success or failure, the rest is the text; the parent takes
      // them apart again below.
      const std::string out = (r ? "1" : "0") + (r ? *r : r.error());
      (void)!::write(fds[1], out.data(), out.size());
      ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    // Reading ends when the last write end is closed, which is why the parent has closed its own
    // copy first. The pipe is emptied before waitpid, so a child with a long result cannot block
    // on a full pipe while the parent waits for it.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    if (out.empty()) return {false, ""};
    return {out[0] == '1', out.substr(1)};
  };
  // As root, the folder belongs to root and its 0755 already refuses new files to the child.
  // Without root the calls run as the folder's owner, who has to lose the write bit for the same
  // effect.
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
  }
  auto denied = run("read", {{"path", secret}});
  EXPECT_FALSE(denied.first);
  EXPECT_EQ(denied.second, "读取文件失败 " + secret + ": Permission denied (os error 13)");
  auto create = run("write", {{"path", dir / "new.txt"}, {"content", "x"}});
  EXPECT_FALSE(create.first);
  EXPECT_EQ(create.second, "写入文件失败 " + (dir / "new.txt") + ": Permission denied (os error 13)");
  // A writable file in a folder that is not: rewritten in place.
  auto in_place = run("edit", {{"path", open_file}, {"old_string", "o"}, {"new_string", "p"}});
  EXPECT_TRUE(in_place.first) << in_place.second;
  EXPECT_EQ(read_file(open_file), "p");
  EXPECT_EQ(read_file(secret), "s");
  ::chmod(dir.path().c_str(), 0755);
}

// A full disk (here: the file-size limit) in the middle of a write or an edit leaves the file as
// it was, and no temporary file behind.
TEST(FileTools, FullDiskKeepsTheOriginal) {
  TempDir dir;
  const std::string f = dir / "keep.txt";
  // At about 20 KB the original stays below the 64 KiB limit set in the child, while the new
  // content of 1 MiB goes past it. "original" occurs just once, so the edit gets as far as
  // writing.
  const std::string original = "original content\n" + std::string(20'000, 'o');
  write_file(f, original);
  for (const char* tool : {"write", "edit"}) {
    json args = std::string(tool) == "write"
                    ? json{{"path", f}, {"content", std::string(1 << 20, 'n')}}
                    : json{{"path", f}, {"old_string", "original"}, {"new_string", std::string(1 << 20, 'n')}};
    // The limit applies to the whole process, and a lowered hard limit cannot be raised again
    // without privilege, so it is set only in a child.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      // With SIGXFSZ ignored, a write beyond the limit fails with EFBIG (error 27); by default the
      // signal would end the child before the tool could react.
      rlimit lim{64 * 1024, 64 * 1024};
      ::setrlimit(RLIMIT_FSIZE, &lim);
      auto r = call(tool, args);
      // Only the exit code reaches the parent, so the child checks the error itself. It leaves
      // through _exit, which runs no destructors: otherwise its copy of `dir` would delete the
      // folder the parent still has to check.
      const bool want = !r.has_value() && r.error().starts_with("写入文件失败 " + f + ": File too large (os error 27)");
      ::_exit(want ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << tool;
    EXPECT_EQ(read_file(f), original) << tool;
    EXPECT_EQ(orv::testing::temp_files_in(dir.path()), 0) << tool;
  }
}

namespace {

using namespace std::chrono_literals;

// A call run so that one that never returns fails the test instead of hanging it.
std::optional<ToolResult> bounded_call(std::string name, json args, const orv::agent::CancelToken* cancel = nullptr,
                                       std::optional<std::string> work_dir = std::nullopt) {
  // The name, arguments and work directory are captured by copy, because a call that passes the
  // limit keeps running on its own thread. The outer optional is empty when time ran out; the
  // inner result is the tool's own success or failure.
  return orv::testing::within<ToolResult>(30s, [name, args, cancel, work_dir] {
    ToolCallContext ctx;
    ctx.work_dir = work_dir;
    ctx.cancel = cancel;
    return run_builtin(name, args.dump(), ctx);
  });
}

json args_for(std::string_view tool, const std::string& path) {
  // Matches exactly once in "a line\n", so on that file the edit would go through if the cancel
  // did not stop it.
  if (tool == "edit") return {{"path", path}, {"old_string", "a"}, {"new_string", "b"}};
  if (tool == "write") return {{"path", path}, {"content", "x"}};
  return {{"path", path}};
}

// edit shares the prefix of read, because it has to read the file before it changes anything and
// fails there.
std::string failure_prefix(std::string_view tool) {
  if (tool == "write") return "写入文件失败 ";
  if (tool == "ocr") return "读取图片失败 ";
  return "读取文件失败 ";
}

// One of each kind of file that is not a regular file, shared by the cases below. The socket
// stays bound while they run.
class NonRegularFile : public ::testing::TestWithParam<std::tuple<const char*, const char*>> {
 protected:
  // Runs once before the first case. Each case gets a fixture object of its own, so what they
  // share has to be static.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    // Nobody opens the other end, so a plain blocking open for reading would wait forever.
    ASSERT_EQ(::mkfifo((*dir_ / "fifo").c_str(), 0644), 0);
    ASSERT_EQ(::mkdir((*dir_ / "folder").c_str(), 0755), 0);
    // The link leads to a device whose data never ends, so looking only at the link's own type
    // would not be enough to refuse it.
    ASSERT_EQ(::symlink("/dev/zero", (*dir_ / "zero-link").c_str()), 0);
    socket_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = *dir_ / "socket";
    // sun_path is a short fixed array, and a long TMPDIR could overflow it. Strictly less leaves
    // room for the terminating zero, which is copied along.
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // Binding is what creates the socket file in the folder.
    ASSERT_EQ(::bind(socket_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(socket_, 1), 0);
  }
  static void TearDownTestSuite() {
    ::close(socket_);
    delete dir_;
  }
  // Device targets are absolute and used as they are; the other names lie in the shared folder.
  static std::string path_of(std::string_view target) {
    return target.starts_with('/') ? std::string(target) : *dir_ / target;
  }
  static inline TempDir* dir_ = nullptr;
  static inline int socket_ = -1;
};

TEST_P(NonRegularFile, IsRefusedAtOnceWithWhatItIs) {
  const auto [tool, target] = GetParam();
  // The link is reported as the character device it leads to, and a folder keeps the system's
  // error text.
  const std::map<std::string_view, std::string> reason = {
      {"fifo", "不是普通文件（命名管道）"},       {"socket", "不是普通文件（套接字）"},
      {"folder", "Is a directory (os error 21)"}, {"/dev/zero", "不是普通文件（字符设备）"},
      {"zero-link", "不是普通文件（字符设备）"},
  };
  const std::string path = path_of(target);
  auto r = bounded_call(tool, args_for(tool, path));
  // An empty outer result means the tool was still blocked after 30 seconds.
  ASSERT_TRUE(r.has_value()) << tool << " on " << target << " did not return";
  ASSERT_FALSE(r->has_value()) << **r;
  EXPECT_EQ(r->error(), failure_prefix(tool) + path + ": " + reason.at(target));

  // Nothing was put in its place or beside it.
  struct stat st;
  // A write that renamed a new file over the path would have turned the pipe or the link into a
  // regular file; lstat shows the entry itself.
  ASSERT_EQ(::lstat((*dir_ / "fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ASSERT_EQ(::lstat((*dir_ / "zero-link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(orv::testing::temp_files_in(dir_->path()), 0);
}

// Four tools times five targets make 20 cases.
INSTANTIATE_TEST_SUITE_P(EveryFileTool, NonRegularFile,
                         ::testing::Combine(::testing::Values("read", "edit", "write", "ocr"),
                                            ::testing::Values("fifo", "socket", "folder", "/dev/zero", "zero-link")),
                         [](const auto& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, so "read" with "/dev/zero" becomes "read__dev_zero".
                           std::string name = std::string(std::get<0>(info.param)) + "_" + std::get<1>(info.param);
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

// A call abandoned before it starts touches nothing.
TEST(FileTools, AFiredCancelLeavesTheFileAsItWas) {
  TempDir dir;
  const std::string f = dir / "kept.txt";
  write_file(f, "a line\n");
  orv::agent::CancelToken cancel;
  // Fired before any tool starts, so each call must notice it without waiting for a further
  // signal.
  cancel.fire();
  for (const char* tool : {"read", "edit", "write"}) {
    json args = args_for(tool, f);
    auto r = bounded_call(tool, args, &cancel);
    ASSERT_TRUE(r.has_value()) << tool;
    ASSERT_FALSE(r->has_value()) << tool << ": " << **r;
    EXPECT_EQ(r->error(), "已取消") << tool;
    EXPECT_EQ(read_file(f), "a line\n") << tool;
  }
  EXPECT_EQ(orv::testing::temp_files_in(dir.path()), 0);
}

// A file that takes minutes to read through (64 GiB of holes, one endless line to skip): the
// cancel, fired as soon as the tool has opened it, ends the call.
TEST(FileTools, ReadStopsAtTheCancelInTheMiddleOfAFile) {
  TempDir dir;
  const std::string f = dir / "endless.bin";
  {
    orv::UniqueFd fd(::open(f.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_GE(fd.get(), 0);
    // Extending the file this way allocates no data blocks; the holes read as zero bytes, which
    // are valid UTF-8 and hold no line feed. The descriptor closes at the end of this block,
    // before the watch is set.
    ASSERT_EQ(::ftruncate(fd.get(), 64ll << 30), 0) << std::strerror(errno);
  }
  orv::UniqueFd watch(::inotify_init1(IN_CLOEXEC));
  ASSERT_GE(watch.get(), 0);
  // The watch is in place before the call starts, so the tool's open cannot be missed.
  ASSERT_GE(::inotify_add_watch(watch.get(), f.c_str(), IN_OPEN), 0);
  orv::agent::CancelToken cancel;
  std::thread firer([&] {
    // Waiting for the open event puts the cancel after the tool's start; the time limit lets the
    // thread end even if the file is never opened.
    pollfd p{watch.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 30'000), 1) << "the file was never opened";
    cancel.fire();
  });
  // With offset 1 the tool has to look for the end of the first line, which only comes at the end
  // of the file; without it the output window could fill up and end the read early.
  auto r = bounded_call("read", {{"path", f}, {"offset", 1}}, &cancel);
  // Joined before the assertions, because a failing ASSERT returns at once, and destroying a
  // thread that is still joinable ends the program.
  firer.join();
  ASSERT_TRUE(r.has_value()) << "the read went on after its cancel";
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error(), "已取消");
}

// "~" and "~/" at the start of a path are the home folder, as the permission policy reads them;
// a "~" the policy cannot place fails the call before anything is touched.
TEST(FileTools, ALeadingTildeIsTheHomeFolder) {
  // Two separate folders show whether a path was placed under the home folder or under the work
  // directory.
  TempDir home, work;
  orv::testing::ScopedEnv home_env("HOME", home.path());
  struct Case {
    const char* tool;
    json args;
    std::string want;
    bool ok = true;
  };
  const std::string unplaced(kHomeUnplaced);
  // The order matters: the first case creates the file that the next two read and edit. Paths that
  // can be placed show up resolved in the texts, while refused ones appear just as they were
  // given.
  const std::vector<Case> cases = {
      {"write", {{"path", "~/notes/a.txt"}, {"content", "abc"}}, "已写入 " + home.path() + "/notes/a.txt（3 字节）"},
      {"read", {{"path", "~/notes/a.txt"}}, "    1\tabc"},
      {"edit", {{"path", "~/notes/a.txt"}, {"old_string", "b"}, {"new_string", "B"}},
       "已编辑 " + home.path() + "/notes/a.txt（替换了 1 处）"},
      {"read", {{"path", "~"}}, "读取文件失败 " + home.path() + ": Is a directory (os error 21)", false},
      // Only a leading "~" counts; this one is a folder's name below the work directory.
      {"write", {{"path", "sub/~/b.txt"}, {"content", "x"}}, "已写入 " + work.path() + "/sub/~/b.txt（1 字节）"},
      {"write", {{"path", "~bob/c.txt"}, {"content", "x"}}, "写入文件失败 ~bob/c.txt: " + unplaced, false},
      {"read", {{"path", "~bob"}}, "读取文件失败 ~bob: " + unplaced, false},
      {"edit", {{"path", "~x/c.txt"}, {"old_string", "a"}, {"new_string", "b"}}, "读取文件失败 ~x/c.txt: " + unplaced,
       false},
      {"ocr", {{"path", "~bob/scan.png"}}, "读取图片失败 ~bob/scan.png: " + unplaced, false},
  };
  for (const auto& c : cases) {
    // Passing a work directory gives a "~" taken literally a place to appear, which the checks
    // after the loop look for.
    auto r = call(c.tool, c.args, work.path());
    ASSERT_EQ(r.has_value(), c.ok) << c.tool << " " << c.args.dump() << ": " << (r ? *r : r.error());
    EXPECT_EQ(r ? *r : r.error(), c.want) << c.tool << " " << c.args.dump();
  }
  EXPECT_EQ(read_file(home / "notes/a.txt"), "aBc");
  EXPECT_FALSE(std::filesystem::exists(work / "~"));
  EXPECT_FALSE(std::filesystem::exists(work / "~bob"));

  // Without a home folder nothing can be placed there.
  orv::testing::ScopedEnv no_home("HOME", std::nullopt);
  // HOME is unset at this point. The two ScopedEnv objects are destroyed in reverse order, so the
  // home folder of the test comes back first and then the value from before the test.
  auto r = call("write", {{"path", "~/d.txt"}, {"content", "x"}}, work.path());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "写入文件失败 ~/d.txt: " + unplaced);
  EXPECT_FALSE(std::filesystem::exists(work / "~"));
}

}  // namespace
