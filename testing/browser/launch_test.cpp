// The launch without a real browser: the executable search on fake trees, the failure paths with
// a stand-in browser, the bridge token file, and the bridge's connection cap and request time limit
// (behind a stand-in browser, on the /status route).
#include "support.hpp"

#include "browser/bridge_token.hpp"
#include "browser/discovery.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

namespace orv::browser::testing {
namespace {

DiscoveryEnv fake_env(const std::filesystem::path& root, std::map<std::string, std::string> vars) {
  return DiscoveryEnv{[vars](std::string_view name) -> std::optional<std::string> {
                        const auto it = vars.find(std::string(name));
                        if (it == vars.end()) return std::nullopt;
                        return it->second;
                      },
                      root};
}

TEST(FindBrowser, TakesTheFirstCandidateThatExists) {
  struct Case {
    std::vector<std::string> present;  // paths under the fake root
    std::string path_var;
    std::optional<std::string> want;  // path under the root
    BrowserKind kind = BrowserKind::chrome;
  };
  const std::vector<Case> cases = {
      {{}, "/usr/bin", std::nullopt},
      {{"opt/google/chrome/chrome", "usr/bin/chromium"}, "/usr/bin", "opt/google/chrome/chrome"},
      {{"usr/bin/chromium", "usr/bin/google-chrome"}, "/usr/bin", "usr/bin/google-chrome"},
      {{"usr/bin/chromium-browser", "opt/microsoft/msedge/msedge"}, "/usr/bin", "usr/bin/chromium-browser"},
      {{"opt/microsoft/msedge/msedge", "usr/bin/microsoft-edge"}, "/usr/bin", "opt/microsoft/msedge/msedge", BrowserKind::edge},
      {{"usr/bin/microsoft-edge"}, "/usr/bin", "usr/bin/microsoft-edge", BrowserKind::edge},
      // PATH order counts; relative PATH entries are never searched
      {{"a/chromium", "b/chromium"}, "rel:/b:/a", "b/chromium"},
      {{"a/chromium"}, "", std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir root;
    for (const auto& p : c.present) write_text(root / p, "#!/bin/sh\n");
    const auto found = find_browser(fake_env(root.path(), {{"PATH", c.path_var}}));
    if (!c.want) {
      EXPECT_FALSE(found) << found->path;
      continue;
    }
    ASSERT_TRUE(found) << *c.want;
    EXPECT_EQ(found->path, root / *c.want);
    EXPECT_EQ(found->kind, c.kind) << *c.want;
  }
  // A folder named like a candidate passes; ORV_BROWSER is taken without a search.
  TempDir root;
  std::filesystem::create_directories(root / "opt/google/chrome/chrome");
  EXPECT_EQ(find_browser(fake_env(root.path(), {}))->path, root / "opt/google/chrome/chrome");
  const auto chosen = find_browser(fake_env(root.path(), {{"ORV_BROWSER", "/nowhere/microsoft-edge"}}));
  EXPECT_EQ(chosen->path, "/nowhere/microsoft-edge");
  EXPECT_EQ(chosen->kind, BrowserKind::edge);
}

class FakeLaunch : public ::testing::Test {
 protected:
  Result<nlohmann::ordered_json> launch(const std::string& mode) {
    ::setenv("FAKE_MODE", mode.c_str(), 1);
    ::setenv("FAKE_ARGS_FILE", (dir / "args").c_str(), 1);
    BrowserSettings s;
    s.bridge_port = 0;
    s.discovery = DiscoveryEnv{[](std::string_view name) -> std::optional<std::string> {
                                 if (name == "ORV_BROWSER") return std::string(ORV_SOURCE_DIR "/testing/browser/fake_browser.py");
                                 return std::nullopt;
                               },
                               "/"};
    // A fake that never listens is given up after 3 s; one that does gets time to start.
    s.port_wait.total = std::chrono::milliseconds(mode == "silent" ? 3'000 : 20'000);
    s.port_wait.pause = std::chrono::milliseconds(100);
    s.page_target_window = std::chrono::milliseconds(800);
    s.extra_browser_args = {"--extra-one"};
    if (tweak) tweak(s);
    if (mode == "silent") {
      // The port wait starts only once the fake has written what the test reads (a loaded
      // machine may take seconds to start python).
      const auto ready = dir / "args.ready";
      s.after_browser_start = [ready](std::uint32_t) {
        wait_until([&] { return std::filesystem::exists(ready); }, std::chrono::seconds(60));
      };
    }
    control = std::make_unique<BrowserControl>(s);
    return control->launch(state, places, events.sink());
  }
  void SetUp() override {
    places.app_data_dir = dir / "appdata";
    places.data_root = dir / "data";
  }
  TempDir dir;
  LaunchPlaces places;
  BrowserState state;
  RecordingEvents events;
  std::unique_ptr<BrowserControl> control;
  std::function<void(BrowserSettings&)> tweak;
};

// A connection to the bridge that has sent `bytes` and nothing more.
process::UniqueFd connect_and_send(std::uint16_t port, std::string_view bytes) {
  process::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  if (!process::write_all(fd.get(), bytes)) return {};
  return fd;
}

// Whether the server has closed the connection without answering: waits up to `limit` for the
// end of the stream, and no byte may come before it.
bool closed_unanswered(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char c = 0;
  return ::read(fd, &c, 1) <= 0;
}

std::string status_request(std::string_view token) {
  return "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + std::string(token) +
         "\r\nContent-Type: application/json\r\n\r\n";
}

TEST_F(FakeLaunch, APortThatNeverOpensTimesOutEndsTheTreeAndChangesNothing) {
  RecordingLog log;
  const auto r = launch("silent");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "浏览器启动超时（CDP 端口 20 秒内未就绪）。可能是杀毒软件拦截，请重试或在设置里放行。");
  ASSERT_TRUE(std::filesystem::exists(dir / "args.ready")) << "the fake browser never got ready";
  EXPECT_TRUE(processes_on_profile(dir / "appdata" / "chrome-cdp").empty());
  // The fake browser's own child is gone too.
  EXPECT_FALSE(process_alive(std::stoi(read_text(dir / "args.child"))));
  EXPECT_FALSE(state.pid.get());
  EXPECT_FALSE(state.port.get());
  EXPECT_FALSE(state.child.with([](auto& c) { return c.has_value(); }));
  const auto args = read_text(dir / "args");
  EXPECT_EQ(args.substr(args.find('\n') + 1),
            "--user-data-dir=" + (dir / "appdata" / "chrome-cdp").string() +
                "\n--no-first-run\n--no-default-browser-check\n--disable-features=DialMediaRouteProvider\n"
                "--restore-last-session=false\n--new-window\n--extra-one");
}

TEST_F(FakeLaunch, AVersionAnswerThatIsNotJsonFailsAndRecordsNothing) {
  const auto r = launch("bad-version");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "浏览器已启动但无法连接 CDP（/json/version 无响应）。请确认 Chrome/Edge 版本 ≥ 100。");
  EXPECT_FALSE(state.pid.get());
  // The browser is left running for the next launch's stale step; end it here.
  for (int pid : processes_on_profile(dir / "appdata" / "chrome-cdp")) process::kill_process_tree(static_cast<std::uint32_t>(pid));
}

TEST_F(FakeLaunch, WithoutAPageTargetTheLaunchStillSucceeds) {
  RecordingLog log;
  const auto r = launch("no-page");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["version"], "");
  const auto port = (*r)["port"].get<int>();
  EXPECT_EQ((*r)["debug_url"], "ws://127.0.0.1:" + std::to_string(port) + "/devtools/browser/fake");
  EXPECT_EQ(state.port.get(), port);
  // The session tries the browser-level address (the fake speaks no WebSocket) and says so.
  EXPECT_TRUE(wait_until([&] { return log.contains("[browser-cdp] 连接 CDP ws 失败："); }));
  auto call = control->evaluate("1");
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error(), "CDP 任务已退出（浏览器可能已关闭）");
  control->close(state);
  EXPECT_TRUE(processes_on_profile(dir / "appdata" / "chrome-cdp").empty());
}

