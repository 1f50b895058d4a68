// Desktop notifications and keep-awake over a real D-Bus daemon of the test's own
// (`dbus-daemon --session`), with the stand-in services of dbus_standin: what the page's
// notification commands send, the rejection when no service is there, and the logind inhibitor
// taken off the caller's thread and given back.
#include "host/dispatcher.hpp"
#include "host/notification_plugin.hpp"
#include "host_fakes.hpp"
#include "keep_awake.hpp"
#include "notification_dbus.hpp"
#include "orv/process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <signal.h>

#include <chrono>
#include <thread>

namespace orv::host {
namespace {

using namespace std::chrono_literals;
using testing::CapturingResponder;
using testing::InlineRunner;

// Lines of a child's standard output, read with a time limit.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The deadline is fixed once, so a child that trickles partial lines cannot stretch the wait.
  // The buffer is checked before the clock, so a line already read is returned even when `limit`
  // is zero. An empty result means timeout, end of output or a read error, and the caller cannot
  // tell which.
  std::optional<std::string> next(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        // One read may bring several lines: after "a\nb\n" this call returns "a" and leaves "b\n"
        // for the next one.
        buffer_.erase(0, nl + 1);
        return line;
      }
      // The cast drops fractions, so less than 1 ms left counts as 0 and ends the wait.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      // Zero is a timeout and a negative value may be an interrupted poll. Both go back to the
      // deadline check, which decides whether to stop.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const auto n = ::read(fd_, chunk, sizeof chunk);
      // At end of output a last line without a newline stays in the buffer and is not returned.
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // The next line that parses to JSON holding `key`.
  std::optional<nlohmann::json> next_with(std::string_view key, std::chrono::milliseconds limit = 10s) {
    // One deadline covers all the lines read here. Lines without `key` are consumed and lost, so a
    // test must ask for events in the order the child prints them.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto line = next(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
      if (!line) return std::nullopt;
      // With exceptions off, a line that is not JSON gives a discarded value, which is not an
      // object and so is skipped like ordinary log output.
      auto j = nlohmann::json::parse(*line, nullptr, false);
      if (j.is_object() && j.contains(key)) return j;
    }
    return std::nullopt;
  }

 private:
  // Borrowed from the child process and never closed here, so the reader is usable only as long as
  // the child keeps the descriptor open.
  int fd_;
  std::string buffer_;
};

process::Child spawn_child(std::vector<std::string> argv) {
  process::SpawnOptions o;
  o.argv = std::move(argv);
  o.stdin_mode = process::Stdio::null;
  o.stderr_mode = process::Stdio::inherit;
  auto child = process::spawn(o);
  // Throwing lets the constructors of `Bus` and `Standin` use this directly: a program that cannot
  // be started ends the test with the spawn error.
  if (!child) throw std::runtime_error(child.error());
  return std::move(*child);
}

// A message bus of the test's own.
struct Bus {
  // `--nofork` keeps the daemon as the very process spawned here, and `--print-address=1` writes
  // its address to descriptor 1, where the reader picks it up.
  Bus() : daemon(spawn_child({"dbus-daemon", "--session", "--nofork", "--print-address=1"})), reader(daemon.stdout_fd()) {
    auto line = reader.next(10s);
    if (!line) throw std::runtime_error("dbus-daemon printed no address");
    address = *line;
  }
  // Must stay declared before `reader`: members are initialised in declaration order, and the
  // reader takes its descriptor from the daemon.
  process::Child daemon;
  LineReader reader;
  std::string address;
};

struct Standin {
  Standin(const Bus& bus, std::vector<std::string> args) {
    // Goes in front of the caller's words, so {"login1", "--hold"} becomes the program, --address,
    // the bus address, login1, --hold.
    args.insert(args.begin(), {ORV_DBUS_STANDIN, "--address", bus.address});
    child = spawn_child(std::move(args));
    reader.emplace(child.stdout_fd());
    // Waiting for this line keeps a test from calling the service before it has announced itself.
    if (!reader->next_with("ready")) throw std::runtime_error("the stand-in service did not start");
  }
  process::Child child;
  // Optional because the descriptor exists only once the constructor's body has spawned the child.
  std::optional<LineReader> reader;
};

Reply call_plugin(CommandTable& table, const std::string& name, nlohmann::json args = nlohmann::json::object()) {
  StateRegistry states;
  InlineRunner runner;
  CommandCall c{name, Arguments(std::move(args)), std::make_unique<CapturingResponder>()};
  // Taken before dispatching, because the call may give its responder away; the slot is what
  // remains to read the answer from.
  auto slot = static_cast<CapturingResponder*>(c.responder.get())->slot;
  Dispatcher d(table, states, runner);
  if (!d.dispatch(c)) return fail("Command " + name + " not found");
  // The answer must be in the slot when `dispatch` returns, hence the inline runner and not a
  // pool.
  return std::move(**slot);
}

