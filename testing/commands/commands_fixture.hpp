/*
 * Drives the session commands through a real host::Dispatcher while the test keeps hold of
 * everything they touch. SetUp opens the store, wraps it in an AgentState, puts the state, the
 * channels and the services into the registry and fills the command table that the dispatcher
 * reads. A test whose command reaches the model calls start_vendor first, then call or call_async.
 * It reads the outcome from the reply, from the RecordingChannel of the id it passed, from the
 * FakeServers fields or from the database. TearDown drops the pool before it joins the turn
 * threads.
 */
#pragma once
// The session commands behind a real dispatcher: a fresh agent.db, the stand-in vendor, a
// recording page channel, a worker pool smaller than the number of turns, tool servers and a
// tool batch of the test's own.

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>

#include "../common/temp_dir.hpp"
#include "../turn/turn_fixture.hpp"
#include "commands/register.hpp"
#include "commands/session_commands.hpp"
#include "host/dispatcher.hpp"
#include "host/page_link.hpp"
#include "records/agent_db.hpp"

namespace orv::commands::test {

using nlohmann::json;
using turn::test_support::RecordingChannel;

class Channels final : public host::ChannelOpener {
 public:
  // Whichever of open and get comes first creates the channel of an id, and the other then returns
  // the same object. A test can therefore set a hook on a channel before the run opens it.
  std::shared_ptr<host::Channel> open(host::ChannelRef ref) override {
    std::lock_guard lock(mutex_);
    auto& ch = channels_[ref.id];
    if (!ch) ch = std::make_shared<RecordingChannel>();
    return ch;
  }
  std::shared_ptr<RecordingChannel> get(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto& ch = channels_[id];
    if (!ch) ch = std::make_shared<RecordingChannel>();
    return ch;
  }

 private:
  std::mutex mutex_;
  std::map<std::uint64_t, std::shared_ptr<RecordingChannel>> channels_;
};

// Tool servers of the test: names with a pid each; a start gives a new pid.
class FakeServers final : public ToolServers {
 public:
  std::vector<std::string> running_server_names() override {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (auto& [n, _] : pids) out.push_back(n);
    return out;
  }
  void shutdown_all_servers() override {
    std::lock_guard lock(mutex_);
    pids.clear();
    ++shutdowns;
  }
  void stop_server(const std::string& name) override {
    std::lock_guard lock(mutex_);
    pids.erase(name);
  }
  // A known name gets a new pid even when it is already running, so a restart shows as a changed
  // pid. A name outside builtin changes nothing and answers no_launch.
  BuiltinStart start_builtin(const agent::AppHandle&, const std::string& name) override {
    std::lock_guard lock(mutex_);
    if (!builtin.contains(name)) return {BuiltinStart::Kind::no_launch, {}};
    pids[name] = ++next_pid;
    tokens[name] = token;
    return {};
  }
  // No method here changes builtin, so this reads it without the lock.
  bool is_builtin_server(std::string_view name) override { return builtin.contains(std::string(name)); }
  // Registers the servers at once, each with the token held at this moment, so set_user_token has
  // to come first. Their tools stay hidden for tools_delay: with 150 ms the pids are there while
  // collect_mcp_tools still returns an empty list.
  void spawn_background_start(std::shared_ptr<agent::AppHandle>, std::set<std::string> enabled) override {
    std::lock_guard lock(mutex_);
    ++background_starts;
    for (const auto& n : enabled) {
      pids[n] = ++next_pid;
      tokens[n] = token;
    }
    tools_visible_at = std::chrono::steady_clock::now() + tools_delay;
  }
  std::vector<llm::ToolDef> collect_mcp_tools() override {
    std::lock_guard lock(mutex_);
    std::vector<llm::ToolDef> out;
    if (std::chrono::steady_clock::now() < tools_visible_at) return out;
    // One tool per server, named after it: "webhand" offers "webhand_do".
    for (auto& [n, _] : pids) out.push_back({"function", n + "_do", "tool of " + n, "{}"});
    return out;
  }
  void set_user_token(std::string_view t) override {
    std::lock_guard lock(mutex_);
    token = std::string(t);
  }

