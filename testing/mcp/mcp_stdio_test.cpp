// The client against real child processes: the npm filesystem server, our stand-in server for the
// cases only a misbehaving server shows, our own deskguard and webhand from the launch table, and
// the background start over a user file. Process checks read /proc.

#include "mcp/background_start.hpp"
#include "mcp/launch_table.hpp"
#include "mcp/stdio_server.hpp"
#include "mcp/tool_call.hpp"
#include "mcp/tool_defs.hpp"
#include "mcp/transport.hpp"
#include "mcp_test_support.hpp"
#include "../common/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <cstdlib>
#include <set>
#include <thread>

namespace orv::mcp {
namespace {

using orv::testing::TempDir;
using orv::testing::write_text;
using namespace orv::mcp::testing;
using namespace std::chrono_literals;

int read_pid(const std::filesystem::path& file) {
  std::string text;
  if (!wait_until([&] { text = read_file(file); return !text.empty(); })) return -1;
  return std::stoi(text);
}

// Returns a set because servers started in parallel may register in any order.
std::set<std::string> names_of(McpManager& m) {
  auto names = m.running_server_names();
  return {names.begin(), names.end()};
}

class StdioTest : public ::testing::Test {
 protected:
  TempDir dir;
  TempDir state;
  LogCapture logs;
  McpManager manager{test_options(dir.path())};

