// agent_run with the program's own tool batch: a "task" call of the chief assistant is delegated,
// its ToolCall names the role, and the delegation reaches the page's channel.
#include "../commands/commands_fixture.hpp"
#include "commands/wiring.hpp"

namespace orv::commands::test {
namespace {

class ProgramDelegation : public CommandsTest {};

TEST_F(ProgramDelegation, ARunDelegatesThroughTheProgramsToolBatch) {
  services_->tool_batch = program_services(*state_).tool_batch;
  const json task = {{"tool_calls",
                      json::array({{{"id", "call_task"},
                                    {"name", "task"},
                                    {"arguments", json{{"description", "核算利润"}, {"subagent_type", "finance"}}.dump()}}})}};
  start_vendor({{"replies", {{"*", {task, {{"text", "利润为正"}}, {{"text", "财务说利润为正"}}}}}}});
  auto reply = call("agent_run", run_args(1, "帮我算一下利润"));
  ASSERT_TRUE(reply) << reply.error();

  const auto events = channels_->get(1)->events();
  std::vector<std::string> order;
  for (const auto& e : events) {
    const std::string type = e["type"];
    if (type == "ToolCall" || type == "DelegationStarted" || type == "DelegationFinished") order.push_back(type);
    if (type == "ToolCall") {
      EXPECT_EQ(json::parse(e["data"]["content"].get<std::string>())["agentName"], "财务");
    }
    if (type == "DelegationFinished") {
      EXPECT_EQ(e["data"]["summary"], "利润为正");
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"ToolCall", "DelegationStarted", "DelegationFinished"}));
  EXPECT_EQ(one("SELECT content FROM message WHERE role = 'tool'"), "【财务】的回复：\n利润为正");
}

}  // namespace
}  // namespace orv::commands::test
