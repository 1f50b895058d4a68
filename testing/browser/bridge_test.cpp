// The bridge over raw loopback sockets, in front of a real Chromium: every check and reading
// limit with its exact status line and body, then the routes acting on the page, and the routes
// after the browser was closed.
#include "support.hpp"

#include "../common/descriptor_limit.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace orv::browser::testing {
namespace {

// Gives each test its own launched browser and bridge, with home, configuration, pages and data
// all under one temporary directory. Tests talk to the bridge through post() or raw requests and
// to the browser through `control`.
class Bridge : public ::testing::Test {
 protected:
  // Virtual so that a derived fixture can change the limits. SetUp calls it, not the constructor,
  // because a constructor would not reach the override.
  virtual BrowserSettings settings() { return test_settings(); }
  void SetUp() override {
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    // The input starts as "a" and the button sets the title to "hit", so tests can read back from
    // the page whether typing and clicking really happened.
    write_text(dir / "pages" / "form.html",
               "<!doctype html><input id=\"q\" value=\"a\"><button id=\"b\" onclick=\"document.title='hit'\">b</button>");
    server = std::make_unique<PageServer>(dir / "pages");
    places.app_data_dir = dir / "appdata";
    places.data_root = dir / "data";
    std::filesystem::create_directories(*places.data_root);
    control = std::make_unique<BrowserControl>(settings());
    auto info = control->launch(state, places, events.sink());
    // A failed assertion leaves SetUp at once, so the port below is read only after a successful
    // launch.
    ASSERT_TRUE(info) << info.error();
    ASSERT_TRUE(control->bridge_port());
    port = *control->bridge_port();
    // Read after the launch, which writes the token file when there is none.
    token = read_text(*places.data_root / ".mcp-http-token");
  }
  // Also runs after a test that has closed the browser itself, so close has to accept a second
  // call.
  void TearDown() override { control->close(state); }

  std::string post(std::string_view path, std::string_view body) {
    // Host, type and token are all acceptable here, so the answer depends on path and body alone.
    // The Host header says 9300 whatever port the connection uses. The token is read from the
    // member on each call, so a test that gets a new one must store it there.
    const std::string request = "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:9300\r\nContent-Type: application/json\r\n"
                                "Authorization: Bearer " + token + "\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\nConnection: close\r\n\r\n" + std::string(body);
    return raw_request(port, request);
  }
  // The bridge's failure reports (the page logs its own lines too, such as a missing favicon).
  std::vector<std::string> tool_failures() const {
    std::vector<std::string> out;
    for (const auto& p : events.payloads("browser-log"))
      if (p.find("工具调用失败：") != std::string::npos) out.push_back(p);
    return out;
  }
  // Expects a complete response with its blank line; the 4 skips that line's "\r\n\r\n".
  static std::string body_of(const std::string& response) { return response.substr(response.find("\r\n\r\n") + 4); }