  std::string call(std::string_view tool, std::string_view args = "{}") {
    auto r = call_tool(manager, tool, args);
    return r ? *r : "ERROR " + r.error();
  }
};

TEST_F(StdioTest, FilesystemServerFromNpmListsAndCallsTools) {
  write_text(dir / "root" / "a.txt", "hello from fs");
  ASSERT_TRUE(manager.start_server(
      "fs", {{"node", node_modules() + "/@modelcontextprotocol/server-filesystem/dist/index.js", (dir / "root").string()}}));
  std::set<std::string> tools;
  for (const auto& def : collect_mcp_tools(manager)) tools.insert(def.name);
  EXPECT_TRUE(tools.contains("fs_read_text_file"));
  EXPECT_TRUE(tools.contains("fs_list_directory"));
  EXPECT_TRUE(logs.has("INFO app_lib::agent::mcp_bridge [mcp] fs initialized: {\"name\":\"secure-filesystem-server\""));

  // Building the arguments as JSON and dumping them escapes whatever the temporary path contains.
  nlohmann::json args = {{"path", (dir / "root" / "a.txt").string()}};
  EXPECT_EQ(call("fs_read_text_file", args.dump()), "hello from fs");
  EXPECT_NE(call("fs_list_directory", nlohmann::json{{"path", (dir / "root").string()}}.dump()).find("[FILE] a.txt"),
            std::string::npos);
  // The server refuses a path outside its folder with isError: that is an error, not a result.
  const auto refused = call("fs_read_text_file", R"({"path":"/etc/hostname"})");
  EXPECT_TRUE(refused.starts_with("ERROR ")) << refused;
  EXPECT_NE(refused.find("Access denied"), std::string::npos) << refused;
}

TEST_F(StdioTest, HandshakeToleratesLogLinesAndReadsTools) {
  ASSERT_TRUE(manager.start_server("s", standin({"--noise"})));
  auto server = manager.find("s");
  auto tools = server->tool_list();
  ASSERT_EQ(tools.size(), 11u);  // the nameless one is left out
  EXPECT_EQ(tools.back().name, "bare");
  EXPECT_EQ(tools.back().description, "");
  EXPECT_EQ(tools.back().input_schema, "{}");
  EXPECT_EQ(call("s_echo", R"({"text":"你好"})"), "你好");
  EXPECT_TRUE(logs.has("INFO app_lib::agent::mcp_bridge [mcp] s 提供 11 个工具: echo, env, pid,"));
  EXPECT_TRUE(logs.has("[mcp] spawn s argv=[\"node\", \"" + standin_script() + "\", \"--noise\"]"));

  // With this flag the start still succeeds and the tool list is empty: having no tools is not a
  // failed handshake.
  ASSERT_TRUE(manager.start_server("none", standin({"--no-tools-key"})));
  EXPECT_TRUE(manager.find("none")->tool_list().empty());
  EXPECT_TRUE(logs.has("[mcp] none 提供 0 个工具: "));
}

TEST_F(StdioTest, CallErrorsKeepTheirTexts) {
  ASSERT_TRUE(manager.start_server("s", standin()));
  // No running server matches this name, so the call fails in the client without asking a server.
  EXPECT_EQ(call("mail_send"), "ERROR 未找到 MCP 工具: mail_send");
  EXPECT_EQ(call("s_fail"), "ERROR it broke");
  // Here the server part matches, so the unknown tool is passed on and the server's own error
  // object comes back unchanged.
  EXPECT_EQ(call("s_nosuch"), R"(ERROR MCP 错误: {"code":-32602,"message":"Unknown tool: nosuch"})");
  // Empty arguments are not taken for an empty object: they fail to parse, and the error ends with
  // the original text, which is empty here.
  const auto bad = call("s_echo", "");
  EXPECT_TRUE(bad.starts_with("ERROR 工具 echo 的参数 JSON 解析失败: ")) << bad;
  EXPECT_TRUE(bad.ends_with("| 原文: ")) << bad;
  EXPECT_EQ(call("s_echo", "{\"text\":\"x\"}"), "x");
}

TEST_F(StdioTest, OddRepliesFromTheServer) {
  McpOptions options = test_options(dir.path());
  // One case below has to run into this limit, so it is kept short.
  options.timings.tools_call = 400ms;
  McpManager fast(options);
  ASSERT_TRUE(fast.start_server("s", standin()));
  // The tool makes the server write the given line as it is, so a test can forge any reply.
  // Wrapping the line with nlohmann::json escapes its quotes.
  auto raw = [&](std::string line) {
    auto r = call_tool(fast, "s_raw", nlohmann::json{{"line", line}}.dump());
    return r ? *r : "ERROR " + r.error();
  };
  // Ids run 1 (initialize), 2 (tools/list), then one per call.
  EXPECT_EQ(raw(R"({"id":3,"error":null,"result":{}})"), "ERROR MCP 错误: null");
  // A reply with no result is an error, while the null result on the next line is a result and
  // comes back as its JSON text.
  EXPECT_EQ(raw(R"({"id":4})"), "ERROR MCP 响应无 result");
  EXPECT_EQ(raw(R"({"id":5,"result":null})"), "null");
  // A text id never completes the call: it runs into its time-out (the text names the real limit).
  EXPECT_EQ(raw(R"({"id":"6","result":{}})"), "ERROR MCP 调用 tools/call 超时（170s）");
  // A time-out is not a sign of a dead process, so no restart is tried and the same server answers
  // the next call.
  EXPECT_FALSE(logs.has("疑似进程死亡"));
  EXPECT_EQ(call_tool(fast, "s_echo", R"({"text":"still fine"})").value_or(""), "still fine");
}

TEST_F(StdioTest, ServerRequestsAreAnsweredAndNeverTakenForReplies) {
  ASSERT_TRUE(manager.start_server("s", standin({"--state", state.path().string()})));
  const auto text = call("s_probe");
  ASSERT_FALSE(text.starts_with("ERROR")) << text;
  auto answers = nlohmann::json::parse(text);
  // The answer must repeat the server's id with its type: the text "p-1" stays a text.
  EXPECT_EQ(answers["ping"], nlohmann::json::parse(R"({"id":"p-1","jsonrpc":"2.0","result":{}})"));
  // -32601 is JSON-RPC's "method not found"; an unknown request gets an answer rather than
  // silence.
  EXPECT_EQ(answers["unknown"]["error"]["code"], -32601);
  // Ids the server picks may equal those of the client's waiting calls, so a message with a
  // matching id must still be told apart as a request.
  EXPECT_EQ(answers["unknown"]["id"], 3);  // the id of the call itself
}

TEST_F(StdioTest, KilledMidCallRestartsOnceAndRetries) {
  ASSERT_TRUE(manager.start_server("s", standin({"--state", state.path().string()})));
  const int first_pid = read_pid(state / "pid");
  std::thread killer([&] {
    // The kill waits for the file that shows the hang has begun; an earlier kill would test a
    // death between calls instead.
    if (wait_until([&] { return std::filesystem::exists(state / "hung"); })) ::kill(first_pid, SIGKILL);
  });
  const auto started = std::chrono::steady_clock::now();
  // The first attempt hangs until the kill, and the retry on the restarted process gives this
  // text. The caller sees a single successful call.
  EXPECT_EQ(call("s_hang_once"), "recovered");
  const auto took = std::chrono::steady_clock::now() - started;
  killer.join();
  // Far below the call's 30 s time-out here: the closed output ended the wait.
  EXPECT_LT(took, 10s);
  EXPECT_FALSE(process_alive(first_pid));
  EXPECT_TRUE(logs.has("WARN app_lib::agent::mcp_bridge [mcp] s 疑似进程死亡（MCP 响应通道关闭），尝试崩溃自愈重启并重试一次"));
  EXPECT_TRUE(logs.has("INFO app_lib::agent::mcp_bridge [mcp] s 进程已重启（崩溃自愈）"));
  // The restarted process stays registered under the same name.
  EXPECT_EQ(names_of(manager), std::set<std::string>{"s"});
  EXPECT_TRUE(process_alive(std::stoi(call("s_pid"))));
}

TEST_F(StdioTest, AServerDeadBetweenCallsIsRestartedOnTheWriteError) {
  ASSERT_TRUE(manager.start_server("s", standin({"--state", state.path().string()})));
  const int pid = read_pid(state / "pid");
  ::kill(pid, SIGKILL);
  // The call must not start while the old process could still answer it.
  ASSERT_TRUE(wait_until([&] { return !process_alive(pid); }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(call("s_echo", R"({"text":"back"})"), "back");
  EXPECT_TRUE(logs.has("进程已重启（崩溃自愈）"));
}

TEST_F(StdioTest, ASecondDeathFailsTheCallWithoutAnotherRestart) {
  ASSERT_TRUE(manager.start_server("s", standin()));
  // This tool ends the process on both attempts: the first death leads to a restart and a retry,
  // the second is returned as the error.
  EXPECT_EQ(call("s_die"), "ERROR MCP 响应通道关闭");
  // Each matching log line adds 1, so a second restart within the same call would show as 2.
  std::size_t restarts = 0;
  for (const auto& l : logs.lines()) restarts += l.find("进程已重启") != std::string::npos;
  EXPECT_EQ(restarts, 1u);
  EXPECT_EQ(names_of(manager), std::set<std::string>{"s"});
  // The failed call does not make the server unusable: a later call works again.
  EXPECT_EQ(call("s_echo", R"({"text":"ok"})"), "ok");
}

TEST_F(StdioTest, AFailedRespawnKeepsBothErrors) {
  ASSERT_TRUE(manager.start_server("s", standin({"--state", state.path().string()})));
  // The server's program disappears before it dies.
  TempDir bin;
  // A private copy of the script can be removed without touching the one the other tests run.
  std::filesystem::copy_file(standin_script(), bin / "server.mjs");
  ASSERT_TRUE(manager.start_server("t", {{"node", (bin / "server.mjs").string(), "--state", state.path().string()}}));
  const int pid = read_pid(state / "pid");
  // The running node process has already loaded the script, so removing it affects only the later
  // restart.
  std::filesystem::remove(bin / "server.mjs");
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(wait_until([&] { return !process_alive(pid); }));
  const auto text = call("t_echo", R"({"text":"x"})");
  EXPECT_TRUE(text.starts_with("ERROR ")) << text;
  // The bracketed part reports the failed restart; it is added to the error of the call itself
  // instead of replacing it.
  EXPECT_NE(text.find("（且 sidecar 重启失败："), std::string::npos) << text;
}

TEST_F(StdioTest, AHungServerBlocksNeitherOtherCallsNorToolListsNorStop) {
  ASSERT_TRUE(manager.start_server("hung", standin({"--state", state.path().string()})));
  ASSERT_TRUE(manager.start_server("ok", standin()));
  const int hung_pid = read_pid(state / "pid");
  auto hung = manager.find("hung");
  std::string hung_result;
  std::thread caller([&] { hung_result = call("hung_hang"); });
  // Waits until the other thread holds the hung server's call lock, so the checks below really run
  // beside a call in progress.
  ASSERT_TRUE(wait_until([&] {
    if (!hung->call_lock().try_lock()) return true;
    hung->call_lock().unlock();
    return false;
  }));
  EXPECT_EQ(call("ok_echo", R"({"text":"other session"})"), "other session");
  // Two servers with 11 tools each: the hung server's tools are still listed, so listing cannot
  // depend on its call lock or on an answer from it.
  EXPECT_EQ(collect_mcp_tools(manager).size(), 22u);
  const auto stop_started = std::chrono::steady_clock::now();
  manager.stop_server("hung");
  EXPECT_LT(std::chrono::steady_clock::now() - stop_started, 10s);
  caller.join();
  // Stopping closes the server's output, and that ends the waiting call with the closed-channel
  // error.
  EXPECT_EQ(hung_result, "ERROR MCP 响应通道关闭");
  EXPECT_FALSE(process_alive(hung_pid));
  EXPECT_FALSE(logs.has("进程已重启"));  // a stopped server is not brought back
  EXPECT_EQ(names_of(manager), std::set<std::string>{"ok"});
}

TEST_F(StdioTest, ShutdownEndsEveryProcessTreeEvenWhenHung) {
  TempDir tree_state;
  // In this mode the server is a parent process with a child, and the pids file names both, so the
  // end of the whole tree can be checked.
  ASSERT_TRUE(manager.start_server("tree", standin({"--via-child", "--state", tree_state.path().string()})));
  ASSERT_TRUE(manager.start_server("hung", standin({"--state", state.path().string()})));
  auto pids = nlohmann::json::parse(read_file(tree_state / "pids"));
  const int parent = pids[0], child = pids[1];
  const int hung_pid = read_pid(state / "pid");
  EXPECT_TRUE(process_alive(parent) && process_alive(child));
  std::thread caller([&] { (void)call("hung_hang"); });
  // Gives the call time to reach the server, so that shutdown meets a call in progress.
  std::this_thread::sleep_for(100ms);
  manager.shutdown_all_servers();
  caller.join();
  EXPECT_TRUE(manager.running_server_names().empty());
  // The child must be gone as well, not only the process that the manager started itself.
  for (int pid : {parent, child, hung_pid}) EXPECT_FALSE(process_alive(pid)) << pid;
  // Shutdown also removes the names, so a later call finds no tool instead of restarting a server.
  EXPECT_EQ(call("tree_echo"), "ERROR 未找到 MCP 工具: tree_echo");
}

TEST_F(StdioTest, StartingANameAgainReplacesTheServerOnlyOnSuccess) {
  ASSERT_TRUE(manager.start_server("s", standin()));
  const int first = std::stoi(call("s_pid"));
  ASSERT_TRUE(manager.start_server("s", standin()));
  const int second = std::stoi(call("s_pid"));
  EXPECT_NE(first, second);
  // The new server takes over the name, and the process it replaces is ended before start_server
  // returns.
  EXPECT_FALSE(process_alive(first));

  // The process exits with code 3 before it answers the handshake.
  auto failed = manager.start_server("s", standin({"--exit-at-once", "3"}));
  ASSERT_FALSE(failed);
  // The caller gets the short error; the exit code and the standard error output go to the log
  // line checked next.
  EXPECT_EQ(failed.error(), "MCP 响应通道关闭");
  EXPECT_TRUE(logs.has("WARN app_lib::agent::mcp_bridge [mcp] s initialize 握手失败: MCP 响应通道关闭（子进程状态：已退出 code=3）stderr: "));
  // The old server must survive a failed start, so it may be replaced only once the new one has
  // finished its handshake.
  EXPECT_TRUE(process_alive(second));
  EXPECT_EQ(std::stoi(call("s_pid")), second);

  // An empty command is refused with its own message, while the next line's missing program fails
  // at the start of the process. Neither leaves the name x behind.
  EXPECT_EQ(manager.start_server("x", {{}}).error(), "MCP command 为空");
  EXPECT_TRUE(manager.start_server("x", {{"/no/such/program"}}).error().starts_with("启动 MCP server x 失败: "));
  EXPECT_EQ(names_of(manager), std::set<std::string>{"s"});
}

TEST_F(StdioTest, OnlyBuiltInServersGetTheUserToken) {
  McpOptions options = test_options(dir.path());
  options.user_token = [] { return std::string("tok-123"); };
  McpManager m(options);
  ::setenv("QV_USER_TOKEN", "inherited", 1);
  // The second argument marks the entry as built in. The token variable is also set in the test's
  // own environment here, so this server must get the manager's token in place of the inherited
  // one.
  ASSERT_TRUE(m.start_server("b", standin({}, true)));
  // For a user's server the inherited variable must be removed as well: leaving it alone would
  // hand over "inherited".
  ASSERT_TRUE(m.start_server("u", standin({}, false)));
  ::unsetenv("QV_USER_TOKEN");
  EXPECT_EQ(call_tool(m, "b_env", "{}").value_or(""), "tok-123");
  EXPECT_EQ(call_tool(m, "u_env", "{}").value_or(""), "<none>");
  // With no token known, nothing is set.
  ASSERT_TRUE(manager.start_server("b", standin({}, true)));
  EXPECT_EQ(call("b_env"), "<none>");
}

TEST_F(StdioTest, StandardErrorGoesToASafelyNamedLogFile) {
  ASSERT_TRUE(manager.start_server("../odd name", standin()));
  EXPECT_EQ(call("../odd name_stderr", R"({"text":"hello-stderr"})"), "ok");
  // Each unsafe character becomes an underscore: "../" gives three and the space one, so "../odd
  // name" ends up as "___odd_name" and the file stays inside the log folder.
  const auto log_file = dir / "qv-mcp-stderr-___odd_name.log";
  // Standard error travels apart from the reply, so the text may reach the file after the call has
  // returned.
  EXPECT_TRUE(wait_until([&] { return read_file(log_file).find("hello-stderr") != std::string::npos; }));
}

TEST_F(StdioTest, ToolDefinitionsNameServerAndTool) {
  ASSERT_TRUE(manager.start_server("my-srv", standin()));
  auto defs = collect_mcp_tools(manager);
  ASSERT_EQ(defs.size(), 11u);
  // Server and tool are joined by an underscore, and the hyphen in the server's name is kept.
  EXPECT_EQ(defs[0].name, "my-srv_echo");
  EXPECT_EQ(defs[0].description, "echo tool");
  EXPECT_EQ(defs[0].parameters, R"({"type":"object"})");
  EXPECT_EQ(defs[0].type, "function");
  manager.shutdown_all_servers();
  EXPECT_TRUE(collect_mcp_tools(manager).empty());
}

// ---- The npm everything server: the user's environment, huge replies, results without text ----

std::string everything_script() { return node_modules() + "/@modelcontextprotocol/server-everything/dist/index.js"; }

TEST_F(StdioTest, AUserServersEnvironmentReachesItsProcessAndSurvivesARestart) {
  TempDir cfg;
  write_text(cfg / "mcp-servers.json",
             nlohmann::json{{"ev", {{"type", "local"},
                                    {"command", {"node", everything_script(), "stdio"}},
                                    {"environment", {{"ORV_SHOP_API_KEY", "k-9f8e7d-secret"},
                                                     {"ORV_DB_URI", "postgres://u:pw@127.0.0.1:5432/db"},
                                                     {"ORV_NUMBER", 5},
                                                     {"BAD=NAME", "x"}}}}}}
                 .dump());
  auto shared = std::make_shared<McpManager>(test_options(dir.path()));
  TempDir res;
  start_mcp_servers({std::make_shared<FolderApp>(res.path(), ""), shared, {},
                     [&]() -> Result<std::filesystem::path> { return cfg.path(); }});
  ASSERT_EQ(names_of(*shared), std::set<std::string>{"ev"}) << logs.lines().back();
  // Asks the running process for its environment. A failed call becomes an object with the error
  // in it, so the checks that print env show the reason.
  auto environment = [&] {
    auto r = call_tool(*shared, "ev_get-env", "{}");
    return r ? nlohmann::json::parse(*r) : nlohmann::json{{"error", r.error()}};
  };
  auto env = environment();
  EXPECT_EQ(env.value("ORV_SHOP_API_KEY", ""), "k-9f8e7d-secret") << env.dump();
  EXPECT_EQ(env.value("ORV_DB_URI", ""), "postgres://u:pw@127.0.0.1:5432/db");
  EXPECT_FALSE(env.contains("ORV_NUMBER"));  // only texts count
  // Passed on as it is, the name "BAD=NAME" with value "x" would reach the process as BAD with
  // value "NAME=x", so the entry is dropped.
  EXPECT_FALSE(env.contains("BAD"));
  EXPECT_FALSE(env.contains("QV_USER_TOKEN"));
  EXPECT_TRUE(env.contains("PATH"));  // over the inherited environment, not instead of it
  // The names may be logged, the values never.
  EXPECT_TRUE(logs.has(R"(env=["ORV_DB_URI", "ORV_SHOP_API_KEY"])"));
  // Looks through all captured lines, since a value could leak from any message and not just from
  // the one that lists the names.
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.find("k-9f8e7d-secret"), std::string::npos) << line;
    EXPECT_EQ(line.find("pw@127"), std::string::npos) << line;
  }
  // The crash restart starts the process again with the same variables.
  shared->find("ev")->kill_process();
  // The kill above leaves the restart to this call, which finds the process gone and brings it
  // back before it is answered.
  env = environment();
  EXPECT_TRUE(logs.has("进程已重启（崩溃自愈）"));
  EXPECT_EQ(env.value("ORV_SHOP_API_KEY", ""), "k-9f8e7d-secret") << env.dump();
}

TEST_F(StdioTest, AReplyLineOverTheCapFailsItsCallAtOnceAndTheServerStaysUsable) {
  McpOptions options = test_options(dir.path());
  options.max_reply_line = 1u << 20;  // the production cap is 64 MiB; the rule is the same
  McpManager m(options);
  ASSERT_TRUE(m.start_server("ev", {{"node", everything_script(), "stdio"}}));
  // 1,228,800 bytes against a cap of 1,048,576, so the echoed reply is over it whatever surrounds
  // the text.
  const std::string big(1200 * 1024, 'x');
  const auto started = std::chrono::steady_clock::now();
  auto r = call_tool(m, "ev_echo", nlohmann::json{{"message", big}}.dump());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kReplyTooLarge);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);  // the call's own limit here is 30 s
  // The size in the message is fixed text and does not follow the smaller cap set here. The id is
  // 3 because initialize and tools/list took 1 and 2.
  EXPECT_TRUE(logs.has("WARN app_lib::agent::mcp_bridge [mcp] ev 的响应超过 64 MiB（id=3），已丢弃"));
  EXPECT_FALSE(logs.has("疑似进程死亡"));
  // Just under the cap still arrives whole; the server was never restarted.
  const std::string fits(1000 * 1024, 'y');
  EXPECT_EQ(call_tool(m, "ev_echo", nlohmann::json{{"message", fits}}.dump()).value_or(""), "Echo: " + fits);
  EXPECT_EQ(call_tool(m, "ev_echo", R"({"message":"small"})").value_or(""), "Echo: small");
}

