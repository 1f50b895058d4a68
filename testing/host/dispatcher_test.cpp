// The dispatcher: name lookup, where bodies run, missing shared state, one answer per call.
#include "host/dispatcher.hpp"
#include "host_fakes.hpp"

#include <gtest/gtest.h>

#include "orv/crash.hpp"

#include <condition_variable>
#include <fstream>
#include <thread>

namespace orv::host {
namespace {

using testing::CapturingResponder;
using testing::HostFixture;

TEST(Dispatcher, UnknownNamesAreNotHandled) {
  HostFixture f;
  // Near misses on purpose: wrong case at the start or at the end with the length unchanged, a
  // mere prefix, nothing at all, one character, and a name longer than the table's. An empty
  // optional from `call` means no command took the name, as opposed to a command that answered
  // with an error.
  for (const char* name : {"Get_remote_online", "get_remote_onlinE", "get_remote", "", "x", "agent_run",
                           "a_name_longer_than_any_command_the_table_has_by_quite_a_lot_of_chars"}) {
    EXPECT_FALSE(f.call(name).has_value()) << name;
  }
  EXPECT_EQ(unknown_command_text("Get_remote_online"), "Command Get_remote_online not found");
}

TEST(Dispatcher, RejectsUnknownWithTheShellText) {
  HostFixture f;
  Dispatcher d(f.table, f.states, f.runner);
  auto responder = std::make_unique<CapturingResponder>();
  auto slot = responder->slot;
  // Unlike `dispatch`, which only returns false for an unknown name, this answers the responder
  // itself, so the page is not left waiting.
  d.dispatch_or_reject(CommandCall{"nope", Arguments(), std::move(responder)});
  ASSERT_TRUE(slot->has_value());
  EXPECT_EQ((*slot)->error(), "Command nope not found");
}

TEST(Dispatcher, EveryHostCommandIsRegisteredOnce) {
  HostFixture f;
  const std::vector<std::string> expected = {
      "js_perf_log",      "open_workdir",          "get_default_workdir", "set_autostart",
      "set_keep_awake_enabled", "write_agent_md", "clear_agent_mds",     "delete_skill_dir",
      "sheetkit_cancel_download", "minimize_to_tray", "quit_application", "set_remote_online",
      "get_remote_online", "get_autostart", "list_skills", "write_skill_md", "install_skill_zip"};
  // The names in the list are distinct, so equal size plus finding each one proves that the table
  // holds these and no others. A new host command has to be added to the list.
  EXPECT_EQ(f.table.size(), expected.size());
  for (const auto& name : expected) EXPECT_NE(f.table.find(name), nullptr) << name;
  CommandSpec dup{"get_autostart", Runs::now, [](CommandContext&) -> Reply { return nullptr; }};
  // A second command under a taken name is turned down with false, so the result of `add` is the
  // only sign of a clash.
  EXPECT_FALSE(f.table.add(dup));
}

TEST(Dispatcher, NowRunsOnTheCallingThreadAndTasksOnWorkers) {
  CommandTable table;
  StateRegistry states;
  std::thread::id seen_now, seen_task;
  table.add({"where_now", Runs::now, [&](CommandContext&) -> Reply {
               seen_now = std::this_thread::get_id();
               return nullptr;
             }});
  table.add({"where_task", Runs::task, [&](CommandContext&) -> Reply {
               seen_task = std::this_thread::get_id();
               return nullptr;
             }});
  std::mutex m;
  std::condition_variable cv;
  int answered = 0;
  // Holds references to the test's own mutex, condition and counter. These are declared before the
  // inner block, so they outlive the pool and the responders used in it.
  struct Signal : Responder {
    std::mutex& m;
    std::condition_variable& cv;
    int& n;
    Signal(std::mutex& m, std::condition_variable& cv, int& n) : m(m), cv(cv), n(n) {}
    void answer(Reply) override {
      std::lock_guard l(m);
      ++n;
      cv.notify_all();
    }
  };
  {
    ThreadPoolRunner workers(2);
    Dispatcher d(table, states, workers);
    CommandCall now{"where_now", Arguments(), std::make_unique<Signal>(m, cv, answered)};
    EXPECT_TRUE(d.dispatch(now));
    // Read without the lock, which is fine here: the call was answered on this thread and no task
    // has been queued yet.
    EXPECT_EQ(answered, 1);  // answered before dispatch returned
    CommandCall task{"where_task", Arguments(), std::make_unique<Signal>(m, cv, answered)};
    EXPECT_TRUE(d.dispatch(task));
    std::unique_lock l(m);
    // The predicate covers an answer that arrives before the wait begins. The lock is declared
    // after the pool, so it is released before the pool is destroyed, even when this assertion
    // leaves the block early.
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return answered == 2; }));
  }
  EXPECT_EQ(seen_now, std::this_thread::get_id());
  EXPECT_NE(seen_task, std::this_thread::get_id());
}

TEST(Dispatcher, MissingStateIsAnsweredBeforeTheBodyRuns) {
  CommandTable table;
  register_host_commands(table);
  // With nothing managed, the error must come from the dispatcher's look at the state the command
  // needs; its text names both the field and the command.
  StateRegistry empty;
  testing::InlineRunner runner;
  Dispatcher d(table, empty, runner);
  auto responder = std::make_unique<CapturingResponder>();
  auto slot = responder->slot;
  CommandCall c{"get_remote_online", Arguments(), std::move(responder)};
  ASSERT_TRUE(d.dispatch(c));
  EXPECT_EQ((*slot)->error(), "state not managed for field `app` on command `get_remote_online`");
}

TEST(Dispatcher, ABodyThatPanicsLeavesACrashReportAndAnswersTheError) {
  testing::TempDir dir;
  orv::crash::install_hook(dir.path / "crash");
  CommandTable table;
  StateRegistry states;
  testing::InlineRunner runner;
  // One body throws an ordinary exception under `Runs::now`, the other panics under `Runs::task`.
  // Both must end the same way: the message as the error, and one report on disk.
  table.add({"boom", Runs::now, [](CommandContext&) -> Reply { throw std::runtime_error("kaputt"); }});
  table.add({"assert", Runs::task, [](CommandContext&) -> Reply { orv::crash::panic("an impossible state"); }});
  Dispatcher d(table, states, runner);
  for (const auto& [name, message] : std::vector<std::pair<std::string, std::string>>{
           {"boom", "kaputt"}, {"assert", "an impossible state"}}) {
    // Cleared for each case so that the count below is exactly one. It also means the folder has
    // to be created anew when the report is written.
    std::filesystem::remove_all(dir.path / "crash");
    auto responder = std::make_unique<CapturingResponder>();
    auto slot = responder->slot;
    CommandCall c{name, Arguments(), std::move(responder)};
    ASSERT_TRUE(d.dispatch(c));
    EXPECT_EQ((*slot)->error(), message);
    std::vector<std::filesystem::path> reports;
    for (const auto& e : std::filesystem::directory_iterator(dir.path / "crash")) reports.push_back(e.path());
    ASSERT_EQ(reports.size(), 1u) << name;
    std::ifstream in(reports.front());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("信息:    " + message + "\n"), std::string::npos) << text;
  }
  // The hook outlasts this test's objects, so it is taken off again; otherwise a later panic would
  // report into this test's temporary folder.
  orv::crash::install_hook(std::nullopt);
}

}  // namespace
}  // namespace orv::host
