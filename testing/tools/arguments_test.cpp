// Argument texts nested too deeply to read: the exec policy rates them with empty values, so the
// tool must refuse them before it does anything, or a call could run unrated (a padded "read" of a
// private key in plan mode, a padded "rm -rf" in auto mode). Texts at the limit run as usual.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "orv/tool_arguments.hpp"
#include "tool_test_support.hpp"
#include "toolexec/exec_policy.hpp"
#include "tools/builtins.hpp"

namespace {

using orv::testing::read_file;
using orv::testing::TempDir;
using orv::testing::write_file;

enum class Pad { arrays, objects, mixed };

// A member "pad" nested `depth` levels deep (the arguments object adds one more).
std::string padding(Pad form, int depth) {
  std::string open, close;
  for (int i = 0; i < depth; ++i) {
    const bool array = form == Pad::arrays || (form == Pad::mixed && i % 2 == 0);
    open += array ? "[" : "{\"a\":";
    close.insert(0, array ? "]" : "}");
  }
  return "\"pad\":" + open + (form == Pad::arrays ? "" : "1") + close;
}

struct PaddedCase {
  std::string tool;
  std::string members;  // the call's own members; {dir} is the work directory
  Pad form;
  int depth;            // of the padding member's value
  bool padding_first;
  bool refused;
};

void PrintTo(const PaddedCase& c, std::ostream* os) {
  *os << c.tool << " " << c.members << " depth " << c.depth << (c.padding_first ? " first" : "");
}

class UnreadableArguments : public ::testing::TestWithParam<PaddedCase> {};

TEST_P(UnreadableArguments, AreRefusedBeforeTheToolDoesAnything) {
  const PaddedCase& c = GetParam();
  TempDir dir;
  write_file(dir / "secret.txt", "secret\n");
  write_file(dir / "f.txt", "old\n");
  std::string members = c.members;
  for (std::size_t p = members.find("{dir}"); p != std::string::npos; p = members.find("{dir}"))
    members.replace(p, 5, dir.path());
  const std::string pad = padding(c.form, c.depth);
  const std::string args = "{" + (c.padding_first ? pad + "," + members : members + "," + pad) + "}";

  const auto seen = orv::toolexec::read_tool_args(args);
  orv::tools::ToolCallContext ctx;
  ctx.work_dir = dir.path();
  const auto result = orv::tools::run_builtin(c.tool, args, ctx);
  if (c.refused) {
    EXPECT_TRUE(seen.command.empty() && seen.path.empty()) << "the policy saw values the tool would not read";
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), orv::tool_arguments::kUnreadableArguments);
    EXPECT_FALSE(std::filesystem::exists(dir / "marker"));
    EXPECT_FALSE(std::filesystem::exists(dir / "new.txt"));
    EXPECT_EQ(read_file(dir / "f.txt"), "old\n");
  } else {
    EXPECT_FALSE(seen.command.empty() && seen.path.empty());
    EXPECT_TRUE(result.has_value()) << result.error();
  }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Tools, UnreadableArguments, ::testing::Values(
    PaddedCase{"read", R"("path":"secret.txt")", Pad::arrays, 127, false, true},
    PaddedCase{"read", R"("path":"secret.txt")", Pad::objects, 127, true, true},
    PaddedCase{"read", R"("path":"{dir}/secret.txt")", Pad::mixed, 5000, false, true},
    PaddedCase{"write", R"("path":"new.txt","content":"x")", Pad::arrays, 300, true, true},
    PaddedCase{"edit", R"("path":"f.txt","old_string":"old","new_string":"new")", Pad::objects, 127, false, true},
    PaddedCase{"bash", R"("command":"touch marker")", Pad::arrays, 130, false, true},
    PaddedCase{"bash", R"("command":"touch marker")", Pad::mixed, 127, true, true},
    PaddedCase{"ocr", R"("path":"secret.txt")", Pad::arrays, 127, false, true},
    PaddedCase{"webfetch", R"("url":"http://127.0.0.1:1/")", Pad::objects, 200, false, true},
    // At the limit (the object and 126 levels below it) the call is read and runs.
    PaddedCase{"read", R"("path":"secret.txt")", Pad::arrays, 126, false, false},
    PaddedCase{"bash", R"("command":"touch marker")", Pad::objects, 126, true, false}
));
// clang-format on

}  // namespace