  // Members are destroyed in reverse order, so the directory outlives the server and the browser
  // control that use it, and `state` and `events` outlive the control as well.
  TempDir dir;
  std::unique_ptr<PageServer> server;
  LaunchPlaces places;
  BrowserState state;
  RecordingEvents events;
  std::unique_ptr<BrowserControl> control;
  std::uint16_t port = 0;
  std::string token;
};

// Spells out the whole answer, header order and Connection line included, so that cases compare
// every byte and not just the status.
std::string response(std::string_view status, std::string_view body) {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

TEST_F(Bridge, EachRequestGetsItsExactAnswer) {
  // The window's first page loads after the launch: an evaluation during that load fails with the
  // navigation ("Inspected target navigated or closed"), so the cases start on a loaded page.
  ASSERT_TRUE(control->navigate(state, server->url("form.html")));
  const std::string auth = "Authorization: Bearer " + token + "\r\n";
  const std::string json = "Content-Type: application/json\r\n";
  const std::string host = "Host: 127.0.0.1:9300\r\n";
  const std::string ok_status = response("200 OK", R"({"data":{"ok":true},"ok":true})");
  // Two MiB without a blank line: the head never ends, so the limit on the head has to stop the
  // reading.
  const std::string big(2 * 1024 * 1024, 'a');
  struct Case {
    std::string name;
    std::string request;
    std::string want;
    // Passed on to raw_request. Only "one byte more" turns it off; that case sends no body, so its
    // refusal must come from the announced length alone.
    bool shut = true;
  };
  std::string exact_head = "GET /status HTTP/1.1\r\n" + host + auth + json + "Content-Length: ";
  // A Content-Length that makes head plus body exactly 2 MiB is served; one byte more is not.
  auto sized = [&](std::size_t total, bool fits) {
    std::string head = exact_head;
    std::size_t length = 0;
    // The length's own digits count towards the total, so the value is worked out until it
    // settles. With a head of 180 bytes and a total of 2097152, the first pass counts one digit
    // and gives 2096967, the second counts seven and gives 2096961, and the third confirms it. The
    // 4 is the blank line after the header.
    for (int i = 0; i < 3; ++i) length = total - (head.size() + std::to_string(length).size() + 4);
    std::string request = head + std::to_string(length) + "\r\n\r\n";
    request += std::string(fits ? length : 0, 'x');
    return request;
  };
  // Each group varies one thing in an otherwise good request. "changed token" swaps only the last
  // of 64 characters, so the length still matches. "overflowing length" is 2^64 - 1, where adding
  // the head size would wrap around; it has neither Host nor token, so the size limit must act
  // before those checks. In "length abc then a number" the unusable first header is passed over
  // and 12, the exact size of the body, counts. "length -1" is served as a request without a body.
  const std::vector<Case> cases = {
      {"get status", "GET /status HTTP/1.1\r\n" + host + auth + json + "\r\n", ok_status},
      {"any method", "DELETE /status HTTP/1.1\r\n" + host + auth + json + "\r\n", ok_status},
      {"no content type", "GET /status HTTP/1.1\r\n" + host + auth + "\r\n", response("415 Unsupported Media Type", "unsupported media type")},
      {"charset", "GET /status HTTP/1.1\r\n" + host + auth + "Content-Type: application/json; charset=utf-8\r\n\r\n", ok_status},
      {"text/plain", "GET /status HTTP/1.1\r\n" + host + auth + "Content-Type: text/plain\r\n\r\n", response("415 Unsupported Media Type", "unsupported media type")},
      {"Application/JSON", "GET /status HTTP/1.1\r\n" + host + auth + "Content-Type: Application/JSON\r\n\r\n", response("415 Unsupported Media Type", "unsupported media type")},
      {"query", "GET /status?x=1 HTTP/1.1\r\n" + host + auth + json + "\r\n", response("404 Not Found", "not found")},
      {"case", "GET /Status HTTP/1.1\r\n" + host + auth + json + "\r\n", response("404 Not Found", "not found")},
      {"slash", "GET /status/ HTTP/1.1\r\n" + host + auth + json + "\r\n", response("404 Not Found", "not found")},
      {"localhost", "GET /status HTTP/1.1\r\nHost: localhost:9300\r\n" + auth + json + "\r\n", ok_status},
      {"localhost.example", "GET /status HTTP/1.1\r\nHost: localhost.example\r\n" + auth + json + "\r\n", response("403 Forbidden", "forbidden: bad host")},
      {"127.0.0.1.nip.io", "GET /status HTTP/1.1\r\nHost: 127.0.0.1.nip.io:9300\r\n" + auth + json + "\r\n", response("403 Forbidden", "forbidden: bad host")},
      {"bare localhost", "GET /status HTTP/1.1\r\nHost: localhost\r\n" + auth + json + "\r\n", ok_status},
      {"LOCALHOST", "GET /status HTTP/1.1\r\nHost: LOCALHOST\r\n" + auth + json + "\r\n", response("403 Forbidden", "forbidden: bad host")},
      {"ipv6", "GET /status HTTP/1.1\r\nHost: [::1]:9300\r\n" + auth + json + "\r\n", response("403 Forbidden", "forbidden: bad host")},
      {"no host", "GET /status HTTP/1.1\r\n" + auth + json + "\r\n", response("403 Forbidden", "forbidden: bad host")},
      {"lower bearer", "GET /status HTTP/1.1\r\n" + host + "Authorization: bearer " + token + "\r\n" + json + "\r\n", response("401 Unauthorized", "unauthorized")},
      {"two spaces", "GET /status HTTP/1.1\r\n" + host + "Authorization: Bearer  " + token + "\r\n" + json + "\r\n", response("401 Unauthorized", "unauthorized")},
      {"changed token", "GET /status HTTP/1.1\r\n" + host + "Authorization: Bearer " + token.substr(0, 63) + (token.back() == 'a' ? "b" : "a") + "\r\n" + json + "\r\n", response("401 Unauthorized", "unauthorized")},
      {"padded header", "GET /status HTTP/1.1\r\n" + host + "Authorization:   Bearer " + token + "  \r\n" + json + "\r\n", ok_status},
      // checks in order: host before token before type before route
      {"bad host and token", "GET /status HTTP/1.1\r\nHost: example.com\r\nAuthorization: x\r\n" + json + "\r\n", response("403 Forbidden", "forbidden: bad host")},
      {"bad token and type", "GET /status HTTP/1.1\r\n" + host + "Authorization: x\r\n\r\n", response("401 Unauthorized", "unauthorized")},
      {"bad token, no route", "GET /nothing HTTP/1.1\r\n" + host + "Authorization: x\r\n" + json + "\r\n", response("401 Unauthorized", "unauthorized")},
      {"short request line", "GET\r\n" + host + auth + json + "\r\n", response("400 Bad Request", "bad request")},
      {"half-closed head", "GET /status HTTP/1.1\r\n" + host, response("400 Bad Request", "bad request: 连接关闭（请求头不完整）")},
      {"huge head", big, response("400 Bad Request", "bad request: 请求头过大")},
      {"exactly 2 MiB", sized(2 * 1024 * 1024, true), ok_status},
      {"one byte more", sized(2 * 1024 * 1024 + 1, false), response("400 Bad Request", "bad request: 请求体过大"), false},
      {"overflowing length", "GET /status HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\n", response("400 Bad Request", "bad request: 请求体过大")},
      {"length abc then a number", "POST /eval HTTP/1.1\r\n" + host + auth + json + "Content-Length: abc\r\nContent-Length: 12\r\n\r\n{\"js\":\"1+1\"}", response("200 OK", R"({"data":2,"ok":true})")},
      {"length -1", "POST /status HTTP/1.1\r\n" + host + auth + json + "Content-Length: -1\r\n\r\n", ok_status},
      {"half-closed body", "POST /eval HTTP/1.1\r\n" + host + auth + json + "Content-Length: 50\r\n\r\n{\"js\":", response("400 Bad Request", "bad request: 连接关闭（请求体不完整）")},
      {"missing member", "POST /eval HTTP/1.1\r\n" + host + auth + json + "Content-Length: 2\r\n\r\n{}", response("200 OK", R"({"error":"缺少 js","ok":false})")},
  };
  for (const auto& c : cases) EXPECT_EQ(raw_request(port, c.request, c.shut), c.want) << c.name;
  // The missing member was reported to the page too.
  EXPECT_EQ(tool_failures().size(), 1u);
}

// Runs in three stages that build on each other: routes on a loaded page, the same routes after
// the browser was closed, and a second launch behind the same listener.
TEST_F(Bridge, RoutesActOnThePageAndFailuresAreReported) {
  ASSERT_TRUE(control->navigate(state, server->url("form.html")));
  // The delimiter x is needed because the script contains )" itself, which would end a plain raw
  // string. The double negation turns the element into a boolean.
  const std::string loaded = R"x({"js":"!!document.querySelector('#b')"})x";
  // Evaluations can fail while the page is still loading, so this asks again until the button
  // exists.
  const bool ready = wait_until([&] { return body_of(post("/eval", loaded)) == R"({"data":true,"ok":true})"; });
  ASSERT_TRUE(ready);
  EXPECT_EQ(body_of(post("/eval", R"({"js":"1+1"})")), R"({"data":2,"ok":true})");
  // JSON has no undefined, so the member is present as null.
  EXPECT_EQ(body_of(post("/eval", R"({"js":"undefined"})")), R"({"data":null,"ok":true})");
  // Removes failures reported while polling, so the count below covers the thrown error alone.
  events.clear();
  const std::string throwing = R"x({"js":"throw new Error('x')"})x";
  const auto thrown = nlohmann::json::parse(body_of(post("/eval", throwing)));
  EXPECT_EQ(thrown["ok"], false);
  // Only the start is compared, since the browser may add more after the message.
  EXPECT_TRUE(thrown["error"].get<std::string>().starts_with("Error: x"));
  ASSERT_EQ(tool_failures().size(), 1u);
  const auto logged = nlohmann::json::parse(tool_failures()[0]);
  EXPECT_EQ(logged["level"], "error");
  // The page's log gets the same error text as the caller, behind a fixed prefix.
  EXPECT_EQ(logged["text"], "工具调用失败：" + thrown["error"].get<std::string>());

  EXPECT_EQ(body_of(post("/click", R"({"selector":"#none"})")), R"({"error":"找不到元素或无坐标：#none","ok":false})");
  const auto clicked = nlohmann::json::parse(body_of(post("/click", R"({"selector":"#b"})")));
  EXPECT_EQ(clicked["data"]["clicked"], true);
  // The title proves that the button's handler ran, not merely that the route answered.
  EXPECT_EQ(body_of(post("/eval", R"({"js":"document.title"})")), R"({"data":"hit","ok":true})");
  EXPECT_EQ(body_of(post("/type", R"({"selector":"#q","text":"bc"})")), R"({"data":{"typed":true},"ok":true})");
  // Typing adds to what is there: "a" followed by "bc" makes "abc".
  EXPECT_EQ(body_of(post("/eval", R"({"js":"document.querySelector('#q').value"})")), R"({"data":"abc","ok":true})");
  const auto shot = nlohmann::json::parse(body_of(post("/screenshot", "")));
  EXPECT_TRUE(shot["data"]["data"].get<std::string>().starts_with("iVBORw0KGgo"));
  // The query makes this address differ from the first one, so the checks below can tell which
  // navigation they see.
  const auto url = server->url("form.html?again");
  EXPECT_EQ(body_of(post("/navigate", R"({"url":")" + url + R"("})")), R"({"data":{"navigated":")" + url + R"("},"ok":true})");
  EXPECT_EQ(state.current_url.get(), server->url("form.html"));  // the bridge does not record it
  // Local files and other schemes are refused before the browser is asked; the page stays.
  ASSERT_TRUE(wait_until([&] { return body_of(post("/eval", R"({"js":"location.href"})")) == R"({"data":")" + url + R"(","ok":true})"; }));
  events.clear();
  const std::string refused = "浏览器工具只能打开 HTTP、HTTPS 网址或 about:blank，本地文件和其他协议的地址不能打开";
  // The leading space and the capitals would slip past a plain comparison with "file:", so the
  // address has to be normalised before its scheme is judged.
  EXPECT_EQ(body_of(post("/navigate", R"({"url":" FILE:///etc/passwd"})")), R"({"error":")" + refused + R"(","ok":false})");
  EXPECT_EQ(tool_failures().size(), 1u);
  EXPECT_EQ(body_of(post("/eval", R"({"js":"location.href"})")), R"({"data":")" + url + R"(","ok":true})");
  EXPECT_EQ(body_of(post("/navigate", R"({"url":"about:blank"})")), R"({"data":{"navigated":"about:blank"},"ok":true})");

  // Only the browser goes away; the bridge keeps listening, so the requests below still get an
  // answer.
  control->close(state);
  events.clear();
  for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"/eval", R"({"js":"1"})"}, {"/type", R"({"selector":"a","text":"b"})"}, {"/click", R"({"selector":"a"})"},
           {"/navigate", R"({"url":"http://x/"})"}, {"/screenshot", "{}"}}) {
    EXPECT_EQ(body_of(post(path, body)), R"({"error":"浏览器未启动或 CDP 连接已断开","ok":false})") << path;
  }
  // One report for each of the five routes. /status needs no browser and goes on answering ok.
  EXPECT_EQ(tool_failures().size(), 5u);
  EXPECT_EQ(body_of(post("/status", "")), R"({"data":{"ok":true},"ok":true})");

  // A new launch after the token file was deleted hands the listener the new token.
  std::filesystem::remove(*places.data_root / ".mcp-http-token");
  ASSERT_TRUE(control->launch(state, places, events.sink()));
  // The listener lives through close and relaunch, so the port stays while the token changes.
  EXPECT_EQ(control->bridge_port(), port);
  const auto old_token = token;
  token = read_text(*places.data_root / ".mcp-http-token");
  EXPECT_NE(token, old_token);
  EXPECT_EQ(body_of(post("/eval", R"({"js":"1"})")), R"({"data":1,"ok":true})");
}

// Peers in another process (so only the bridge's side counts against this process's descriptor
// limit) that connect `count` times, say "ready" and then send nothing until they are ended.
class IdlePeers {
 public:
  // A child process inherits the descriptor limit, which the test has lowered by then, so the
  // script first raises its soft limit to the hard one. It prints "ready" only once every
  // connection stands, and the list keeps the sockets open while it sleeps.
  IdlePeers(std::uint16_t port, int count) {
    std::string line;
    child_ = run_python(
        "import resource,socket,sys,time\n"
        "soft,hard=resource.getrlimit(resource.RLIMIT_NOFILE)\n"
        "resource.setrlimit(resource.RLIMIT_NOFILE,(hard,hard))\n"
        "held=[socket.create_connection(('127.0.0.1',int(sys.argv[1]))) for _ in range(int(sys.argv[2]))]\n"
        "print('ready',flush=True)\n"
        "time.sleep(3600)\n",
        {std::to_string(port), std::to_string(count)}, line);
    // Anything else, such as an empty line after a failed connection, leaves this false, and the
    // test stops there.
    ready_ = line == "ready";
  }
  bool ready() const { return ready_; }

 private:
  process::Child child_;
  bool ready_ = false;
};

class CrowdedBridge : public Bridge {
 protected:
  // Serves as the bridge's setting and as the test's upper bound, so the two cannot drift apart.
  static constexpr auto request_time = std::chrono::seconds(20);
  BrowserSettings settings() override {
    BrowserSettings s = test_settings();
    s.bridge_request_time = request_time;
    return s;
  }
};

TEST_F(CrowdedBridge, IdleConnectionsAtALowDescriptorLimitNeitherStarveTheTokenNorStopTheClose) {
  // Room for the bridge's 64 connections and the browser's own work, far less than the peers.
  const int peers_count = 500;
  // 64 for connections and 48 for the rest, 112 in all. Set after the launch in SetUp and before
  // the peers connect; the assertion makes sure that the resulting limit is below their 500.
  orv::testing::DescriptorLimit limit(64 + 48);
  ASSERT_LT(limit.limit(), peers_count);
  IdlePeers peers(port, peers_count);
  ASSERT_TRUE(peers.ready());

  // Answered by making room, not by waiting for idle peers to run out of time.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(body_of(post("/eval", R"({"js":"1+1"})")), R"({"data":2,"ok":true})");
  // Had the bridge waited for idle peers to time out, the answer would have taken about the full
  // 20 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, request_time);

  // Closing still ends the browser, with every descriptor of this process taken.
  const auto profile = dir / "appdata" / "chrome-cdp";
  // Without a process to find now, the final wait for none would pass and prove nothing.
  ASSERT_FALSE(processes_on_profile(profile).empty());
  // Takes the descriptors that are left, so close has to do its work without opening a new one.
  ASSERT_TRUE(limit.exhaust());
  control->close(state);
  // Given back before the checks, which may need descriptors of their own.
  limit.release();
  EXPECT_FALSE(control->status(state)["running"].get<bool>());
  // The processes may take a moment to disappear after close, so this polls for up to 30 seconds.
  EXPECT_TRUE(wait_until([&] { return processes_on_profile(profile).empty(); }, std::chrono::seconds(30)));
}

}  // namespace
}  // namespace orv::browser::testing