TEST_F(StdioTest, AnOverlongLineWithoutAUsableIdFailsWhatWaitsAndLogLinesAreSkipped) {
  McpOptions options = test_options(dir.path());
  options.max_reply_line = 64u << 10;
  McpManager m(options);
  ASSERT_TRUE(m.start_server("s", standin()));
  // 102,400 bytes against a cap of 65,536, so one filler is enough to make a line too long.
  const std::string filler(100 << 10, 'z');
  // The line the server is told to write, and the text the log must then contain.
  struct Case {
    std::string line;
    std::string log;
  };
  const std::vector<Case> cases = {
      // The id follows the huge member, as the SDK writes its replies.
      {R"({"result":{"content":[{"type":"text","text":")" + filler + R"("}]},"jsonrpc":"2.0","id":3})", "（id=3）"},
      {R"({"jsonrpc":"2.0","result":{"x":")" + filler + R"("}})", "找不到 id"},
      {R"({"id":"5","result":{"x":")" + filler + R"("}})", "找不到 id"},
      {R"({"id":{"nested":1},"x":")" + filler + R"("})", "找不到 id"},
  };
  // All cases run on one server, so each also shows that the one before left it usable. The first
  // call has id 3, which its line names. The other lines have no id, a text or an object, so the
  // client cannot match them and fails the waiting call rather than let it run out its time.
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    auto r = call_tool(m, "s_raw", nlohmann::json{{"line", c.line}}.dump());
    ASSERT_FALSE(r) << c.log;
    EXPECT_EQ(r.error(), kReplyTooLarge);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    EXPECT_TRUE(logs.has(c.log)) << c.log;
  }
  // A huge line that is no message is skipped like any log line (that call is never answered).
  CallControl brief(std::chrono::steady_clock::now() + 1s);
  (void)call_tool(m, "s_raw", nlohmann::json{{"line", filler + filler}}.dump(), &brief);
  // The call above gives up after its own 1 s, so its result says nothing; the log line shows that
  // the huge text was recognised as no message and dropped.
  EXPECT_TRUE(wait_until([&] { return logs.has("输出了超过 64 MiB 的非消息行"); }));
  EXPECT_EQ(call_tool(m, "s_echo", R"({"text":"after"})").value_or(""), "after");
}