  std::mutex mutex_;
  std::set<std::string> builtin{"webhand", "pdf", "docs"};
  std::map<std::string, int> pids;
  std::map<std::string, std::string> tokens;
  std::string token;
  int next_pid = 100, shutdowns = 0, background_starts = 0;
  std::chrono::milliseconds tools_delay{0};
  // Starts at the clock's epoch, so without a background start the tools are visible immediately.
  std::chrono::steady_clock::time_point tools_visible_at{};
};

struct NoApp final : agent::AppHandle {
  std::filesystem::path resource_dir() const override { return "/nonexistent"; }
  std::filesystem::path app_data_dir() const override { return "/nonexistent"; }
};

// The future must be taken from promise before the responder moves into its call. A second answer
// would throw, as a promise takes one value.
struct FutureResponder final : host::Responder {
  std::shared_ptr<std::promise<host::Reply>> promise = std::make_shared<std::promise<host::Reply>>();
  void answer(host::Reply reply) override { promise->set_value(std::move(reply)); }
};

class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = records::open_event_store(dir_.path() / "agent.db");
    ASSERT_TRUE(opened) << opened.error();
    store_ = *opened;
    state_ = std::make_shared<agent::AgentState>(store_, std::make_shared<NoApp>());
    services_->servers = servers_;
    services_->timings.first_chunk = std::chrono::milliseconds(5000);
    services_->timings.stall = std::chrono::milliseconds(5000);
    services_->timings.retry_base = std::chrono::milliseconds(1);
    // A test that delays its tools must keep the delay below this wait if the first run is to
    // offer them.
    services_->first_tools_wait = std::chrono::milliseconds(600);
    services_->first_tools_poll = std::chrono::milliseconds(20);
    states_.manage<agent::AgentState>(state_);
    // Registered under the interface type, not as Channels.
    states_.manage<host::ChannelOpener>(channels_);
    states_.manage<SessionServices>(services_);
    register_session_commands(table_);
  }
  void TearDown() override {
    // Dropped before the join, so no worker is left to start a turn behind it. dispatcher_ refers
    // to the pool, so nothing may be dispatched after this.
    pool_.reset();
    state_->turn_threads->join_all();
  }

  void start_vendor(const json& scenario) {
    auto v = standin::StandinVendor::start(scenario.dump());
    ASSERT_TRUE(v) << v.error();
    vendor_ = std::move(*v);
    // The origin is known once the vendor has started, so this has to precede the first command
    // that reaches the model.
    services_->vendor_origin = vendor_->origin();
  }

  // Dispatches a call as the page does; the answer arrives later.
  std::future<host::Reply> call_async(const std::string& name, json args) {
    auto responder = std::make_unique<FutureResponder>();
    auto future = responder->promise->get_future();
    host::CommandCall call{name, host::Arguments::unread_json(args.dump()), std::move(responder)};
    EXPECT_TRUE(dispatcher_.dispatch(call)) << name;
    return future;
  }
  // Blocks the calling thread. After 30 s it records a failure and returns an error reply, so the
  // test goes on instead of hanging.
  host::Reply call(const std::string& name, json args = json::object()) {
    auto f = call_async(name, std::move(args));
    if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << name << " did not answer";
      return orv::fail(std::string("no answer"));
    }
    return f.get();
  }

  json run_args(std::uint64_t channel, std::string message, json extra = json::object()) {
    json a = {{"onEvent", "__CHANNEL__:" + std::to_string(channel)},
              {"message", std::move(message)},
              {"depth", "normal"},
              {"userToken", "tok-1"}};
    // Keys in extra replace the defaults: {"userToken", "tok-2"} takes the place of "tok-1". A
    // null value is stored as null and does not remove the key.
    a.update(extra);
    return a;
  }

  // Waits until fn() holds (at most 10 s).
  template <class F>
  bool eventually(F fn) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      if (fn()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last check, for a condition that came true during the final sleep.
    return fn();
  }

  std::string one(const std::string& sql) {
    std::string out = "<none>";
    (void)store_->locked([&](records::sql::Database& db) -> orv::Result<void> {
      auto st = db.prepare(sql);
      if (!st) return orv::fail(st.error());
      auto row = st->step();
      if (row && *row) out = st->column_optional_text(0).value_or("<null>");
      return {};
    });
    return out;
  }
  void exec(const std::string& sql) {
    auto r = store_->locked([&](records::sql::Database& db) { return db.exec(sql); });
    ASSERT_TRUE(r) << r.error();
  }

  // Declared first and so destroyed last: the folder outlives the store whose agent.db lies in it.
  orv::testing::TempDir dir_;
  std::shared_ptr<records::EventStore> store_;
  std::shared_ptr<agent::AgentState> state_;
  std::shared_ptr<Channels> channels_ = std::make_shared<Channels>();
  std::shared_ptr<FakeServers> servers_ = std::make_shared<FakeServers>();
  std::shared_ptr<SessionServices> services_ = std::make_shared<SessionServices>();
  std::unique_ptr<standin::StandinVendor> vendor_;
  host::CommandTable table_;
  host::StateRegistry states_;
  // Fewer workers than the turns some tests run at once.
  std::unique_ptr<host::ThreadPoolRunner> pool_ = std::make_unique<host::ThreadPoolRunner>(2);
  // Holds references to the table, the registry and the pool, so it is declared after all three.
  host::Dispatcher dispatcher_{table_, states_, *pool_};
};

}  // namespace orv::commands::test
