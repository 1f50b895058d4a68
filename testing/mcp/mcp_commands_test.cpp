// get_mcp_servers and set_mcp_servers as the page calls them.

#include "host/dispatcher.hpp"
#include "host/host_paths.hpp"
#include "host/mcp_commands.hpp"
#include "mcp_test_support.hpp"
#include "../common/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace orv::host {
namespace {

using orv::testing::TempDir;
using json = nlohmann::ordered_json;

// Drives the MCP settings commands through a real Dispatcher, from JSON arguments to the reply,
// and checks the file they leave on disk. The commands find their folders through the state
// registry each time they run, so a test sets the shared fake paths first and may change them
// between calls. The call helper dispatches one command on a runner that does its work inline, so
// the reply is already in the shared slot when dispatch returns.
struct Paths : HostPaths {
  std::optional<std::filesystem::path> root, app_data;
  std::optional<std::filesystem::path> resolve_data_root() const override { return root; }
  std::optional<std::filesystem::path> ensure_data_root() const override { return root; }
  std::optional<std::filesystem::path> app_data_dir() const override { return app_data; }
  Result<std::string> default_work_dir() const override { return fail("none"); }
};

struct Inline : TaskRunner {
  void post(std::move_only_function<void()> work) override { work(); }
};

// The slot is shared so that the reply outlives the responder, which is moved into the command
// call.
struct Capture : Responder {
  std::shared_ptr<std::optional<Reply>> slot = std::make_shared<std::optional<Reply>>();
  void answer(Reply reply) override { *slot = std::move(reply); }
};

class McpCommandsTest : public ::testing::Test {
 protected:
  McpCommandsTest() {
    register_mcp_commands(table);
    states.manage<HostPaths>(std::static_pointer_cast<HostPaths>(paths));
  }
  // Takes its own reference to the slot before the responder is moved away. Reading the reply at
  // the end relies on the inline runner: with work still pending the optional would be empty.
  Reply call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    Dispatcher dispatcher(table, states, runner);
    auto responder = std::make_unique<Capture>();
    auto slot = responder->slot;
    CommandCall c{name, Arguments(std::move(args)), std::move(responder)};
    EXPECT_TRUE(dispatcher.dispatch(c));
    return **slot;
  }

  TempDir dir;
  CommandTable table;
  StateRegistry states;
  Inline runner;
  // Kept under its derived type so that tests can change the folders after registration; the
  // registry holds the same object as HostPaths.
  std::shared_ptr<Paths> paths = std::make_shared<Paths>();
};

TEST_F(McpCommandsTest, SetAndGetRoundTripWithReservedNamesHidden) {
  paths->root = dir / "root";
  // The argument is the inside of a JSON object, without the outer braces.
  const std::string members =
      "\n\"mine\": {\"type\": \"local\", \"command\": [\"node\", \"x.js\"]},\n      \"webhand\": {\"type\": \"local\"},\n"
      "      \"email\": {\"type\": \"remote\", \"url\": \"http://x\"},\n      \"a-remote\": {\"type\": \"remote\", "
      "\"url\": \"http://127.0.0.1:1/mcp\", \"headers\": {\"Authorization\": \"Bearer t\"}}\n";
  auto set = call("set_mcp_servers", {{"mcpServersJson", members}, {"enableRag", true}, {"enablePdf", nullptr}});
  ASSERT_TRUE(set) << set.error();
  EXPECT_TRUE(set->is_null());
  EXPECT_TRUE(std::filesystem::exists(dir / "root" / "opencode-config" / "mcp-servers.json"));
  auto got = call("get_mcp_servers");
  ASSERT_TRUE(got);
  // The reserved names webhand and email are gone, and the keys come back sorted: a-remote
  // precedes mine although the input had them the other way round.
  EXPECT_EQ(got->dump(),
            R"({"a-remote":{"headers":{"Authorization":"Bearer t"},"type":"remote","url":"http://127.0.0.1:1/mcp"},)"
            R"("mine":{"command":["node","x.js"],"type":"local"}})");
}

TEST_F(McpCommandsTest, BadArgumentsWriteNothing) {
  paths->root = dir / "root";
  EXPECT_EQ(call("set_mcp_servers").error(),
            "invalid args `mcpServersJson` for command `set_mcp_servers`: command set_mcp_servers missing required key "
            "mcpServersJson");
  // An empty member text passes as an argument; the text given for the boolean is what fails the
  // command.
  EXPECT_EQ(call("set_mcp_servers", {{"mcpServersJson", ""}, {"enableRag", "yes"}}).error(),
            "invalid args `enableRag` for command `set_mcp_servers`: invalid type: string \"yes\", expected a boolean");
  EXPECT_FALSE(std::filesystem::exists(dir / "root" / "opencode-config"));
  EXPECT_EQ(call("get_mcp_servers")->dump(), "{}");
}

TEST_F(McpCommandsTest, WithoutDataRootTheAppDataFolderServes) {
  paths->app_data = dir / "appdata";
  ASSERT_TRUE(call("set_mcp_servers", {{"mcpServersJson", "\"x\": {}"}}));
  EXPECT_TRUE(std::filesystem::exists(dir / "appdata" / "opencode-config" / "mcp-servers.json"));
  // With neither folder known, setting fails but getting still answers an empty object.
  paths->app_data.reset();
  EXPECT_EQ(call("set_mcp_servers", {{"mcpServersJson", ""}}).error(), "无法定位配置目录");
  EXPECT_EQ(call("get_mcp_servers")->dump(), "{}");
}

}  // namespace
}  // namespace orv::host
