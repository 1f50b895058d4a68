// agent_run with the real tool-server registry: our own webhand (a built-in server, from a
// resource folder) and a user's server from "mcp-servers.json" (the stand-in tool server), started
// by the first run's background start and restarted when the user token changes.

#include <filesystem>
#include <fstream>
#include <system_error>

#include "commands/wiring.hpp"
#include "commands_fixture.hpp"
#include "mcp/records.hpp"
#include "mcp/tool_defs.hpp"
#include "../mcp/mcp_test_support.hpp"

namespace orv::commands::test {
namespace {

using mcp::testing::FolderApp;

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The NUL-separated entries of /proc/<pid>/cmdline or environ.
std::vector<std::string> proc_list(int pid, const char* file) {
  const std::string text = read_all("/proc/" + std::to_string(pid) + "/" + file);
  std::vector<std::string> out;
  for (std::size_t start = 0; start < text.size();) {
    const auto end = text.find('\0', start);
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// The live processes whose first argument is `program`. Reading /proc fails with "No such
// process" when a process ends in the middle of the listing: the listing then starts over.
std::vector<int> pids_of(const std::string& program) {
  std::error_code ec;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::vector<int> out;
    ec.clear();
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      const auto name = it->path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const auto argv = proc_list(std::stoi(name), "cmdline");
      if (!argv.empty() && argv.front() == program) out.push_back(std::stoi(name));
    }
    if (!ec) return out;
  }
  throw std::system_error(ec, "listing /proc");
}

std::optional<std::string> token_of(int pid) {
  for (const auto& entry : proc_list(pid, "environ"))
    if (entry.starts_with("QV_USER_TOKEN=")) return entry.substr(14);
  return std::nullopt;
}

class RealToolServersTest : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    // The user's servers are read from the data root's configuration folder: this test's own.
    if (const char* old = std::getenv("QV_DATA_ROOT")) old_root_ = old;
    ::setenv("QV_DATA_ROOT", (dir_ / "root").c_str(), 1);
    std::filesystem::create_directories(dir_ / "res");
    std::filesystem::create_directories(dir_ / "root" / "opencode-config");
    std::filesystem::create_directories(dir_ / "standin");
    std::filesystem::create_symlink(WEBHAND_BIN, dir_ / "res" / "webhand");
    std::ofstream(dir_ / "root" / "opencode-config" / "mcp-servers.json")
        << nlohmann::json{{"mine",
                           {{"type", "local"},
                            {"command",
                             {"node", ORV_SOURCE_DIR "/testing/mcp/standin_mcp_server.mjs", "--state",
                              (dir_ / "standin").string()}}}}}
               .dump();

    mcp::McpOptions options;
    options.timings.request = std::chrono::seconds(15);
    options.timings.stop_wait = std::chrono::milliseconds(300);
    options.stderr_dir = dir_.path();
    manager_ = std::make_shared<mcp::McpManager>(options);
    state_->mcp_manager = manager_;
    state_->app_handle = std::make_shared<FolderApp>(dir_ / "res", dir_ / "appdata");
    state_->enabled_capabilities.with([](auto& set) { set.insert("webhand"); });
    services_->servers = mcp_tool_servers(manager_);
    // Both servers take a moment to start: the first run waits until the first tools are there.
    services_->first_tools_wait = std::chrono::seconds(20);
  }
  void TearDown() override {
    CommandsTest::TearDown();
    manager_->shutdown_all_servers();
    if (old_root_) ::setenv("QV_DATA_ROOT", old_root_->c_str(), 1);
    else ::unsetenv("QV_DATA_ROOT");
  }

  std::string webhand_program() const { return (dir_ / "res" / "webhand").string(); }
  int standin_pid() const {
    const auto text = read_all(dir_ / "standin" / "pid");
    return text.empty() ? 0 : std::stoi(text);
  }
  // Both servers registered with their tools.
  bool both_up() {
    const auto names = manager_->running_server_names();
    return names.size() == 2 && mcp::collect_mcp_tools(*manager_).size() > 5;
  }

