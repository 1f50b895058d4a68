// The WebSocket plugin against a real server (npm `ws`, testing/host/ws_echo.mjs) on loopback:
// the scope check, text and binary both ways, pings, the server's close frame and a dropped
// connection, and the refusals of bad messages.
#include "host/dispatcher.hpp"
#include "host/page_link.hpp"
#include "host_fakes.hpp"
#include "orv/process.hpp"
#include "websocket_plugin.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>

#include <condition_variable>
#include <future>

namespace orv::host {
namespace {

using namespace std::chrono_literals;

// Talks to the WebSocket plugin through the command dispatcher, while a Node child process plays
// the server. The fixture starts that process, reads its port from the first line of output and
// builds the capability for that origin before it registers the plugin. Each command gets one
// reply through call; incoming frames arrive separately on the Messages channel that Opener made
// for the connection, and the tests read them by position. Frames may come in on another thread,
// so the channel guards its list with a mutex and wakes waiting readers.
struct Messages : Channel {
  std::mutex m;
  std::condition_variable cv;
  std::vector<nlohmann::json> seen;
  Result<void> send(std::string text) override {
    std::lock_guard lock(m);
    // Stored as parsed JSON, so the tests compare values and not spacing or key order. Text that
    // is not JSON makes parse throw.
    seen.push_back(nlohmann::json::parse(text));
    cv.notify_all();
    return {};
  }
  // The n-th message (0-based), waiting for it.
  nlohmann::json at(std::size_t n) {
    std::unique_lock lock(m);
    // The condition is tested before the first wait, so a message that came earlier is returned at
    // once. After 10 s without it the exception fails the test.
    if (!cv.wait_for(lock, 10s, [&] { return seen.size() > n; })) throw std::runtime_error("no message " + std::to_string(n));
    // Returned as a copy, because a later push_back may move the elements once the lock is gone.
    return seen[n];
  }
};

struct Opener : ChannelOpener {
  std::vector<std::shared_ptr<Messages>> opened;
  // Makes a new channel whatever reference it is given. The last entry therefore belongs to the
  // latest connection, and an empty list shows that no channel was opened.
  std::shared_ptr<Channel> open(ChannelRef) override {
    opened.push_back(std::make_shared<Messages>());
    return opened.back();
  }
};

struct AsyncResponder : Responder {
  // Shared, and its future is taken before the responder moves into the command. A second answer
  // would throw, as a promise can be set once.
  std::shared_ptr<std::promise<Reply>> p = std::make_shared<std::promise<Reply>>();
  void answer(Reply r) override { p->set_value(std::move(r)); }
};

class WebSocketPlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    process::SpawnOptions o;
    o.argv = {"node", ORV_SOURCE_DIR "/testing/host/ws_echo.mjs"};
    o.cwd = ORV_SOURCE_DIR "/testing";
    o.stdin_mode = process::Stdio::null;
    o.stderr_mode = process::Stdio::inherit;
    auto child = process::spawn(o);
    ASSERT_TRUE(child) << child.error();
    server = std::move(*child);
    std::string line;
    pollfd p{server.stdout_fd(), POLLIN, 0};
    // The pipe may deliver the line in pieces, so reading goes on until a newline. Each poll waits
    // up to 10 s; a time-out, the end of output or a read error leaves the loop, and if nothing
    // was read the parse below throws.
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
      char buf[256];
      const auto n = ::read(server.stdout_fd(), buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    port = nlohmann::json::parse(line.substr(0, line.find('\n')))["port"].get<int>();
    origin = "http://127.0.0.1:" + std::to_string(port);
    // Needs the port just read. The scope covers this one origin, which is why the next port
    // number serves as a forbidden address in the refusal test.
    capability = build_capability(origin);
    register_websocket_plugin(table, capability);
    states.manage<ChannelOpener>(opener);
  }

  // An unknown command and a missing answer both become failed replies, so a test gets an error
  // text and does not hang. The table and the registry belong to the fixture, so connections stay
  // reachable from one call to the next.
  Reply call(const std::string& name, nlohmann::json args) {
    auto responder = std::make_unique<AsyncResponder>();
    auto f = responder->p->get_future();
    testing::InlineRunner runner;
    Dispatcher d(table, states, runner);
    CommandCall c{name, Arguments(std::move(args)), std::move(responder)};
    if (!d.dispatch(c)) return fail("Command " + name + " not found");
    if (f.wait_for(15s) != std::future_status::ready) return fail(std::string("no answer"));
    return f.get();
  }
  Reply connect(const std::string& url) { return call("plugin:websocket|connect", {{"url", url}, {"onMessage", "__CHANNEL__:7"}}); }
  Reply send(std::uint64_t id, nlohmann::json message) { return call("plugin:websocket|send", {{"id", id}, {"message", message}}); }