TEST_F(StdioTest, ResultsWithoutTextNameWhatWasLeftOut) {
  ASSERT_TRUE(manager.start_server("ev", {{"node", everything_script(), "stdio"}}));
  const std::string data = "data:text/plain;base64,aGVsbG8gd29ybGQ=";
  const auto resource = call("ev_gzip-file-as-resource",
                             nlohmann::json{{"name", "hello.txt.gz"}, {"data", data}, {"outputType", "resource"}}.dump());
  // The Chinese text says that the result has no text content and that what follows was not passed
  // on. The item's kind and type are named, so the caller does not get an empty result.
  EXPECT_TRUE(resource.starts_with("（工具结果没有文本内容，以下内容未转交：resource application/gzip ")) << resource;
  EXPECT_NE(resource.find("hello.txt.gz"), std::string::npos) << resource;
  const auto link = call("ev_gzip-file-as-resource",
                         nlohmann::json{{"name", "b.gz"}, {"data", data}, {"outputType", "resourceLink"}}.dump());
  // A link to a resource is named as resource_link, apart from an embedded resource.
  EXPECT_TRUE(link.starts_with("（工具结果没有文本内容，以下内容未转交：resource_link application/gzip ")) << link;
  // Text beside an image: the text items only, as before.
  EXPECT_EQ(call("ev_get-tiny-image"), "Here's the image you requested:\nThe image above is the MCP logo.");
}