TEST(DesktopNotifications, ThePageNotificationReachesTheServiceOnTheBus) {
  Bus bus;
  Standin service(bus, {"notifications"});
  CommandTable table;
  register_notification_plugin(table, std::make_shared<gtk::DbusNotifier>("Orvanta", "orvanta", bus.address));

  EXPECT_EQ(call_plugin(table, "plugin:notification|is_permission_granted").value(), true);
  EXPECT_EQ(call_plugin(table, "plugin:notification|request_permission").value(), "granted");
  auto sent = call_plugin(table, "plugin:notification|notify",
                   {{"options", {{"title", "Orvanta · Task completed"}, {"body", "\"Writer\" has completed the task"}}}});
  ASSERT_TRUE(sent.has_value()) << sent.error();
  // This takes the first line holding `method`, so the expected "Notify" also shows that the two
  // permission questions left no such line before it.
  auto seen = service.reader->next_with("method");
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)["method"], "Notify");
  EXPECT_EQ((*seen)["app_name"], "Orvanta");
  EXPECT_EQ((*seen)["summary"], "Orvanta · Task completed");
  EXPECT_EQ((*seen)["body"], "\"Writer\" has completed the task");
  EXPECT_EQ((*seen)["desktop_entry"], "orvanta");

  // Nothing to show is refused before the bus is asked.
  auto empty = call_plugin(table, "plugin:notification|notify", {{"options", nlohmann::json::object()}});
  EXPECT_FALSE(empty.has_value());
}

TEST(DesktopNotifications, WithoutAServiceNotifyRejectsAndPermissionIsDenied) {
  Bus bus;
  CommandTable table;
  register_notification_plugin(table, std::make_shared<gtk::DbusNotifier>("Orvanta", "orvanta", bus.address, 2s));
  EXPECT_EQ(call_plugin(table, "plugin:notification|is_permission_granted").value(), false);
  EXPECT_EQ(call_plugin(table, "plugin:notification|permission_state").value(), "denied");
  auto sent = call_plugin(table, "plugin:notification|notify", {{"options", {{"title", "t"}, {"body", "b"}}}});
  ASSERT_FALSE(sent.has_value());
  EXPECT_NE(sent.error().find("no desktop notification service"), std::string::npos) << sent.error();

  // No bus at all: the same, and no bus is launched for it.
  CommandTable none;
  register_notification_plugin(none, std::make_shared<gtk::DbusNotifier>("Orvanta", "orvanta", "unix:path=/nonexistent/orvanta-bus"));
  EXPECT_EQ(call_plugin(none, "plugin:notification|is_permission_granted").value(), false);
  auto refused = call_plugin(none, "plugin:notification|notify", {{"title", "t"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("no desktop notification service"), std::string::npos) << refused.error();
}

TEST(KeepAwake, TheInhibitorIsTakenOffTheCallersThreadAndGivenBack) {
  Bus bus;
  Standin logind(bus, {"login1", "--hold"});
  gtk::LogindKeepAwake keep(bus.address);
  // The service holds its answer: `set` returns anyway, and the call is already on its way.
  keep.set(true);
  auto asked = logind.reader->next_with("method");
  ASSERT_TRUE(asked);
  EXPECT_EQ((*asked)["method"], "Inhibit");
  EXPECT_EQ((*asked)["what"], "idle:sleep");
  EXPECT_EQ((*asked)["who"], "Orvanta");
  EXPECT_EQ((*asked)["mode"], "block");
  // Cannot race: the service withholds its answer until the signal below, so nothing can be held
  // yet.
  EXPECT_FALSE(keep.holding());

  ::kill(static_cast<pid_t>(logind.child.pid()), SIGUSR1);  // the service answers now
  auto inhibited = logind.reader->next_with("event");
  ASSERT_TRUE(inhibited);
  EXPECT_EQ((*inhibited)["event"], "inhibited");
  // The service prints its event without knowing whether the client has processed the reply, so
  // allow up to 200 × 10 ms = 2 s for that.
  for (int i = 0; i < 200 && !keep.holding(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(keep.holding());

  keep.set(false);
  auto released = logind.reader->next_with("event");
  ASSERT_TRUE(released);
  EXPECT_EQ((*released)["event"], "released");
  // No polling this time: once the service has seen the release, `holding` must already be false.
  EXPECT_FALSE(keep.holding());
}

TEST(KeepAwake, WithoutLogindNothingIsHeldAndNothingBreaks) {
  Bus bus;
  gtk::LogindKeepAwake keep(bus.address);
  keep.set(true);
  keep.set(false);
  keep.set(true);
  // Gives attempts made off this thread time to end, so that a wrongly reported hold would show.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(keep.holding());
}

}  // namespace
}  // namespace orv::host