  std::shared_ptr<mcp::McpManager> manager_;
  std::optional<std::string> old_root_;
};

// The tool names of one request the model received.
std::set<std::string> offered_tools(const json& request) {
  std::set<std::string> names;
  for (const auto& t : request["body"]["tools"]) names.insert(t["function"]["name"]);
  return names;
}

TEST_F(RealToolServersTest, FirstRunStartsTheServersAndANewTokenRestartsThemWithIt) {
  const json echo_call = {{"tool_calls", json::array({{{"id", "c1"}, {"name", "mine_echo"}, {"arguments", R"({"text":"回声"})"}}})}};
  start_vendor({{"replies", {{"*", {{{"text", "一"}}, {{"text", "二"}}, {{"text", "三"}}, echo_call, {{"text", "好了"}}}}}}});
  services_->tool_batch = program_services(*state_).tool_batch;

  ASSERT_TRUE(call("agent_run", run_args(1, "你好", {{"userToken", "tok-A"}})));
  ASSERT_TRUE(eventually([&] { return both_up(); }));
  const auto first_webhand = pids_of(webhand_program());
  ASSERT_EQ(first_webhand.size(), 1u);
  const int first_standin = standin_pid();
  ASSERT_GT(first_standin, 0);
  // Our built-in server got the user's token; the user's own server never does.
  EXPECT_EQ(token_of(first_webhand[0]), "tok-A");
  EXPECT_EQ(token_of(first_standin), std::nullopt);
  // The first run waited for the first tools (webhand's come first) and offered them to the model.
  auto requests = json::parse(*vendor_->requests_json());
  const auto tools = offered_tools(requests[0]);
  EXPECT_TRUE(std::ranges::any_of(tools, [](const std::string& n) { return n.starts_with("webhand_"); }));

  // The same token again: the servers stay as they are, and all their tools are offered.
  ASSERT_TRUE(call("agent_run", run_args(2, "再来", {{"userToken", "tok-A"}})));
  requests = json::parse(*vendor_->requests_json());
  EXPECT_TRUE(offered_tools(requests[1]).contains("mine_echo"));
  EXPECT_EQ(pids_of(webhand_program()), first_webhand);
  EXPECT_EQ(standin_pid(), first_standin);

  // Another token (the user signed in again): every server is ended and started afresh.
  ASSERT_TRUE(call("agent_run", run_args(3, "换了账号", {{"userToken", "tok-B"}})));
  ASSERT_TRUE(eventually([&] {
    const auto now = pids_of(webhand_program());
    return now.size() == 1 && now != first_webhand && standin_pid() != first_standin && both_up();
  }));
  const int second_webhand = pids_of(webhand_program())[0];
  EXPECT_EQ(token_of(second_webhand), "tok-B");
  EXPECT_EQ(token_of(standin_pid()), std::nullopt);
  // A call of the user's server's tool runs in the restarted process and its answer reaches the model.
  ASSERT_TRUE(call("agent_run", run_args(4, "请回显", {{"userToken", "tok-B"}})));
  requests = json::parse(*vendor_->requests_json());
  ASSERT_EQ(requests.size(), 5u);
  const auto& messages = requests[4]["body"]["messages"];
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back()["role"], "tool");
  EXPECT_NE(messages.back()["content"].dump().find("回声"), std::string::npos) << messages.back().dump();
  EXPECT_EQ(channels_->get(4)->types().back(), "TurnComplete");
  // agent_list_mcp names both.
  auto listed = call("agent_list_mcp");
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_NE(listed->dump().find("webhand"), std::string::npos) << listed->dump();
  EXPECT_NE(listed->dump().find("mine"), std::string::npos) << listed->dump();
}

}  // namespace
}  // namespace orv::commands::test