// ---- Giving a call up ----

TEST_F(StdioTest, ACancelledCallEndsAtOnceAndTheServerIsTold) {
  ASSERT_TRUE(manager.start_server("s", standin({"--state", state.path().string()})));
  CallControl control;
  // call_tool blocks this thread, so the cancel has to come from another one. The delay lets the
  // call reach the server first.
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    control.fire();
  });
  const auto started = std::chrono::steady_clock::now();
  auto r = call_tool(manager, "s_hang", "{}", &control);
  const auto took = std::chrono::steady_clock::now() - started;
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "MCP 调用 tools/call 已取消");
  EXPECT_LT(took, 5s);  // the call's own limit here is 30 s
  // The notice to the server goes out on its own, and the file may appear only after the cancelled
  // call has returned.
  std::string seen;
  ASSERT_TRUE(wait_until([&] { seen = read_file(state / "cancelled.json"); return !seen.empty(); }));
  // The request id is 3, the first after the two of the handshake, so the server can tell which
  // call was given up.
  EXPECT_EQ(nlohmann::json::parse(seen), nlohmann::json::parse(R"([{"reason":"cancelled by the user","requestId":3}])"));
  EXPECT_FALSE(logs.has("疑似进程死亡"));
  // The cancelled request is never answered, yet it must not block the server for later calls.
  EXPECT_EQ(call("s_echo", R"({"text":"next"})"), "next");
  // Fired before the call: nothing is sent at all.
  CallControl fired;
  fired.fire();
  EXPECT_EQ(call_tool(manager, "s_echo", R"({"text":"x"})", &fired).error(), "MCP 调用 tools/call 已取消");
}