TEST_F(FakeLaunch, TheBridgePortHeldElsewhereIsLoggedAndTheLaunchSucceeds) {
  // Hold a port, then give it to the bridge.
  RecordingLog log;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const auto held = ntohs(addr.sin_port);

  ::setenv("FAKE_MODE", "no-page", 1);
  ::setenv("FAKE_ARGS_FILE", (dir / "args").c_str(), 1);
  BrowserSettings s;
  s.bridge_port = held;
  s.discovery.env = [](std::string_view name) -> std::optional<std::string> {
    if (name == "ORV_BROWSER") return std::string(ORV_SOURCE_DIR "/testing/browser/fake_browser.py");
    return std::nullopt;
  };
  s.page_target_window = std::chrono::milliseconds(300);
  control = std::make_unique<BrowserControl>(s);
  const auto r = control->launch(state, places, events.sink());
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(log.contains("[browser-cdp] MCP HTTP 桥监听 " + std::to_string(held) + " 失败："));
  EXPECT_FALSE(control->bridge_port());
  control->close(state);
  ::close(fd);
}

TEST_F(FakeLaunch, AtTheConnectionCapTheOldestUnfinishedRequestMakesRoom) {
  tweak = [](BrowserSettings& s) {
    s.bridge_max_connections = 2;
    s.bridge_request_time = std::chrono::seconds(120);  // only room-making closes anything here
  };
  std::filesystem::create_directories(*places.data_root);
  ASSERT_TRUE(launch("no-page"));
  const auto port = *control->bridge_port();
  const auto token = read_text(dir / "data" / ".mcp-http-token");
  const std::string ok = R"({"data":{"ok":true},"ok":true})";
  const std::string request = status_request(token);
  const auto first = connect_and_send(port, request.substr(0, 10));
  const auto second = connect_and_send(port, request.substr(0, 10));
  ASSERT_TRUE(first && second);

  // A third connection is admitted by closing the first, and answered.
  const auto answer = raw_request(port, request);
  EXPECT_TRUE(answer.ends_with(ok)) << answer;
  EXPECT_TRUE(closed_unanswered(first.get(), std::chrono::seconds(10)));
  // The second was left alone (its close would have arrived before the answer) and is served.
  pollfd p{second.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  ASSERT_TRUE(process::write_all(second.get(), request.substr(10)));
  std::string rest;
  char buf[4096];
  for (ssize_t n; (n = ::read(second.get(), buf, sizeof buf)) > 0;) rest.append(buf, static_cast<std::size_t>(n));
  EXPECT_TRUE(rest.ends_with(ok)) << rest;
  control->close(state);
}

TEST_F(FakeLaunch, ARequestThatDoesNotArriveInTimeLosesItsConnection) {
  tweak = [](BrowserSettings& s) { s.bridge_request_time = std::chrono::milliseconds(500); };
  std::filesystem::create_directories(*places.data_root);
  ASSERT_TRUE(launch("no-page"));
  const auto port = *control->bridge_port();
  const auto token = read_text(dir / "data" / ".mcp-http-token");
  const auto silent = connect_and_send(port, "");
  const auto head_only = connect_and_send(port, "POST /eval HTTP/1.1\r\nContent-Length: 20\r\n\r\n{");
  ASSERT_TRUE(silent && head_only);
  EXPECT_TRUE(closed_unanswered(silent.get(), std::chrono::seconds(30)));
  EXPECT_TRUE(closed_unanswered(head_only.get(), std::chrono::seconds(30)));
  // A request sent at once is still answered.
  EXPECT_TRUE(raw_request(port, status_request(token)).ends_with(R"({"data":{"ok":true},"ok":true})"));
  control->close(state);
}

TEST(BridgeToken, IsWrittenPrivatelyReusedWhenLongEnoughAndReplacedWhenShort) {
  TempDir dir;
  const auto file = dir / ".mcp-http-token";
  const auto first = settle_bridge_token(dir.path());
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(read_text(file), first);
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(settle_bridge_token(dir.path()), first);

  write_text(file, "  " + std::string(32, 'x') + "\r\n");  // 32 bytes after trimming: reused as is
  EXPECT_EQ(settle_bridge_token(dir.path()), std::string(32, 'x'));
  EXPECT_EQ(read_text(file), "  " + std::string(32, 'x') + "\r\n");

  write_text(file, std::string(31, 'y'));
  const auto replaced = settle_bridge_token(dir.path());
  EXPECT_EQ(replaced.size(), 64u);
  EXPECT_EQ(read_text(file), replaced);
  EXPECT_NE(generate_bridge_token(), generate_bridge_token());

  RecordingLog log;
  const auto in_memory = settle_bridge_token(std::nullopt);
  EXPECT_EQ(in_memory.size(), 64u);
  EXPECT_TRUE(log.contains("[browser-cdp] 数据根不可用，MCP 桥使用一次性内存 token（MCP exe 将无法连接）"));

  // An unwritable data root: logged, the new token still used.
  const auto missing = dir / "no" / "such";
  const auto kept = settle_bridge_token(missing);
  EXPECT_EQ(kept.size(), 64u);
  EXPECT_TRUE(log.contains("[browser-cdp] 写 MCP token 失败（"));
}

}  // namespace
}  // namespace orv::browser::testing
