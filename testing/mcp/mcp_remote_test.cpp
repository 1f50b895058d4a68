// Remote tool servers over HTTP on loopback: the npm everything server over streamable HTTP
// (session header echoed, event-stream replies), and our stand-in for the exact reply forms.

#include "mcp/background_start.hpp"
#include "mcp/remote.hpp"
#include "mcp/tool_call.hpp"
#include "mcp/tool_defs.hpp"
#include "mcp/transport.hpp"
#include "mcp_test_support.hpp"
#include "orv/line_reader.hpp"
#include "orv/port_wait.hpp"
#include "orv/process.hpp"
#include "../common/free_port.hpp"
#include "../common/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <set>
#include <thread>

namespace orv::mcp {
namespace {

using namespace orv::mcp::testing;
using namespace std::chrono_literals;

// Our stand-in HTTP server, one per test suite.
class StandinHttp {
 public:
  // Starts the script and takes the port from the first line it prints, which also makes the
  // constructor wait for the server. If the spawn or the read fails, port_ stays 0 and the tests
  // fail on their first connection.
  StandinHttp() {
    auto child = process::spawn({.argv = {"node", ORV_SOURCE_DIR "/testing/mcp/standin_http_server.mjs"}});
    if (!child) return;
    child_ = std::move(*child);
    LineReader reader(child_.stdout_fd());
    std::string line;
    if (reader.read_line(line) == LineReader::Status::line) port_ = std::stoi(line);
  }
  std::string url(std::string_view mode) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + std::string(mode); }
  // The requests the server received for one mode.
  std::vector<nlohmann::json> requests(std::string_view mode) const {
    // The log is fetched by a separate node process, so this check does not lean on the client
    // under test. With -e there is no script path, so the URL is process.argv[1].
    process::SpawnOptions o;
    o.argv = {"node", "-e",
              "fetch(process.argv[1]).then(r=>r.text()).then(t=>process.stdout.write(t))", url("log")};
    auto c = process::spawn(o);
    std::vector<nlohmann::json> out;
    if (!c) return out;
    // The output is read to its end before the wait; the other way round, a long log could fill
    // the pipe and leave both sides waiting.
    auto text = process::read_all(c->stdout_fd());
    (void)c->wait();
    // One server handles every mode, so its log is filtered by path. Missing output is read as an
    // empty list.
    for (auto& r : nlohmann::json::parse(text.value_or("[]")))
      if (r["path"] == "/" + std::string(mode)) out.push_back(r);
    return out;
  }

 private:
  process::Child child_;
  int port_ = 0;
};

class RemoteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { standin_ = new StandinHttp(); }
  static void TearDownTestSuite() { delete standin_; }
  static StandinHttp* standin_;

  // Members are built in this order and destroyed in reverse: the capture is alive for the
  // manager's whole life, and the options are ready when the manager is built from them.
  LogCapture logs;
  McpOptions options = [] {
    McpOptions o;
    // The timing checks below are measured against this limit: a call that ends within 5 s or 8 s
    // cannot have simply run out its 10 s.
    o.timings.remote_total = 10s;
    o.timings.stop_wait = 200ms;
    return o;
  }();
  McpManager manager{options};

  // Folds both outcomes into one text, so a single comparison also shows the error when a call
  // fails unexpectedly.
  std::string call(std::string_view tool, std::string_view args = "{}") {
    auto r = call_tool(manager, tool, args);
    return r ? *r : "ERROR " + r.error();
  }
  // Connects directly, without registering anything with the manager; a connection that succeeds
  // is dropped on return.
  std::string connect_error(std::string_view mode) {
    auto r = connect_remote_server("r", standin_->url(mode), {}, options);
    return r ? "connected" : r.error();
  }
};
StandinHttp* RemoteTest::standin_ = nullptr;

// The npm everything server over HTTP in the given mode ("streamableHttp", "sse"), listening on
// `port` once this returns true.
bool start_everything(std::string_view mode, std::uint16_t port, process::Child& server) {
  process::SpawnOptions o;
  o.argv = {"node", node_modules() + "/@modelcontextprotocol/server-everything/dist/index.js", std::string(mode)};
  o.env_set = {{"PORT", std::to_string(port)}};
  // Nobody reads this server's output, so it is discarded; an undrained pipe could fill up and
  // block the server.
  o.stdout_mode = process::Stdio::null;
  o.stderr_mode = process::Stdio::null;
  auto spawned = process::spawn(o);
  if (!spawned) return false;
  // Handed over before the wait, so the caller owns the process even when the port never opens.
  server = std::move(*spawned);
  return net::wait_for_port(port, {.total = 20s, .connect = 1s, .pause = 50ms});
}