TEST_F(StdioTest, ACallWaitingBehindAHungOneGivesUpWithinItsOwnLimit) {
  ASSERT_TRUE(manager.start_server("s", standin()));
  auto server = manager.find("s");
  CallControl first;
  // This call occupies the server until first is fired at the end of the test.
  std::thread hung([&] { (void)call_tool(manager, "s_hang", "{}", &first); });
  ASSERT_TRUE(wait_until([&] {
    if (!server->call_lock().try_lock()) return true;
    server->call_lock().unlock();
    return false;
  }));
  // The deadline covers the wait for the server too: 500 ms pass before the queued call has sent
  // anything.
  CallControl second(std::chrono::steady_clock::now() + 500ms);
  const auto started = std::chrono::steady_clock::now();
  auto r = call_tool(manager, "s_echo", R"({"text":"queued"})", &second);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_FALSE(r);
  // The message says the server is busy with an earlier call, which sets this apart from a call
  // that was sent and not answered in time.
  EXPECT_EQ(r.error(), "MCP 服务 s 正忙（上一个调用尚未结束），等待超时");
  // Stopped while waiting: cancelled, at once.
  CallControl third;
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    third.fire();
  });
  EXPECT_EQ(call_tool(manager, "s_echo", R"({"text":"queued"})", &third).error(), "MCP 调用 tools/call 已取消");
  stopper.join();
  // The hung call must be given up before the join, which would otherwise wait until that call's
  // own limit.
  first.fire();
  hung.join();
  EXPECT_EQ(call("s_echo", R"({"text":"free"})"), "free");
}