  process::Child server;
  int port = 0;
  std::string origin;
  Capability capability;
  CommandTable table;
  StateRegistry states;
  std::shared_ptr<Opener> opener = std::make_shared<Opener>();
};

TEST_F(WebSocketPlugin, TalksBothWaysAndReportsTheServersClose) {
  auto id = connect("ws://127.0.0.1:" + std::to_string(port) + "/connection/websocket?x=1");
  ASSERT_TRUE(id) << id.error();
  // The reference stays valid when opened grows, since the list holds shared pointers and not the
  // channels themselves.
  auto& in = *opener->opened.back();
  // The server's greeting repeats the path and query, which shows that both reached it unchanged.
  EXPECT_EQ(in.at(0), (nlohmann::json{{"type", "Text"}, {"data", R"({"hello":"/connection/websocket?x=1"})"}}));

  ASSERT_TRUE(send(*id, {{"type", "Text"}, {"data", "héllo"}}));
  EXPECT_EQ(in.at(1), (nlohmann::json{{"type", "Text"}, {"data", "héllo"}}));
  // Bytes travel as numbers in a JSON array; 0 and 255 are the two ends of the range.
  ASSERT_TRUE(send(*id, {{"type", "Binary"}, {"data", {0, 255, 7}}}));
  EXPECT_EQ(in.at(2), (nlohmann::json{{"type", "Binary"}, {"data", {0, 255, 7}}}));
  ASSERT_TRUE(send(*id, {{"type", "Text"}, {"data", "ping-me"}}));
  // The characters become JSON numbers here, 104 and 105, because ping data is reported as bytes
  // like a binary message.
  EXPECT_EQ(in.at(3), (nlohmann::json{{"type", "Ping"}, {"data", {'h', 'i'}}}));
  ASSERT_TRUE(send(*id, {{"type", "Text"}, {"data", "close-me"}}));
  EXPECT_EQ(in.at(4), (nlohmann::json{{"type", "Close"}, {"data", {{"code", 4001}, {"reason", "bye"}}}}));
  // Once closed, the id is gone.
  for (int i = 0; i < 100 && send(*id, {{"type", "Text"}, {"data", "late"}}); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(send(*id, {{"type", "Text"}, {"data", "late"}}).error(), "WebSocket connection not found");
}

TEST_F(WebSocketPlugin, ADroppedConnectionEndsWithoutACloseFrameAndTheClientCanClose) {
  auto a = connect("ws://127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(a) << a.error();
  auto& in_a = *opener->opened.back();
  (void)in_a.at(0);
  ASSERT_TRUE(send(*a, {{"type", "Text"}, {"data", "drop-me"}}));
  // A connection that breaks off is reported as Close too, with null in place of code and reason,
  // so the two endings can be told apart.
  EXPECT_EQ(in_a.at(1), (nlohmann::json{{"type", "Close"}, {"data", nullptr}}));

  auto b = connect("ws://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_TRUE(b) << b.error();
  EXPECT_NE(*a, *b);
  auto& in_b = *opener->opened.back();
  (void)in_b.at(0);
  ASSERT_TRUE(send(*b, {{"type", "Close"}, {"data", {{"code", 1000}, {"reason", "done"}}}}));
  // A close asked for by the client also ends in a Close message, carrying the code that was sent.
  EXPECT_EQ(in_b.at(1)["type"], "Close");
  EXPECT_EQ(in_b.at(1)["data"]["code"], 1000);
}

TEST_F(WebSocketPlugin, RefusesWhatIsOutOfScopeOrMalformed) {
  const auto p = std::to_string(port);
  for (const auto& [url, error] : std::initializer_list<std::pair<std::string, std::string>>{
           {"ws://127.0.0.1:" + std::to_string(port + 1) + "/", "url not allowed on the configured scope: ws://127.0.0.1:" + std::to_string(port + 1) + "/"},
           {"ws://localhost:" + p + "/", "url not allowed on the configured scope: ws://localhost:" + p + "/"},
           {"http://127.0.0.1:" + p + "/", "url not allowed on the configured scope: http://127.0.0.1:" + p + "/"},
           {"ws://user:pw@127.0.0.1:" + p + "/", "URL with user information refused: ws://user:pw@127.0.0.1:" + p + "/"},
           {"wss://orvanta.com.evil.example/", "url not allowed on the configured scope: wss://orvanta.com.evil.example/"},
       }) {
    auto r = connect(url);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error(), error) << url;
  }
  EXPECT_TRUE(opener->opened.empty()) << "nothing opened for a refused URL";

  auto id = connect("ws://127.0.0.1:" + p);
  ASSERT_TRUE(id) << id.error();
  // 256 and -1 lie just outside the byte range, 99 is too small for a close code, and the last
  // message is a bare string where an object is needed.
  for (const auto& [message, error] : std::initializer_list<std::pair<nlohmann::json, std::string>>{
           {nlohmann::json{{"type", "Text"}, {"data", 5}}, "invalid WebSocket message data"},
           {nlohmann::json{{"type", "Binary"}, {"data", {256}}}, "invalid WebSocket message data"},
           {nlohmann::json{{"type", "Binary"}, {"data", {-1}}}, "invalid WebSocket message data"},
           {nlohmann::json{{"type", "Close"}, {"data", {{"code", 99}}}}, "invalid WebSocket close code: 99"},
           {nlohmann::json{{"type", "Smoke"}}, "unknown WebSocket message type: Smoke"},
           {nlohmann::json("Text"), "invalid WebSocket message"},
       }) {
    auto r = send(*id, message);
    ASSERT_FALSE(r) << message.dump();
    EXPECT_EQ(r.error(), error);
  }
  EXPECT_EQ(send(id->get<std::uint64_t>() + 100, {{"type", "Text"}, {"data", "x"}}).error(), "WebSocket connection not found");
}

}  // namespace
}  // namespace orv::host