TEST_F(RemoteTest, EverythingServerOverStreamableHttp) {
  const auto port = orv::testing::free_port();
  process::Child server;
  ASSERT_TRUE(start_everything("streamableHttp", port, server));
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  register_remote_server_task("ev", url, {}, manager);
  // The name is checked straight after the call, so the task must have finished connecting and
  // registering by the time it returns.
  ASSERT_EQ(manager.running_server_names(), std::vector<std::string>{"ev"}) << logs.lines().back();
  EXPECT_TRUE(logs.has("INFO app_lib::agent::commands [mcp] 用户 remote MCP ev 注册成功 (" + url + ")"));
  EXPECT_TRUE(logs.has("INFO app_lib::agent::mcp_bridge [mcp] ev (remote) initialized: {\"name\":"));
  std::set<std::string> names;
  for (const auto& d : collect_mcp_tools(manager)) names.insert(d.name);
  EXPECT_TRUE(names.contains("ev_echo"));
  // Without the session header from initialize the server would refuse every later message.
  EXPECT_EQ(call("ev_echo", R"({"message":"over http"})"), "Echo: over http");
  EXPECT_EQ(call("ev_get-sum", R"({"a":2,"b":3})").find("5") != std::string::npos, true);
}

TEST_F(RemoteTest, EverythingServerOverTheOlderSseTransport) {
  const auto port = orv::testing::free_port();
  process::Child server;
  ASSERT_TRUE(start_everything("sse", port, server));
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  // An address ending in "/sse" is the event stream itself.
  register_remote_server_task("ev", base + "/sse", {{"Authorization", "Bearer t-1"}}, manager);
  ASSERT_EQ(manager.running_server_names(), std::vector<std::string>{"ev"}) << logs.lines().back();
  EXPECT_TRUE(logs.has("INFO app_lib::agent::mcp_bridge [mcp] ev (remote) initialized: {\"name\":"));
  EXPECT_EQ(call("ev_echo", R"({"message":"over sse"})"), "Echo: over sse");
  EXPECT_EQ(call("ev_get-sum", R"({"a":2,"b":3})").find("5") != std::string::npos, true);

  // Any other address whose POST is refused with 404 is tried the older way.
  register_remote_server_task("ev2", base + "/sse/", {}, manager);
  // The trailing slash keeps this address from ending in "/sse", so the client posts first, gets
  // the 404 and logs the switch to HTTP+SSE.
  EXPECT_TRUE(logs.has("INFO app_lib::agent::mcp_bridge [mcp] ev2 (remote) POST 返回 404，改用 HTTP+SSE 传输"));
  EXPECT_EQ(call("ev2_echo", R"({"message":"fallback"})"), "Echo: fallback");

  // A reply over the cap fails its call at once on this transport too.
  McpOptions small = options;
  // The cap becomes 1,048,576 bytes; the message echoed below is 1200 * 1024 = 1,228,800 bytes, so
  // its reply must be over it.
  small.max_reply_line = 1u << 20;
  McpManager capped(small);
  register_remote_server_task("big", base + "/sse", {}, capped);
  const auto started = std::chrono::steady_clock::now();
  auto r = call_tool(capped, "big_echo", nlohmann::json{{"message", std::string(1200 * 1024, 'x')}}.dump());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kReplyTooLarge);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
  // The refused reply must not spoil the connection: the next small reply on it still arrives.
  EXPECT_EQ(call_tool(capped, "big_echo", R"({"message":"small"})").value_or(""), "Echo: small");

  // The server gone: calls fail without waiting out their limit.
  server.kill_tree();
  const auto failed = call("ev_echo", R"({"message":"x"})");
  EXPECT_TRUE(failed.starts_with("ERROR remote MCP ")) << failed;
}