// ---- Our own servers from the launch table ----

TEST_F(StdioTest, DeskguardAndWebhandStartFromTheLaunchTable) {
  TempDir res;
  std::filesystem::create_directories(res / "resources");
  // The links build a folder laid out as the launch table expects, so real programs start without
  // being installed there.
  std::filesystem::create_symlink(DESKGUARD_BIN, res / "resources" / "deskguard");
  std::filesystem::create_symlink(WEBHAND_BIN, res / "webhand");
  std::filesystem::create_symlink(ORV_SOURCE_DIR "/testing/standins/driver/cua-driver-standin.mjs", res / "cua-driver");
  FolderApp app(res.path(), "");
  // deskguard has no name of its own here: it is the server behind "cua-driver", and its tools
  // carry that prefix.
  for (const char* name : {"cua-driver", "webhand"}) {
    auto launch = resolve_builtin_server(app, name);
    ASSERT_TRUE(launch) << name;
    ASSERT_TRUE(manager.start_server(name, *launch)) << name;
  }
  std::set<std::string> tools;
  for (const auto& def : collect_mcp_tools(manager)) tools.insert(def.name);
  EXPECT_TRUE(tools.contains("cua-driver_hotkey"));
  EXPECT_TRUE(tools.contains("cua-driver_click"));
  std::size_t webhand_tools = 0;
  for (const auto& t : tools) webhand_tools += t.starts_with("webhand_");
  EXPECT_EQ(webhand_tools, 5u);
  // deskguard's screening answers a blocked key combination itself.
  const auto blocked = call("cua-driver_hotkey", R"({"keys":["alt","f4"]})");
  // An MCP error reply, not a result, shows that the combination was refused.
  EXPECT_TRUE(blocked.starts_with("ERROR MCP 错误: ")) << blocked;
}

