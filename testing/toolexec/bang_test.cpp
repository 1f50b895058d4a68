// The direct shell command with real processes: policy outcomes, output decoding, the time
// limit killing the whole process tree, and its registration with the command dispatcher.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <thread>

#include "../common/child_run.hpp"
#include "../common/temp_dir.hpp"
#include "host/command.hpp"
#include "host/tool_commands.hpp"
#include "toolexec/bang.hpp"

namespace {

using namespace orv;
using json = nlohmann::ordered_json;

class Bang : public ::testing::Test {
 protected:
  json run(std::string cmd, std::optional<std::string> mode = std::nullopt, bool approved = false) {
    auto r = toolexec::run_bang_command(toolexec::BangArgs{std::move(cmd), dir.path().string(), std::move(mode), approved},
                                        options);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r ? *r : json();
  }
  orv::testing::TempDir dir;
  toolexec::BangOptions options = [] {
    toolexec::BangOptions o;
    o.env.lookup = toolexec::process_env_lookup();
    return o;
  }();
};

TEST_F(Bang, PolicyOutcomes) {
  EXPECT_EQ(run("   ").dump(),
            R"({"status":"denied","stdout":"","stderr":"","exit_code":null,"reason":"Empty command","cmd":"   "})");
  EXPECT_EQ(run("ls", "ask")["status"], "done");
  EXPECT_EQ(run("rm notes.txt", "ask")["status"], "need_approval");
  EXPECT_EQ(run("rm notes.txt", "ask")["reason"], "This command needs your confirmation");
  EXPECT_EQ(run("rm -f notes.txt", "ask", true)["status"], "done");
  EXPECT_EQ(run("diskpart", "auto", true)["reason"], "This command was blocked by the security policy");
  EXPECT_EQ(run("git push", "auto")["status"], "need_approval");
  EXPECT_EQ(run("cat readme.md", "plan")["status"], "done");
  EXPECT_EQ(run("mkdir out", "plan")["status"], "denied");
  EXPECT_EQ(run("cat .env", "auto", true)["status"], "denied");
}

TEST_F(Bang, RunsInTheWorkDirectoryAndDecodesOutput) {
  orv::testing::write_text(dir / "here.txt", "x");
  const json ls = run(" ls ");
  EXPECT_EQ(ls["stdout"], "here.txt\n");
  EXPECT_EQ(ls["exit_code"], 0);
  EXPECT_EQ(ls["reason"], nullptr);
  EXPECT_EQ(ls["cmd"], " ls ");
  EXPECT_EQ(run("echo oops >&2; exit 3", "auto", true)["exit_code"], 3);
  EXPECT_EQ(run("echo oops >&2; exit 3", "auto", true)["stderr"], "oops\n");
  EXPECT_EQ(run("printf 'a\\377b'")["stdout"], "a\uFFFDb");
  const std::string big = run("head -c 60000 /dev/zero | tr '\\0' a")["stdout"];
  EXPECT_EQ(big, std::string(50000, 'a') + "\n…[truncated]");
}

// Each stream keeps only the bytes that can hold the characters shown; the cut mark appears
// exactly where it would on the whole output, whatever width the characters have.
TEST_F(Bang, LongOutputIsCutWhereTheWholeOutputWouldBe) {
  std::string emoji;
  for (int i = 0; i < 50000; ++i) emoji += "\U0001F600";
  const std::string mark = "\n…[truncated]";
  struct Case {
    const char* command;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"perl -e 'print \"\\xF0\\x9F\\x98\\x80\" x 50000'", emoji},
      {"perl -e 'print \"\\xF0\\x9F\\x98\\x80\" x 50001'", emoji + mark},
      {"perl -e 'print \"\\xF0\\x9F\\x98\\x80\" x 50000 . \"a\"'", emoji + mark},
      {"head -c 300000 /dev/zero | tr '\\0' '\\351'", [] {
         std::string s;
         for (int i = 0; i < 50000; ++i) s += "\uFFFD";
         return s;
       }() + "\n…[truncated]"},
      {"head -c 5000000 /dev/zero | tr '\\0' a", std::string(50000, 'a') + mark},
  };
  for (const auto& c : cases) {
    const json r = run(c.command, "auto", true);
    EXPECT_EQ(r["stdout"].get<std::string>(), c.want) << c.command;
    EXPECT_EQ(r["exit_code"], 0) << c.command;
  }
  const json err = run("head -c 5000000 /dev/zero | tr '\\0' e >&2", "auto", true);
  EXPECT_EQ(err["stderr"].get<std::string>(), std::string(50000, 'e') + mark);
}

// 256 MiB of output: the run holds about what the reply shows, not the output (measured in a
// child of its own: its peak resident set, the commands it started included).
TEST_F(Bang, OutputPastTheReplyIsDroppedAsItComes) {
  const std::string work = dir.path().string();
  auto [secs, peak_kib] = orv::testing::in_child([&] {
    auto r = toolexec::run_bang_command(toolexec::BangArgs{"head -c 268435456 /dev/zero", work, "auto", true}, options);
    if (!r || (*r)["exit_code"] != 0) return 1;
    return (*r)["stdout"].get<std::string>().ends_with("…[truncated]") ? 0 : 2;
  });
  (void)secs;
  EXPECT_LT(peak_kib, 96 * 1024) << "peak resident set " << peak_kib << " KiB for 256 MiB of output";
}

TEST_F(Bang, TimeOutKillsTheWholeTree) {
  options.limit = std::chrono::milliseconds(300);
  const json r = run("sleep 60 & echo $! > child.pid; sleep 60");
  EXPECT_EQ(r.dump(),
            R"({"status":"done","stdout":"","stderr":"Command timed out after 120s","exit_code":124,"reason":null,"cmd":"sleep 60 & echo $! > child.pid; sleep 60"})");
  const std::string pid = orv::testing::read_text(dir / "child.pid");
  ASSERT_FALSE(pid.empty());
  // Gone, or a zombie waiting for a reaper (the container's first process may never reap it).
  const auto status = std::filesystem::path("/proc") / pid.substr(0, pid.find('\n')) / "status";
  auto alive = [&] {
    const std::string text = orv::testing::read_text(status);
    return !text.empty() && text.find("State:\tZ") == std::string::npos;
  };
  for (int i = 0; i < 50 && alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(alive()) << "the background child survived";
}

TEST_F(Bang, AMissingWorkDirectoryFailsToSpawn) {
  auto r = toolexec::run_bang_command(toolexec::BangArgs{"ls", (dir / "missing").string(), std::nullopt, false}, options);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().rfind("Failed to spawn command: ", 0), 0u) << r.error();
}

TEST(BangCommand, IsATaskOfTheDispatcherAndReadsItsArguments) {
  host::CommandTable table;
  host::register_tool_commands(table);
  const host::CommandSpec* spec = table.find("run_bang_command");
  ASSERT_NE(spec, nullptr);
  EXPECT_EQ(spec->runs, host::Runs::task);
  host::StateRegistry states;
  orv::testing::TempDir dir;
  host::Arguments args(nlohmann::json{{"cmd", "echo hi"}, {"workDir", dir.path().string()}, {"approved", nullptr}});
  host::CommandContext ctx("run_bang_command", args, states);
  auto reply = spec->body(ctx);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ((*reply)["stdout"], "hi\n");
  host::Arguments bad(nlohmann::json{{"cmd", 5}});
  host::CommandContext bad_ctx("run_bang_command", bad, states);
  auto refused = spec->body(bad_ctx);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("invalid args `cmd` for command `run_bang_command`"), std::string::npos);
}

}  // namespace
