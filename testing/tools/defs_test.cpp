// Tool definitions (golden wire form), path resolution and the executor's name routing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "llm/chat_request.hpp"
#include "tool_test_support.hpp"
#include "tools/builtins.hpp"
#include "tools/path.hpp"
#include "tools/tool_defs.hpp"

using namespace orv::tools;
using nlohmann::json;

namespace {

// The "tools" member exactly as the chat-completions body carries it.
std::string wire_tools(std::vector<ToolDef> defs) {
  orv::llm::ChatRequest r;
  r.model = "m";
  r.tools = std::move(defs);
  const std::string body = orv::llm::build_chat_request(r);
  const auto start = body.find("\"tools\":[");
  EXPECT_NE(start, std::string::npos);
  return json::parse(body)["tools"].dump(2);
}

}  // namespace

TEST(ToolDefs, WireFormMatchesTheGoldenFile) {
  auto defs = builtin_tool_defs();
  defs.push_back(task_tool_def());
  const std::string got = wire_tools(defs) + "\n";
  const std::string golden_path = std::string(ORV_SOURCE_DIR) + "/testing/tools/golden/tool_defs.json";
  if (std::getenv("ORV_UPDATE_GOLDEN")) orv::testing::write_file(golden_path, got);
  EXPECT_EQ(got, orv::testing::read_file(golden_path)) << "ORV_UPDATE_GOLDEN=1 rewrites the golden file";
}

TEST(ToolDefs, OrderKeysAndTheCapabilityList) {
  const auto defs = builtin_tool_defs();
  std::vector<std::string> names;
  for (const auto& d : defs) names.push_back(d.name);
  EXPECT_EQ(names, (std::vector<std::string>{"read", "write", "edit", "bash", "webfetch", "image_gen", "ocr",
                                             "enable_capability"}));
  const std::string& cap = defs.back().description;
  EXPECT_TRUE(cap.ends_with("  - \"calvane-hot\": 联网搜索")) << cap;
  EXPECT_EQ(std::count(cap.begin(), cap.end(), '\n'), 2 + 11);
  // Compact wire text: "function" before "type", schema keys in byte order.
  orv::llm::ChatRequest r;
  r.tools = std::vector<ToolDef>{defs[0]};
  const std::string body = orv::llm::build_chat_request(r);
  EXPECT_NE(body.find(R"({"function":{"description":)"), std::string::npos);
  EXPECT_NE(body.find(R"("parameters":{"properties":{"limit":{"description":"读取行数（可选，默认全部）","type":"integer"},)"),
            std::string::npos);
  EXPECT_NE(body.find(R"("required":["path"],"type":"object"}},"type":"function"})"), std::string::npos);
  // A child turn's list is the built-ins without enable_capability: the builders give fresh lists.
  auto again = builtin_tool_defs();
  again.pop_back();
  EXPECT_EQ(builtin_tool_defs().size(), 8u);
}

TEST(ToolPath, JoinsByTheRulesOfBothPathForms) {
  struct Case {
    const char* path;
    std::optional<std::string> work_dir;
    const char* want;
  };
  const Case cases[] = {
      {"a\\b", "D:\\w", "D:\\w\\a\\b"},
      {"a\\b", "D:\\w\\", "D:\\w\\a\\b"},
      {"a\\b", std::nullopt, "a\\b"},
      {"C:\\x", "D:\\w", "C:\\x"},
      {"C:/x", "D:\\w", "C:/x"},
      {"..\\x", "D:\\w", "D:\\w\\..\\x"},
      {"\\x", "D:\\w", "D:\\x"},
      {"\\x", "\\\\srv\\share\\w", "\\\\srv\\share\\x"},
      {"\\\\srv\\share\\f", "D:\\w", "\\\\srv\\share\\f"},
      {"\\\\?\\C:\\f", "D:\\w", "\\\\?\\C:\\f"},
      {"C:x", "D:\\w", "C:x"},
      {"a/b", "/home/u/w", "/home/u/w/a/b"},
      {"a/b", "/home/u/w/", "/home/u/w/a/b"},
      {"../x", "/w", "/w/../x"},
      {"/etc/hosts", "/w", "/etc/hosts"},
      {"./f", std::nullopt, "./f"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_tool_path(c.path, c.work_dir), c.want) << c.path << " in " << c.work_dir.value_or("<none>");
  }
}

TEST(ToolExecutor, RoutesByTheExactName) {
  auto exec = make_builtin_executor();
  ToolCallContext ctx;
  for (const char* name : {"Read", "Bash", "bash ", "task", "enable_capability", ""}) {
    auto r = exec->execute_streaming(name, R"({"path":"x","command":"true"})", ctx);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error(), "未知工具: " + std::string(name));
  }
  for (const char* args : {"not json", "[1,2]", R"({"command":5})", "{}"}) {
    auto r = exec->execute_streaming("bash", args, ctx);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "缺少 command") << args;
  }
  const std::pair<const char*, const char*> missing[] = {
      {"read", "缺少 path"},          {"write", "缺少 path"},     {"edit", "缺少 path"}, {"ocr", "缺少 path"},
      {"webfetch", "缺少 url"},       {"image_gen", "缺少 prompt"},
  };
  for (const auto& [name, text] : missing) {
    auto r = exec->execute(name, R"({"path":5,"url":null,"prompt":["x"]})", ctx);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error(), text);
  }
  // The first missing required argument is reported, in the table's order.
  EXPECT_EQ(exec->execute("write", R"({"path":"p"})", ctx).error(), "缺少 content");
  EXPECT_EQ(exec->execute("edit", R"({"path":"p","new_string":"n"})", ctx).error(), "缺少 old_string");
  EXPECT_EQ(exec->execute("edit", R"({"path":"p","old_string":"o"})", ctx).error(), "缺少 new_string");
}
