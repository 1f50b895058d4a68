// The set-up step over a recording toolkit: order, the agent database, test mode, hidden start.
#include "host/app_config.hpp"
#include "agent/agent_state.hpp"
#include "host/record_commands.hpp"
#include "host/setup.hpp"
#include "host/single_instance.hpp"
#include "host_fakes.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fstream>
#include <map>
#include <thread>
#include <random>

namespace orv::host {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Drives setup_app through a shell that writes down each call instead of touching the desktop,
// then checks the recorded order, the files left on disk and the state registry. SetupFixture
// supplies the inputs: folders under a temporary directory, a map in place of the environment, and
// an agent starter that counts its runs before handing on to the real one. Two tests also feed the
// resulting registry to a command dispatcher. The remaining tests stand apart: they check page
// addresses and the content policy, and how a later launch passes its arguments to the instance
// already running.
struct RecordingSetupShell : SetupShell {
  testing::FakeShell shell;
  std::vector<std::string> steps;
  // Holds the port given to build_main_window. nullopt means the variable was unset, an empty
  // string that it was set to nothing; the tests tell the two apart.
  std::optional<std::string> e2e;
  // The answer of register_global_shortcut: success by default, or a failure that a test puts here
  // before it calls setup_app.
  Result<> shortcut = {};
  void install_logging(const fs::path& folder) override { steps.push_back("logging:" + folder.string()); }
  Result<> register_global_shortcut() override {
    steps.push_back("shortcut");
    return shortcut;
  }
  Result<> build_main_window(const WindowEntry& entry, const std::optional<std::string>& port) override {
    steps.push_back("window:" + entry.label);
    e2e = port;
    return {};
  }
  Result<> build_tray(const TrayMenu& menu) override {
    // Records the text of the first entry alone, so the menu must hold at least one.
    steps.push_back("tray:" + menu.front().text);
    return {};
  }
  // Window calls such as hide land in the fake's own list and not in steps, so the hidden start
  // can be checked apart from the set-up order.
  ShellControl& control() override { return shell; }
};

// Must outlive the setup_app call and stay in place: the inputs hold the addresses of paths and
// states, and both lambdas capture this. dir comes first and is therefore destroyed last, after
// the registry and what it holds.
struct SetupFixture {
  TempDir dir;
  testing::FakePaths paths;
  StateRegistry states;
  std::map<std::string, std::string> env;
  // Adds up over several setup_app calls on one fixture; 0 shows that set-up never reached the
  // starter.
  int agent_started = 0;
  SetupInputs inputs(std::vector<std::string> args = {}) {
    SetupInputs in;
    in.config = &app_config();
    in.paths = &paths;
    in.states = &states;
    in.args = std::move(args);
    // Answers nullopt for a name that is not in the map and the stored text otherwise, even when
    // it is empty, so set-but-empty stays distinct from unset.
    in.env = [this](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    in.start_agent = [this](std::shared_ptr<records::EventStore> store, StateRegistry& registry) -> Result<> {
      ++agent_started;
      // EXPECT and not ASSERT, because ASSERT leaves with a bare return and this lambda has to
      // return a Result.
      EXPECT_TRUE(store != nullptr);
      // Copies the paths as they are when the starter runs, into a shared object that the runtime
      // can hold on to.
      return agent_runtime_starter(std::make_shared<testing::FakePaths>(paths))(store, registry);
    };
    return in;
  }
};

TEST(Setup, RunsItsStepsInOrderAndOpensTheAgentDatabase) {
  SetupFixture f;
  f.paths.root = f.dir.path / "root";
  RecordingSetupShell shell;
  shell.shortcut = fail("taken");  // a held shortcut only warns
  ASSERT_TRUE(setup_app(shell, f.inputs()).has_value());
  // Comparing the whole list shows that each step ran once, that the window comes before the tray,
  // and that the failed shortcut did not stop the steps after it.
  EXPECT_EQ(shell.steps, (std::vector<std::string>{"logging:" + (f.dir.path / "root").string(), "shortcut", "window:main",
                                                   "tray:远程设备：离线"}));
  EXPECT_FALSE(shell.e2e.has_value());
  // Without --headless the window is not told to hide.
  EXPECT_TRUE(shell.shell.calls.empty());
  EXPECT_EQ(f.agent_started, 1);
  EXPECT_TRUE(fs::exists(f.dir.path / "root" / "agent.db"));
  EXPECT_TRUE(fs::is_directory(f.dir.path / "root" / "transcripts"));

  // The connection settings took: the database is in write-ahead-log mode.
  sqlite3* db = nullptr;
  // Reads the mode over a separate connection. That works because SQLite keeps write-ahead-log
  // mode in the database file, unlike settings that last only as long as their connection.
  ASSERT_EQ(sqlite3_open((f.dir.path / "root" / "agent.db").c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &st, nullptr);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "wal");
  // The column text belongs to the statement, so it is compared before this call. The statement
  // must also be finalized before sqlite3_close, which otherwise answers busy and leaves the
  // database open.
  sqlite3_finalize(st);
  sqlite3_close(db);

  // A second start on the same database works the same.
  RecordingSetupShell again;
  // The fixture is reused, so this run meets an existing database and a registry that already
  // holds the agent state.
  ASSERT_TRUE(setup_app(again, f.inputs()).has_value());
  EXPECT_EQ(f.agent_started, 2);
}

// root is left as it is, and set-up then uses app_data. The test does not create that folder, so
// set-up has to.
TEST(Setup, FallsBackToTheAppDataDir) {
  SetupFixture f;
  f.paths.app_data = f.dir.path / "appdata";
  RecordingSetupShell shell;
  ASSERT_TRUE(setup_app(shell, f.inputs()).has_value());
  EXPECT_TRUE(fs::exists(f.dir.path / "appdata" / "agent.db"));
}

// Failing to open the store is not fatal: setup_app still succeeds, skips the starter and goes on
// to the last step, the tray.
TEST(Setup, AnUnopenableDataFolderLeavesTheProgramWithoutAgentState) {
  SetupFixture f;
  // A regular file where a parent folder should be makes creating the folder fail whatever rights
  // the user has, so the case also holds when the tests run as root.
  std::ofstream(f.dir.path / "a-file") << "x";
  f.paths.root = f.dir.path / "a-file" / "data";  // cannot be created
  RecordingSetupShell shell;
  ASSERT_TRUE(setup_app(shell, f.inputs()).has_value());
  EXPECT_EQ(f.agent_started, 0);
  EXPECT_EQ(f.states.get<agent::AgentState>(), nullptr);
  EXPECT_EQ(shell.steps.back(), "tray:远程设备：离线");

  // The commands that need the agent state then answer that it is not registered.
  CommandTable table;
  register_record_commands(table);
  testing::InlineRunner runner;
  Dispatcher d(table, f.states, runner);
  // The search is given its query, so that the missing state and not a missing argument is what
  // gets reported.
  for (const auto& [name, args] : std::vector<std::pair<std::string, nlohmann::json>>{
           {"agent_list_resumable", nlohmann::json::object()}, {"agent_search_messages", {{"query", "x"}}}}) {
    auto responder = std::make_unique<testing::CapturingResponder>();
    // Taken before the move: afterwards the responder belongs to the call, and the shared slot is
    // the way left to read the answer.
    auto slot = responder->slot;
    CommandCall c{name, Arguments(args), std::move(responder)};
    // true means that the table knows the command. Success or failure arrives through the
    // responder, and with the inline runner it is there when dispatch returns.
    ASSERT_TRUE(d.dispatch(c));
    EXPECT_EQ((*slot)->error(), "state not managed for field `state` on command `" + name + "`");
  }
}

// The counterpart of the case above: with a usable folder the same commands reach the store, and
// the errors that remain concern the arguments.
TEST(Setup, TheAgentStateServesTheRecordCommands) {
  SetupFixture f;
  f.paths.root = f.dir.path / "root";
  RecordingSetupShell shell;
  ASSERT_TRUE(setup_app(shell, f.inputs()).has_value());
  auto state = f.states.get<agent::AgentState>();
  ASSERT_TRUE(state);
  ASSERT_TRUE(state->event_store);
  CommandTable table;
  register_record_commands(table);
  testing::InlineRunner runner;
  Dispatcher d(table, f.states, runner);
  auto responder = std::make_unique<testing::CapturingResponder>();
  auto slot = responder->slot;
  CommandCall c{"agent_list_resumable", Arguments(), std::move(responder)};
  ASSERT_TRUE(d.dispatch(c));
  ASSERT_TRUE(slot->has_value() && (*slot)->has_value()) << (*slot)->error();
  // The three dereferences go through the shared slot, the optional answer and the Result. A new
  // database gives an empty array, not null.
  EXPECT_EQ(***slot, nlohmann::ordered_json::array());
  auto bad = std::make_unique<testing::CapturingResponder>();
  auto bad_slot = bad->slot;
  // The limit is read as an unsigned 64-bit number, so -1 is refused while the arguments are
  // decoded, and the reply names the field, the command and the expected type.
  CommandCall b{"agent_search_messages", Arguments(nlohmann::json{{"query", "x"}, {"limit", -1}}), std::move(bad)};
  ASSERT_TRUE(d.dispatch(b));
  EXPECT_EQ((*bad_slot)->error(),
            "invalid args `limit` for command `agent_search_messages`: invalid value: integer `-1`, expected u64");
}

TEST(Setup, TestModeAndHiddenStart) {
  SetupFixture f;
  f.paths.root = f.dir.path / "root";
  f.env["QV_E2E_CDP_PORT"] = "9333";
  RecordingSetupShell shell;
  ASSERT_TRUE(setup_app(shell, f.inputs({"--headless"})).has_value());
  EXPECT_EQ(shell.e2e, std::optional<std::string>("9333"));
  EXPECT_EQ(shell.shell.calls, (std::vector<std::string>{"hide"}));

  f.env["QV_E2E_CDP_PORT"] = "";
  RecordingSetupShell empty_port;
  // The match on --headless is exact: neither another case nor an attached value counts. The empty
  // port goes through as an empty string and is not turned into nullopt.
  ASSERT_TRUE(setup_app(empty_port, f.inputs({"--Headless", "--headless=1"})).has_value());
  EXPECT_EQ(empty_port.e2e, std::optional<std::string>(""));
  EXPECT_TRUE(empty_port.shell.calls.empty());
}

// A missing window entry is thrown and not returned as an error, and the count of 0 shows that
// this happens before the agent is started.
TEST(Setup, AMissingMainWindowEntryIsFatal) {
  SetupFixture f;
  // app_config() gives out a shared object, so the windows are cleared in a copy; other tests
  // still find theirs. The copy must live until setup_app has returned.
  AppConfig config = app_config();
  config.windows.clear();
  auto in = f.inputs();
  in.config = &config;
  RecordingSetupShell shell;
  EXPECT_THROW((void)setup_app(shell, in), FatalStartup);
  EXPECT_EQ(f.agent_started, 0);
}

TEST(AppConfig, OriginAndPolicy) {
  EXPECT_EQ(page_url("index.html"), "orvanta://app/index.html");
  EXPECT_TRUE(is_app_url("orvanta://app/index.html?x#y"));
  EXPECT_TRUE(is_app_url("orvanta://app"));
  // Near misses. A bare prefix comparison with the address accepted above would let the first two
  // through, so the host has to end where the name ends.
  for (const char* u : {"orvanta://apps/index.html", "orvanta://app.evil/", "https://app/", "about:blank", ""}) {
    EXPECT_FALSE(is_app_url(u)) << u;
  }
  EXPECT_EQ(content_security_policy("https://orvanta.com"),
            "default-src 'self'; script-src 'self'; worker-src 'self' blob:; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data: blob: https://orvanta.com https://*.orvanta.com; "
            "media-src 'self' blob: data: https://orvanta.com https://*.orvanta.com http://127.0.0.1:*; font-src 'self' data:; "
            "connect-src 'self' http://ipc.localhost https://orvanta.com https://*.orvanta.com wss://orvanta.com "
            "http://127.0.0.1:*; "
            "frame-ancestors 'none'; frame-src 'none'; object-src 'none'; base-uri 'self'; form-action 'self' https://orvanta.com");
  // A loopback stand-in of the vendor service gets its own entries.
  const auto local = content_security_policy("http://127.0.0.1:4242");
  // The closing semicolon in the search text shows that the list ends there: a loopback origin
  // gets no wildcard entry for subdomains.
  EXPECT_NE(local.find("img-src 'self' data: blob: http://127.0.0.1:4242;"), std::string::npos);
  EXPECT_NE(local.find("connect-src 'self' http://ipc.localhost http://127.0.0.1:4242 ws://127.0.0.1:4242 "
                       "http://127.0.0.1:*;"),
            std::string::npos);
  // The remote-control socket: the vendor host over wss only, never another host nor plain ws.
  const auto prod = content_security_policy("https://orvanta.com:8443");
  // The spaces on both sides pin the whole entry, so the port has to be carried over into the
  // socket address.
  EXPECT_NE(prod.find(" wss://orvanta.com:8443 "), std::string::npos);
  EXPECT_EQ(prod.find("ws://"), std::string::npos);
  EXPECT_EQ(prod.find("wss://*."), std::string::npos);
  EXPECT_TRUE(app_config().content_security_policy.starts_with("default-src 'self'; script-src 'self'; "));
  EXPECT_EQ(app_config().updater_endpoint,
            app_config().vendor_origin + "/desk/api/desktop/update/{{target}}/{{arch}}/{{current_version}}");
  ASSERT_NE(find_window_entry(app_config(), "main"), nullptr);
  EXPECT_EQ(find_window_entry(app_config(), "main")->width, 1200);
}

TEST(SingleInstance, ALaterLaunchHandsOverItsArguments) {
  std::random_device rd;
  // A random key keeps runs on the same machine from meeting each other's instance.
  const auto key = "test-" + std::to_string(rd());
  auto first = claim_instance(key, Handover{{}, "/"});
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(first->listener);
  EXPECT_FALSE(first->handed_over);

  std::optional<Handover> received;
  // The second claim is acknowledged only if its arguments are taken while it waits, so accepting
  // runs on a thread of its own.
  std::thread server([&] {
    // accept_one may come back empty while no launch has arrived. 100 tries with 20 ms between
    // them allow at least 2 s.
    for (int i = 0; i < 100 && !received; ++i) {
      received = first->listener->accept_one();
      if (!received) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  auto second = claim_instance(key, Handover{{"--headless", "x y"}, "/tmp"});
  // Joined before the next ASSERT, since leaving the test with a joinable thread ends the process.
  // After the join, received can be read without a lock.
  server.join();
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_TRUE(second->handed_over);
  EXPECT_FALSE(second->listener);
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->args, (std::vector<std::string>{"--headless", "x y"}));
  EXPECT_EQ(received->cwd, "/tmp");

  EXPECT_TRUE(second->acknowledged);

  // Once the first instance is gone, the next launch becomes the first.
  first->listener.reset();
  auto third = claim_instance(key, Handover{});
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE(third->listener);
}

// A claim that gets no acknowledgement in time still counts as handed over and carries no
// listener, so its caller does not become a second instance.
TEST(SingleInstance, AStoppedFirstInstanceNeverLetsASecondOneRun) {
  std::random_device rd;
  const auto key = "test-stopped-" + std::to_string(rd());
  auto first = claim_instance(key, Handover{{}, "/"});
  ASSERT_TRUE(first.has_value() && first->listener);
  // The first instance takes nothing (stopped, or busy in its set-up).
  auto second = claim_instance(key, Handover{{"--headless"}, "/tmp"}, std::chrono::milliseconds(100));
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_TRUE(second->handed_over);
  EXPECT_FALSE(second->acknowledged);
  EXPECT_FALSE(second->listener);
  // Once it runs again, the queued wake-up is there for it.
  auto queued = first->listener->accept_one();
  ASSERT_TRUE(queued.has_value());
  EXPECT_EQ(queued->args, (std::vector<std::string>{"--headless"}));
}

}  // namespace
}  // namespace orv::host
