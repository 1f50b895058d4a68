#include <gtest/gtest.h>

#include "turn/routing.hpp"

using namespace orv::turn;

TEST(Routing, RouteTable) {
  struct Case {
    const char* message;
    bool images;
    bool deeper;
    const char* model;
    bool web;
  } cases[] = {
      {"明天天气如何", false, false, "mimo-v2.5", true},
      {"What is TODAY's date", false, false, "mimo-v2.5", true},
      {"今天的天气", true, false, "mimo-v2.5", false},  // images win, no web search
      {"写一首诗", false, true, "deepseek-v4-pro", false},
      {"写一首诗", false, false, "deepseek-v4-flash", false},
  };
  for (const auto& c : cases) {
    const auto r = choose_route(c.message, c.images, c.deeper);
    EXPECT_EQ(r.model, c.model) << c.message;
    EXPECT_EQ(r.web_search, c.web) << c.message;
    EXPECT_EQ(r.fallback_model, "deepseek-v4-flash");
    EXPECT_EQ(r.context_size, 1'000'000u);
  }
  const auto fast = choose_route("hi", false, false);
  EXPECT_EQ(fast.reasoning_effort, "low");
  EXPECT_DOUBLE_EQ(fast.temperature, 0.6);
  EXPECT_EQ(fast.reason, "deep 档 → deepseek-v4-flash（极速日常，思考关省 token）");
}

TEST(Routing, ComplexTask) {
  EXPECT_TRUE(is_complex_task("上线"));
  EXPECT_TRUE(is_complex_task("  上线 \n"));
  EXPECT_FALSE(is_complex_task("abc"));
  EXPECT_TRUE(is_complex_task("please refactor it"));
  EXPECT_FALSE(is_complex_task("please Refactor it"));
}

TEST(Routing, PlanApprovalWords) {
  EXPECT_TRUE(is_plan_approval("继续吧"));
  EXPECT_FALSE(is_plan_approval("好的，批准"));
  EXPECT_TRUE(is_plan_approval("LGTM, ship it"));
  EXPECT_FALSE(is_plan_approval("   "));
}

TEST(Routing, ApprovalEndsWithItsTurn) {
  PlanApproval e;
  // A complex message switched to plan that starts with an approval word arms in the same turn.
  EXPECT_TRUE(update_plan_approval(e, "t1", "plan", "批准，重构全部代码"));
  EXPECT_TRUE(e.plan_active);
  EXPECT_TRUE(e.approval_armed);
  EXPECT_TRUE(approval_applies(e, "t1"));
  e.turn_approved = true;  // the gate consumed it within t1
  // The next turn, even in auto mode, no longer carries it.
  EXPECT_FALSE(update_plan_approval(e, "t2", "auto", "随便聊聊"));
  EXPECT_FALSE(e.plan_active);
  EXPECT_FALSE(e.approval_armed);
  EXPECT_FALSE(e.turn_approved);
  EXPECT_FALSE(approval_applies(e, "t2"));
  // A plan turn without approval words stays unapproved.
  update_plan_approval(e, "t3", "plan", "先看看方案");
  EXPECT_TRUE(e.plan_active);
  EXPECT_FALSE(e.approval_armed);
}