TEST_F(RemoteTest, HandshakeSessionHeaderAndNotification) {
  register_remote_server_task("p", standin_->url("plain"), {{"X-Api-Key", "k1"}}, manager);
  ASSERT_EQ(manager.running_server_names().size(), 1u);
  EXPECT_TRUE(logs.has("[mcp] p (remote) 提供 2 个工具: echo, two"));
  EXPECT_EQ(call("p_echo", R"({"a":1})"), R"(echo:{"a":1})");
  EXPECT_EQ(call("p_echo", R"({"a":2})"), R"(echo:{"a":2})");  // this reply brings s-2
  EXPECT_EQ(call("p_echo", R"({"a":3})"), R"(echo:{"a":3})");
  auto seen = standin_->requests("plain");
  // Three handshake messages and three tool calls; a repeated or extra message would change the
  // count.
  ASSERT_EQ(seen.size(), 6u);
  std::vector<std::string> methods, sessions;
  for (auto& r : seen) {
    auto body = nlohmann::json::parse(r["body"].get<std::string>());
    methods.push_back(body["method"]);
    // A dash stands for a request without the session header.
    sessions.push_back(r["headers"].value("mcp-session-id", "-"));
    // The user's own header has to be on the handshake messages as well as on the calls.
    EXPECT_EQ(r["headers"]["x-api-key"], "k1");
    EXPECT_EQ(r["headers"]["accept"], "application/json, text/event-stream");
    EXPECT_EQ(r["headers"]["content-type"], "application/json");
  }
  EXPECT_EQ(methods, (std::vector<std::string>{"initialize", "notifications/initialized", "tools/list", "tools/call",
                                               "tools/call", "tools/call"}));
  // The first request has no session yet, and its reply brings s-1. The second call still goes out
  // with s-1, and since its reply brings s-2, only the third call can carry that: the client
  // follows the latest id it was given.
  EXPECT_EQ(sessions, (std::vector<std::string>{"-", "s-1", "s-1", "s-1", "s-1", "s-2"}));
  // The notification sent between these two uses up no number, so tools/list gets id 2.
  EXPECT_EQ(nlohmann::json::parse(seen[0]["body"].get<std::string>())["id"], 1);
  EXPECT_EQ(nlohmann::json::parse(seen[2]["body"].get<std::string>())["id"], 2);
}

TEST_F(RemoteTest, EventStreamRepliesAreReadEventByEvent) {
  // The stream stays open after the reply: the reply must be taken as it arrives.
  register_remote_server_task("s", standin_->url("stream"), {}, manager);
  ASSERT_EQ(manager.running_server_names().size(), 1u) << logs.lines().back();
  EXPECT_EQ(call("s_echo", R"({"x":"y"})"), R"(echo:{"x":"y"})");
  // The ping that came on the stream under the request's own id was answered, not taken for the reply.
  std::size_t answers = 0;
  // A logged body without a method is the client's answer to a request from the server; the
  // client's own requests and notifications all name one.
  for (auto& r : standin_->requests("stream")) {
    auto body = nlohmann::json::parse(r["body"].get<std::string>());
    if (!body.contains("method")) {
      EXPECT_EQ(body["result"], nlohmann::json::object());
      ++answers;
    }
  }
  EXPECT_EQ(answers, 3u);  // initialize, tools/list, tools/call
  ASSERT_TRUE(connect_error("ctype") == "connected");
}

TEST_F(RemoteTest, ReplyFormErrors) {
  const std::string page(299, 'x');
  EXPECT_EQ(connect_error("notfound"), "remote MCP " + standin_->url("notfound") + " 返回 404 Not Found: " + page);
  // The [DONE] marker is not a reply, so a stream holding nothing else counts as having no valid
  // data line. The error quotes the body, its blank line included.
  EXPECT_EQ(connect_error("done"), "remote MCP SSE 流无有效 data 行 (" + standin_->url("done") + "): data: [DONE]\n\n");
  // The JSON parser's own message stands in the middle and is not pinned; only the fixed start and
  // the empty quoted body at the end are.
  const auto empty = connect_error("empty");
  EXPECT_TRUE(empty.starts_with("remote MCP JSON 解析失败 (" + standin_->url("empty") + "): ")) << empty;
  EXPECT_TRUE(empty.ends_with(" | body: ")) << empty;
  const auto refused = connect_error("nowhere");
  EXPECT_TRUE(refused.starts_with("remote MCP " + standin_->url("nowhere") + " 返回 404 Not Found: ")) << refused;

  // The task returns no error to its caller: a failed registration shows only in the log and in
  // the missing name.
  register_remote_server_task("u", standin_->url("unauthorized"), {}, manager);
  EXPECT_TRUE(manager.running_server_names().empty());
  EXPECT_TRUE(logs.has("WARN app_lib::agent::commands [mcp] 用户 remote MCP u 注册失败: remote MCP " +
                       standin_->url("unauthorized") + " 返回 401 Unauthorized: no token"));
  // Nothing is expected to listen on this port, so the POST itself fails and the error has no HTTP
  // status to name.
  auto closed = connect_remote_server("c", "http://127.0.0.1:9/mcp", {}, options);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().starts_with("remote MCP POST 失败 (http://127.0.0.1:9/mcp): ")) << closed.error();
}

