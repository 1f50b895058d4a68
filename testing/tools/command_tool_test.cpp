// The command tool with real bash processes.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/cancel_token.hpp"
#include "llm/user_token.hpp"
#include "records/agent_event.hpp"
#include "tool_test_support.hpp"
#include "../records/recording_channel.hpp"
#include "tools/builtins.hpp"

using namespace orv::tools;
using namespace std::chrono_literals;
using nlohmann::json;
using orv::testing::TempDir;

namespace {

using orv::testing::RecordingChannel;

ToolResult run(const json& args, ToolCallContext ctx = {}, bool streaming = true, BuiltinOptions options = {}) {
  return streaming ? run_command(args.dump(), ctx, options) : run_builtin("bash", args.dump(), ctx, options);
}

// A process is gone, or a zombie nobody waits for (ours are reaped by init).
bool process_gone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

bool wait_gone(int pid) {
  for (int i = 0; i < 200; ++i) {
    if (process_gone(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

}  // namespace

TEST(CommandTool, ResultLayoutAndLiveLines) {
  struct Case {
    const char* command;
    std::string streaming, plain;
  };
  const Case cases[] = {
      {"echo hello", "hello\n\n[exit code: 0]", "hello\n\n[exit code: 0]"},
      {"true", "\n[exit code: 0]", "\n[exit code: 0]"},
      {"echo oops >&2", "[stderr]\noops\n\n[exit code: 0]", "[stderr]\noops\n\n[exit code: 0]"},
      {"echo a; echo b >&2; exit 3", "a\n\n[stderr]\nb\n\n[exit code: 3]", "a\n\n[stderr]\nb\n\n[exit code: 3]"},
      {"printf 'x\\r\\ny'", "x\ny\n\n[exit code: 0]", "x\r\ny\n[exit code: 0]"},
      {"printf '\\xff\\n'", "\xEF\xBF\xBD\n\n[exit code: 0]", "\xEF\xBF\xBD\n\n[exit code: 0]"},
      {"kill -9 $$", "\n[exit code: -1]", "\n[exit code: -1]"},
      {"echo \"$LC_ALL$LANG\" | grep -qi utf && echo utf8", "utf8\n\n[exit code: 0]", "utf8\n\n[exit code: 0]"},
  };
  for (const auto& c : cases) {
    auto s = run({{"command", c.command}});
    ASSERT_TRUE(s.has_value()) << c.command << ": " << s.error();
    EXPECT_EQ(*s, c.streaming) << c.command;
    auto p = run({{"command", c.command}}, {}, false);
    ASSERT_TRUE(p.has_value()) << c.command;
    EXPECT_EQ(*p, c.plain) << c.command;
  }

  RecordingChannel channel;
  ToolCallContext ctx;
  ctx.events = &channel;
  ctx.call_id = "call_7";
  auto r = run({{"command", "echo one; echo two >&2; printf last"}}, ctx);
  ASSERT_TRUE(r.has_value());
  const auto events = channel.events();
  ASSERT_EQ(events.size(), 3u);
  std::multiset<std::string> texts;
  for (const auto& e : events) {
    EXPECT_EQ(e["type"], "ToolOutputDelta");
    EXPECT_EQ(e["data"]["call_id"], "call_7");
    texts.insert(e["data"]["text"].get<std::string>());
  }
  EXPECT_EQ(texts, (std::multiset<std::string>{"one\n", "[stderr] two\n", "last\n"}));

  // The plain form sends nothing.
  RecordingChannel quiet;
  ctx.events = &quiet;
  ASSERT_TRUE(run_builtin("bash", R"({"command":"echo x"})", ctx).has_value());
  EXPECT_TRUE(quiet.events().empty());
}

TEST(CommandTool, WorkDirectoryAndStartFailure) {
  TempDir dir;
  ToolCallContext ctx;
  ctx.work_dir = dir.path();
  EXPECT_EQ(*run({{"command", "pwd; cat; echo end"}}, ctx), dir.path() + "\nend\n\n[exit code: 0]");
  ctx.work_dir = dir / "missing";
  auto r = run({{"command", "pwd"}}, ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("启动命令失败: ")) << r.error();
}

TEST(CommandTool, OutputCapAtFiftyThousandBytes) {
  // N letters without a line feed: the streaming form adds one, then "\n[exit code: 0]" (15).
  auto letters = [](int n) { return "head -c " + std::to_string(n) + " /dev/zero | tr '\\0' a"; };
  auto exact = run({{"command", letters(49'984)}});
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->size(), 50'000u);
  EXPECT_TRUE(exact->ends_with("[exit code: 0]"));
  auto over = run({{"command", letters(49'985)}});
  EXPECT_EQ(*over, std::string(49'985, 'a') + "\n\n[exit code: 0" + "\n...（输出过大，已截断）");
  // A character across byte 50,000 is dropped whole.
  auto straddle = run({{"command", letters(49'999) + "; printf '中'"}});
  EXPECT_EQ(*straddle, std::string(49'999, 'a') + "\n...（输出过大，已截断）");
  // Far more output than is kept: the result stays at the cap.
  for (bool streaming : {true, false}) {
    auto huge = run({{"command", "head -c 30000000 /dev/zero | tr '\\0' b; echo; echo err >&2"}}, {}, streaming);
    ASSERT_TRUE(huge.has_value());
    EXPECT_EQ(*huge, std::string(50'000, 'b') + "\n...（输出过大，已截断）") << streaming;
  }
}

TEST(CommandTool, TimeLimitKillsTheWholeTree) {
  TempDir dir;
  const std::string pids = dir / "pids";
  const auto t0 = std::chrono::steady_clock::now();
  auto r = run({{"command", "sleep 100 & echo $! > " + pids + "; (sleep 100; true) & echo $! >> " + pids + "; sleep 100"},
                {"timeout", 1}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "命令超时（1s）");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  std::ifstream in(pids);
  int pid = 0, count = 0;
  while (in >> pid) {
    ++count;
    EXPECT_TRUE(wait_gone(pid)) << pid;
  }
  EXPECT_EQ(count, 2);

  auto zero = run({{"command", "echo never"}, {"timeout", 0}});
  EXPECT_EQ(zero.error(), "命令超时（0s）");
  auto plain = run({{"command", "sleep 5"}, {"timeout", 1}}, {}, false);
  EXPECT_EQ(plain.error(), "命令超时（1s）");
}

TEST(CommandTool, BackgroundChildDoesNotTurnAFinishedCommandIntoATimeout) {
  for (bool streaming : {true, false}) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = run({{"command", "sleep 100 & echo bg=$!; echo done"}, {"timeout", 10}}, {}, streaming);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    EXPECT_TRUE(r->ends_with("done\n\n[exit code: 0]")) << *r;
    const int bg = std::stoi(r->substr(3));
    EXPECT_FALSE(process_gone(bg));  // left running, as the command asked
    ::kill(bg, SIGKILL);
  }
}

TEST(CommandTool, CancelKillsAtOnce) {
  TempDir dir;
  orv::agent::CancelToken cancel;
  ToolCallContext ctx;
  ctx.cancel = &cancel;
  std::thread firer([&] {
    std::this_thread::sleep_for(200ms);
    cancel.fire();
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto r = run({{"command", "echo $$ > " + (dir / "pid") + "; sleep 60"}}, ctx);
  firer.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(wait_gone(std::stoi(orv::testing::read_file(dir / "pid"))));
}

TEST(CommandTool, UserTokenOnlyWhenTheGateAllowsIt) {
  orv::llm::set_user_token("tok-secret-123");
  ::setenv("QV_USER_TOKEN", "from-the-program-environment", 1);
  const json show = {{"command", "echo \"${QV_USER_TOKEN:-none}\" # QV_USER_TOKEN image-gen.mjs"}};
  ToolCallContext ctx;
  EXPECT_EQ(*run(show, ctx), "none\n\n[exit code: 0]");  // the words in the text do nothing
  ctx.user_token_allowed = true;
  EXPECT_EQ(*run(show, ctx), "tok-secret-123\n\n[exit code: 0]");
  orv::llm::set_user_token("");
  EXPECT_EQ(*run(show, ctx), "none\n\n[exit code: 0]");  // allowed, but no token stored
  ::unsetenv("QV_USER_TOKEN");
}
