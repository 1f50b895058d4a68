/*
 * Checks the parts an agent turn is built from: cancel tokens, reply channels, shared state,
 * request defaults, turn threads and UUIDs. Most cases run on one thread and watch callbacks
 * through local flags and counters. Where threads are started, the lambdas refer to locals of the
 * test, so each test has to see its threads finish with them before it returns.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>
#include <thread>

#include "agent/agent_state.hpp"
#include "agent/turn_threads.hpp"
#include "agent/turn_request.hpp"
#include "orv/uuid.hpp"

using namespace orv::agent;

TEST(CancelToken, FiresOnceAndEveryCopySeesIt) {
  CancelToken token;
  CancelToken copy = token;
  int calls = 0;
  // The subscription is held in a variable because dropping it takes the callback away, as the
  // next test shows.
  auto sub = copy.on_fire([&] { ++calls; });
  EXPECT_FALSE(token.fired());
  token.fire();
  token.fire();
  EXPECT_TRUE(copy.fired());
  EXPECT_EQ(calls, 1);
  // Registering after the fact runs at once.
  auto late = token.on_fire([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

TEST(CancelToken, DroppedSubscriptionIsNotCalled) {
  CancelToken token;
  int calls = 0;
  {
    auto sub = token.on_fire([&] { ++calls; });
  }
  token.fire();
  EXPECT_EQ(calls, 0);
}

TEST(CancelToken, ChildFiresWithParentButNotTheOtherWay) {
  CancelToken parent;
  CancelToken kid = parent.child();
  CancelToken grandkid = kid.child();
  // Firing travels down only: the grandchild sees it, the parent does not.
  kid.fire();
  EXPECT_FALSE(parent.fired());
  EXPECT_TRUE(grandkid.fired());

  CancelToken parent2;
  CancelToken kid2 = parent2.child();
  std::atomic<int> seen{0};
  auto sub = kid2.on_fire([&] { ++seen; });
  std::thread t([&] { parent2.fire(); });
  // The join makes sure fire() has returned, so the callback's effect can be checked without
  // waiting.
  t.join();
  EXPECT_TRUE(kid2.fired());
  EXPECT_EQ(seen.load(), 1);
}

TEST(ReplyChannel, DeliversOneReplyOrTellsOfADroppedSender) {
  auto [sender, receiver] = make_reply_channel();
  std::optional<std::string> got;
  bool called = false;
  receiver.on_reply([&](std::optional<std::string> r) { called = true; got = std::move(r); });
  EXPECT_TRUE(sender.send("always"));
  // A channel carries one reply; the refused second send leaves `got` at "always".
  EXPECT_FALSE(sender.send("once"));
  EXPECT_TRUE(called);
  EXPECT_EQ(got, "always");

  auto ch = make_reply_channel();
  EXPECT_TRUE(ch.sender.send("reject"));  // before anyone waits
  EXPECT_TRUE(ch.receiver.ready());
  EXPECT_EQ(ch.receiver.try_take(), "reject");

  auto dropped = make_reply_channel();
  bool none = false;
  // A sender destroyed without sending calls the waiting side with nullopt, so a waiter is not
  // left hanging.
  dropped.receiver.on_reply([&](std::optional<std::string> r) { none = !r.has_value(); });
  { ReplySender gone = std::move(dropped.sender); }
  EXPECT_TRUE(none);

  auto orphan = make_reply_channel();
  { ReplyReceiver gone = std::move(orphan.receiver); }
  EXPECT_FALSE(orphan.sender.send("once"));  // waiting side gone: ignored
}

TEST(AgentState, StartsEmptyAndKeysTheSessionCache) {
  AgentState state;
  EXPECT_TRUE(state.running_sessions.lock()->empty());
  EXPECT_TRUE(state.pending_permissions->lock()->empty());
  EXPECT_FALSE(state.mcp_started.load());
  EXPECT_EQ(session_cache_key("general", std::nullopt), "general@default");
  EXPECT_EQ(session_cache_key("finance", std::string("/w")), "finance@/w");

  auto ch = make_reply_channel();
  state.pending_permissions->lock()->emplace("r1", PendingPermission{"s1", "bash", std::move(ch.sender)});
  auto entry = state.pending_permissions->with([](auto& m) {
    // Extracting the node takes the entry out of the map with its sender intact; the reply is sent
    // after `with` has returned.
    auto node = m.extract("r1");
    return std::move(node.mapped());
  });
  EXPECT_TRUE(entry.reply_sender.send("reject"));
  EXPECT_EQ(ch.receiver.try_take(), "reject");
}

TEST(Uuid, IsVersion4TextAndFresh) {
  // The fixed 4 is the UUID version, and 8, 9, a or b carries the variant bits.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = orv::new_uuid_v4();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(TurnRequest, Defaults) {
  TurnRequest r;
  EXPECT_EQ(r.agent_id, "general");
  EXPECT_EQ(r.permission_mode, "auto");
  EXPECT_FALSE(r.deeper);
  EXPECT_FALSE(r.images.has_value());
}

TEST(TurnThreads, KeepsThreadsUntilJoinedAndSurvivesItsOwner) {
  auto threads = std::make_unique<TurnThreads>();
  std::atomic<int> done{0};
  std::atomic<bool> release{false};
  for (int i = 0; i < 3; ++i)
    threads->start([&] {
      while (!release) std::this_thread::yield();
      ++done;
    });
  // The threads spin until `release` is set, so the count is 3 however they are scheduled.
  EXPECT_EQ(threads->running(), 3u);
  release = true;
  threads->join_all();
  EXPECT_EQ(done, 3);
  EXPECT_EQ(threads->running(), 0u);

  // A thread still running when the registry goes away ends on its own, harmlessly.
  std::atomic<bool> ended{false};
  release = false;
  threads->start([&] {
    while (!release) std::this_thread::yield();
    ended = true;
  });
  // Destruction must not wait for the thread: `release` is set only afterwards, so a joining
  // destructor would hang here.
  threads.reset();
  release = true;
  while (!ended) std::this_thread::yield();
}

TEST(TurnThreads, AThreadThatCannotStartLeavesNothingBehind) {
  // The injected starter throws as std::thread does when the system has no thread to give, which
  // makes the failure repeatable.
  TurnThreads threads([](std::function<void()>) -> std::thread { throw std::system_error(EAGAIN, std::generic_category()); });
  bool ran = false;
  EXPECT_THROW(threads.start([&] { ran = true; }), std::system_error);
  EXPECT_FALSE(ran);
  EXPECT_EQ(threads.running(), 0u);
  // Must return at once, since the failed start left no thread to wait for.
  threads.join_all();
}