TEST_F(RemoteTest, ARemoteEntryReplacesARunningServerOfItsName) {
  ASSERT_TRUE(manager.start_server("webhand", standin()));
  // The pid is asked from the local server while it still runs, so that its end can be checked
  // after the replacement.
  const int pid = std::stoi(call("webhand_pid"));
  register_remote_server_task("webhand", standin_->url("plain"), {}, manager);
  // The local process must already be gone when registration returns, not at some later time.
  EXPECT_FALSE(process_alive(pid));
  EXPECT_EQ(manager.running_server_names(), std::vector<std::string>{"webhand"});
  EXPECT_EQ(call("webhand_echo", "[1]"), "echo:[1]");
}

TEST_F(RemoteTest, BackgroundStartConnectsRemoteAndLocalEntriesTogether) {
  orv::testing::TempDir cfg;
  orv::testing::write_text(cfg / "mcp-servers.json",
      R"({"rem": {"type": "remote", "url": ")" + standin_->url("plain") + R"(", "headers": {"X-N": 1, "X-T": "t"}},)"
      R"( "loc": {"type": "local", "command": ["node", ")" + standin_script() + R"("]}})");
  auto shared = std::make_shared<McpManager>(options);
  // The empty braces are the enabled built-in servers, so only the user's file is used. The
  // callback refers to cfg, which outlives the call.
  start_mcp_servers({std::make_shared<FolderApp>(cfg.path(), ""), shared, {}, [&]() -> Result<std::filesystem::path> {
                       return cfg.path();
                     }});
  auto names = shared->running_server_names();
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), (std::set<std::string>{"rem", "loc"}));
  // The logged number counts built-in servers only, so it is 0 although two user entries start.
  EXPECT_TRUE(logs.has("[mcp] 后台并行初始化 0 个 MCP..."));
  EXPECT_TRUE(logs.has("INFO app_lib::agent::commands [mcp] 用户 remote MCP rem 注册成功 (" + standin_->url("plain") + ")"));
  EXPECT_EQ(call_tool(*shared, "rem_echo", "{}").value_or(""), "echo:{}");
  // The text-valued header goes with every message; the number-valued one is dropped.
  std::size_t with_header = 0;
  for (auto& r : standin_->requests("plain")) {
    // The comparison adds 0 or 1. Counting by this header picks out this test's messages, as other
    // tests use the same mode.
    with_header += r["headers"].value("x-t", "") == "t";
    EXPECT_FALSE(r["headers"].contains("x-n"));
  }
  // Three handshake messages and the one call.
  EXPECT_EQ(with_header, 4u);
}

TEST_F(RemoteTest, ARemoteServerIsNeverRestarted) {
  register_remote_server_task("b", standin_->url("brokenpipe"), {}, manager);
  ASSERT_EQ(manager.running_server_names().size(), 1u);
  // The "Broken Pipe" error makes the client try a restart, which fails because a remote server
  // has no local process. The result must hold both the server's error and, in brackets, the
  // restart's.
  EXPECT_EQ(call("b_echo"), "ERROR remote MCP 错误 (" + standin_->url("brokenpipe") +
                                R"(): {"code":-32000,"message":"Broken Pipe"}（且 sidecar 重启失败：remote MCP 无本地进程可重启）)");
}

TEST_F(RemoteTest, AHungRemoteCallDoesNotBlockStop) {
  register_remote_server_task("h", standin_->url("hang"), {}, manager);
  ASSERT_EQ(manager.running_server_names().size(), 1u);
  std::string result;
  std::thread caller([&] { result = call("h_echo"); });
  auto server = manager.find("h");
  // The call lock serves as the signal that the other thread is inside its call: a failed try_lock
  // means it is held. When the test gets the lock itself, it lets go at once and tries again.
  ASSERT_TRUE(wait_until([&] {
    if (!server->call_lock().try_lock()) return true;
    server->call_lock().unlock();
    return false;
  }));
  // A held lock does not prove that the request has left yet; the pause gives it time to reach the
  // server.
  std::this_thread::sleep_for(100ms);
  const auto started = std::chrono::steady_clock::now();
  manager.stop_server("h");
  // The caller thread writes result, so it must be joined before the text is read.
  caller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);  // the call's limit here is 10 s
  EXPECT_TRUE(result.starts_with("ERROR remote MCP POST 失败")) << result;
}

}  // namespace
}  // namespace orv::mcp