// ---- The background start ----

TEST_F(StdioTest, BackgroundStartBringsUpTheRightSetInParallel) {
  TempDir res, cfg;
  std::filesystem::create_symlink(WEBHAND_BIN, res / "webhand");
  const auto entry = [](std::string extra) {
    return R"({"type":"local","command":["node",")" + standin_script() + "\"" + extra + "]}";
  };
  // Each entry stands for one rule: a plain start, a number in the command, an unreachable
  // address, a disabled entry, a type in the wrong case, an empty command, an empty address and a
  // process that exits at once.
  write_text(cfg / "mcp-servers.json", "{\"local1\": " + entry("") + ",\n" +
      R"("numfirst": {"type":"local","command":[1,"node",")" + standin_script() + "\"]},\n" +
      R"("remote1": {"type":"remote","url":"http://127.0.0.1:9/mcp"},)" + "\n" +
      R"("off": {"type":"local","disabled":true,"command":["node"]},)" + "\n" +
      R"("weird": {"type":"Local","command":["node"]},)" + "\n" +
      R"("emptycmd": {"type":"local","command":[]},)" + "\n" +
      R"("nourl": {"type":"remote","url":""},)" + "\n" +
      R"("broken": {"type":"local","command":["node",")" + standin_script() + R"(","--exit-at-once","2"]}})");
  auto shared = std::make_shared<McpManager>(test_options(dir.path()));
  BackgroundStart inputs;
  inputs.app = std::make_shared<FolderApp>(res.path(), "");
  inputs.manager = shared;
  inputs.enabled = {"webhand", "pdf"};
  inputs.config_dir = [&]() -> Result<std::filesystem::path> { return cfg.path(); };
  start_mcp_servers(inputs);

  // The number is dropped from numfirst's command, which leaves a working one. "Local" with a
  // capital is not accepted as a type, and the failed entries do not keep the others from
  // starting.
  EXPECT_EQ(names_of(*shared), (std::set<std::string>{"webhand", "local1", "numfirst"}));
  const auto lines = logs.lines();
  // Of the two enabled names only webhand, linked above, is counted; the user's entries are not
  // part of this number.
  EXPECT_TRUE(logs.has("INFO app_lib::agent::commands [mcp] 后台并行初始化 1 个 MCP..."));
  EXPECT_TRUE(logs.has("INFO app_lib::agent::commands [mcp] webhand 注册成功"));
  EXPECT_TRUE(logs.has("INFO app_lib::agent::commands [mcp] 用户 local MCP local1 注册成功"));
  EXPECT_TRUE(logs.has("WARN app_lib::agent::commands [mcp] 用户 local MCP broken 注册失败: "));
  EXPECT_TRUE(logs.has("WARN app_lib::agent::commands [mcp] 用户 remote MCP remote1 注册失败: remote MCP POST 失败 (http://127.0.0.1:9/mcp): "));
  EXPECT_TRUE(logs.has("[mcp] 用户 MCP emptycmd 的 command 为空，跳过"));
  EXPECT_TRUE(logs.has("[mcp] 用户 remote MCP nourl 的 url 为空，跳过"));
  // A disabled entry is passed over without a word, unlike the empty command and address, which
  // are logged.
  EXPECT_FALSE(logs.has(" off "));
  // The closing line must come after every parallel start has ended, the failed ones included.
  EXPECT_EQ(lines.back(), "INFO app_lib::agent::commands [mcp] MCP 后台初始化完成（并行）");
  EXPECT_EQ(call_tool(*shared, "local1_echo", R"({"text":"hi"})").value_or(""), "hi");
}

// Without the application handle the start returns at once: webhand is enabled here, yet nothing
// is started or logged, not even the opening line.
TEST(McpBackgroundStart, NoApplicationHandleStartsNothingSilently) {
  LogCapture logs;
  auto manager = std::make_shared<McpManager>();
  start_mcp_servers({nullptr, manager, {"webhand"}, {}});
  EXPECT_TRUE(manager->running_server_names().empty());
  EXPECT_TRUE(logs.lines().empty());
}

}  // namespace
}  // namespace orv::mcp
