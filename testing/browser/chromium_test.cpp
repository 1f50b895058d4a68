// Browser control on a real Chromium (Debian's package, started with ORV_BROWSER_ARGS as the
// test's environment gives them): launch and re-attach, preview frames, page events, page
// operations, a killed or stopped browser, status/close/clear/data_info and stale browsers.
// Every test runs in its own process with its own XDG_CONFIG_HOME, app data dir and profile.
#include "support.hpp"

#include "browser/discovery.hpp"
#include "orv/base64.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <numeric>

namespace orv::browser::testing {
namespace {

// Tests browser control end to end against a Chromium that it launches itself. The fixture writes
// small pages into a temporary folder and serves them; start launches the browser and open loads a
// page and waits until it is ready. The tests then drive the page through BrowserControl and check
// its answers, the recorded events, the fields in BrowserState and the processes on the profile. A
// test calls start before open or a page operation, and TearDown closes the browser that is left.
// Conditions that take time are polled with wait_until, while absent events are checked after a
// fixed pause.
constexpr std::string_view index_page = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>t</title></head><body>
<form onsubmit="return false">
  <input id="name" value="pre">
  <input data-k='quote"d' id="quoted">
  <input data-k='back\slash' id="backslashed">
  <input name="名字" id="chinese">
  <div id="target" style="width:40px;height:20px">t</div>
  <button id="go" onclick="document.title='clicked ' + event.clientX + ',' + event.clientY">go</button>
</form>
<script>console.log("hello", 42, {a: 1});</script>
</body></html>)";

// The child frame causes a navigation that is not the page's own, and the image does not exist, so
// loading it makes the browser log an error.
constexpr std::string_view frames_page = R"(<!doctype html>
<html><body><iframe src="child.html"></iframe><img src="missing.png"></body></html>)";

// Each test gets its own folder, server, state and event list. Nothing is launched in SetUp, so a
// test can adjust the settings or start other browsers first.
class Chromium : public ::testing::Test {
 protected:
  void SetUp() override {
    // Chromium reads the user's folders: this test's own.
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    write_text(dir / "pages" / "index.html", index_page);
    write_text(dir / "pages" / "frames.html", frames_page);
    write_text(dir / "pages" / "child.html", "<!doctype html><p>child</p>");
    write_text(dir / "pages" / "busy.html", "<!doctype html><p>busy</p>");
    server = std::make_unique<PageServer>(dir / "pages");
    places.app_data_dir = dir / "config" / "com.orvanta.desktop";
    places.data_root = dir / "data";
    std::filesystem::create_directories(*places.data_root);
  }
  void TearDown() override {
    // Runs after a failed assertion too, and before the members are destroyed, so the browser ends
    // while its profile folder still exists. A test that never called start has no control to
    // close.
    if (control) control->close(state);
  }

  void start(const std::function<void(BrowserSettings&)>& adjust = {}) {
    auto settings = test_settings();
    // Adjusted before the control is built, because the control receives its settings at
    // construction.
    if (adjust) adjust(settings);
    control = std::make_unique<BrowserControl>(settings);
    auto info = control->launch(state, places, events.sink());
    ASSERT_TRUE(info) << info.error();
    launched = *info;
  }

  void open(std::string_view page) {
    ASSERT_TRUE(control->navigate(state, server->url(page)));
    // Loaded once its body's script ran.
    ASSERT_TRUE(wait_until([&] {
      // Gives false until the document is complete and its address after that. The address is
      // compared as well, because the previous page is also complete and could answer before the
      // navigation commits.
      auto r = control->evaluate("document.readyState === 'complete' && location.href");
      return r && r->is_string() && r->get<std::string>() == server->url(page);
    }));
  }

  std::filesystem::path profile() const { return cdp_profile_dir(*places.app_data_dir); }

  // Declared first and so destroyed last, after the server and the control that use its folders.
  TempDir dir;
  std::unique_ptr<PageServer> server;
  LaunchPlaces places;
  BrowserState state;
  RecordingEvents events;
  std::unique_ptr<BrowserControl> control;
  nlohmann::ordered_json launched;
};

TEST_F(Chromium, LaunchAnswersAndAReattachGivesAnEmptyVersion) {
  start();
  EXPECT_EQ(launched["kind"], "chrome");
  const auto port = launched["port"].get<int>();
  EXPECT_GT(port, 0);
  // Launch reports the browser-level DevTools address, and its port has to agree with the port
  // field.
  EXPECT_TRUE(launched["debug_url"].get<std::string>().starts_with("ws://127.0.0.1:" + std::to_string(port) + "/devtools/browser/"));
  EXPECT_FALSE(launched["version"].get<std::string>().empty());
  EXPECT_EQ(processes_on_profile(profile()).size() >= 1, true);

  // A second launch on the same state must find the running browser and not start another: port
  // and address stay the same, and the empty version tells the two cases apart.
  auto again = control->launch(state, places, events.sink());
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["port"], port);
  EXPECT_EQ((*again)["debug_url"], launched["debug_url"]);
  EXPECT_EQ((*again)["version"], "");
  // Compares the serialized text, so the order of the keys and the explicit null are checked along
  // with the values.
  EXPECT_EQ(control->status(state).dump(), R"({"running":true,"kind":"chrome","port":)" + std::to_string(port) + R"(,"url":null})");

  // The token: 64 hexadecimal digits, readable by the owner only.
  const auto token_file = *places.data_root / ".mcp-http-token";
  EXPECT_EQ(read_text(token_file).size(), 64u);
  EXPECT_EQ(std::filesystem::status(token_file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(Chromium, PreviewFramesArriveAsPngImages) {
  start();
  open("index.html");
  // Waits for three frames, which shows that the capture repeats and does not stop after the
  // first.
  ASSERT_TRUE(wait_until([&] { return events.payloads("browser-frame").size() >= 3; }, std::chrono::seconds(10)));
  for (const auto& payload : events.payloads("browser-frame")) {
    const auto data = nlohmann::json::parse(payload)["data"].get<std::string>();
    ASSERT_TRUE(data.starts_with("data:image/png;base64,"));
    // The prefix checked above is 22 characters long; the base64 text starts right after it.
    const auto png = orv::base64::decode(data.substr(22)).value();
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    // A PNG opens with an 8-byte signature, then a 4-byte chunk length, so the first chunk's type
    // stands at byte 12, and it has to be IHDR.
    EXPECT_EQ(png.substr(12, 4), "IHDR");
  }
}

TEST_F(Chromium, PreviewCapturesFollowTheirPeriod) {
  start([](BrowserSettings& s) { s.preview_period = std::chrono::milliseconds(200); });
  open("index.html");
  const auto begin = std::chrono::steady_clock::now();
  // Cleared so that frames from the page load do not count towards the window.
  events.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(2'000));
  const auto frames = events.payloads("browser-frame").size();
  // Measured instead of assumed, because a loaded machine can oversleep. 2,000 ms give 10 periods,
  // so 5 to 13 frames pass; 2,450 ms give 12 periods and 6 to 15 frames.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
  // One capture per period: never more (allowing for captures in flight), and on a loaded
  // machine at least half of them answered in time.
  const auto periods = static_cast<std::size_t>(elapsed.count() / 200);
  EXPECT_GE(frames, periods / 2);
  EXPECT_LE(frames, periods + 3);
}

TEST_F(Chromium, ConsoleLogAndNavigationEventsCarryExactPayloads) {
  // Records the log during the test; its text is printed if the navigation event does not come.
  RecordingLog trace;
  // The browser's own start page may commit after the session is up on a slow machine, and its
  // commit is a navigation too: start on about:blank, which sends nothing, so that the events
  // below are the test's own.
  start([](BrowserSettings& s) { s.extra_browser_args.push_back("about:blank"); });
  open("index.html");
  ASSERT_TRUE(wait_until([&] { return !events.payloads("browser-log").empty(); }));
  auto log = nlohmann::json::parse(events.payloads("browser-log").front());
  EXPECT_EQ(log["level"], "log");
  // The three console arguments are joined by spaces, and an object appears as its description,
  // not its contents.
  EXPECT_EQ(log["text"], R"(hello 42 Object)");
  EXPECT_TRUE(log["url"].is_null());
  EXPECT_TRUE(log["at"].is_number_unsigned());
  // The commit's event comes from the browser, the console line from the page: either may be first.
  ASSERT_TRUE(wait_until([&] { return !events.payloads("browser-navigated").empty(); })) << trace.dump();
  // The whole list is compared, so a second navigation event would fail the test just as a wrong
  // address would.
  EXPECT_EQ(events.payloads("browser-navigated"), std::vector<std::string>{R"({"url":")" + server->url("index.html") + R"("})"});

  // Drops the first page's events, so that the checks below see those of the framed page.
  events.clear();
  open("frames.html");
  ASSERT_TRUE(wait_until([&] {
    for (const auto& p : events.payloads("browser-log"))
      if (p.find("missing.png") != std::string::npos) return true;
    return false;
  }));
  // The child frame's navigation does not replace the page's address.
  ASSERT_TRUE(wait_until([&] { return !events.payloads("browser-navigated").empty(); }));
  // Gives an event from the child frame time to arrive; without the pause, the check for exactly
  // one event could pass before a wrong second one came.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(events.payloads("browser-navigated"), std::vector<std::string>{R"({"url":")" + server->url("frames.html") + R"("})"});
  // Other log lines may arrive too, so the entry is searched for by address, and the flag keeps
  // the test from passing when the loop finds none.
  bool found = false;
  for (const auto& p : events.payloads("browser-log")) {
    const auto entry = nlohmann::json::parse(p);
    if (entry["url"] == server->url("missing.png")) {
      found = true;
      EXPECT_EQ(entry["level"], "error");
      EXPECT_TRUE(entry["text"].get<std::string>().starts_with("Failed to load resource"));
    }
  }
  EXPECT_TRUE(found);
  // about:blank sends nothing.
  events.clear();
  ASSERT_TRUE(control->navigate(state, "about:blank"));
  // The absence of an event cannot be polled for, so the test waits a fixed time and then looks.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(events.payloads("browser-navigated").empty());
  // The address in the state still follows the navigation, even though the pages are not told.
  EXPECT_EQ(state.current_url.get(), "about:blank");
}

TEST_F(Chromium, ClickAndTypeActOnTheForm) {
  start();
  open("index.html");
  auto typed = control->type("#name", "-typed");
  ASSERT_TRUE(typed) << typed.error();
  EXPECT_EQ(typed->dump(), R"({"typed":true})");
  // The field starts with "pre", so this shows that typing adds at the end and does not replace
  // the text.
  EXPECT_EQ(*control->evaluate("document.querySelector('#name').value"), "pre-typed");

  auto clicked = control->click("#go");
  ASSERT_TRUE(clicked) << clicked.error();
  EXPECT_EQ((*clicked)["clicked"], true);
  const auto title = control->evaluate("document.title")->get<std::string>();
  // The button writes the coordinates it received into the title. The answer holds fractions while
  // the title has whole numbers, so both are cut to integers: 52.5 becomes 52.
  EXPECT_EQ(title, "clicked " + std::to_string(static_cast<int>((*clicked)["x"].get<double>())) + "," +
                       std::to_string(static_cast<int>((*clicked)["y"].get<double>())));

  auto missing = control->click("#nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "找不到元素或无坐标：#nothing");
  auto invalid = control->click("[[[");
  // This selector is a syntax error, for which querySelector throws in the page. The caller gets
  // the same message as for an element that does not exist.
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), "找不到元素或无坐标：[[[");
}

TEST_F(Chromium, HostileSelectorsFindTheirElements) {
  start();
  open("index.html");
  // Quotes, backslashes, line breaks and non-ASCII text must survive being placed in a script. The
  // line break is plain whitespace to CSS, so "form\n#target" means a #target inside the form.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(input[data-k="quote\"d"])", "quoted"},
      {R"(input[data-k="back\\slash"])", "backslashed"},
      {"form\n#target", "target"},
      {R"(input[name="名字"])", "chinese"},
  };
  for (const auto& [selector, id] : cases) {
    auto at = control->click(selector);
    ASSERT_TRUE(at) << selector << ": " << at.error();
    // Asks the page which element lies at the returned point, which proves that the coordinates
    // belong to the wanted element and not just that something was found.
    auto hit = control->evaluate("document.elementFromPoint(" + std::to_string((*at)["x"].get<double>()) + "," +
                                 std::to_string((*at)["y"].get<double>()) + ").id");
    EXPECT_EQ(*hit, id) << selector;
  }
}

TEST_F(Chromium, EvalAnswersValuesPromisesUndefinedAndThrows) {
  start();
  open("index.html");
  EXPECT_EQ(*control->evaluate("1+1"), 2);
  // The promise settles after 50 ms, so the call has to wait for it and return the resolved value,
  // not the promise.
  EXPECT_EQ(*control->evaluate("new Promise(r => setTimeout(() => r({a: [1, 'x']}), 50))"), nlohmann::json::parse(R"({"a":[1,"x"]})"));
  // JSON has no undefined, so the answer is a null value and not an error.
  EXPECT_TRUE(control->evaluate("undefined")->is_null());
  auto thrown = control->evaluate("(() => { throw new Error('boom'); })()");
  ASSERT_FALSE(thrown);
  // Only the start is compared, because the description of a JavaScript error goes on with its
  // stack.
  EXPECT_TRUE(thrown.error().starts_with("Error: boom")) << thrown.error();
  auto rejected = control->evaluate("Promise.reject(new TypeError('no'))");
  ASSERT_FALSE(rejected);
  EXPECT_TRUE(rejected.error().starts_with("TypeError: no")) << rejected.error();
  auto shot = control->screenshot();
  ASSERT_TRUE(shot);
  // These characters are the base64 form of the PNG signature; the screenshot comes without a data
  // URL prefix.
  EXPECT_TRUE(shot->starts_with("iVBORw0KGgo"));
  auto bad = control->cdp_call("No.suchMethod", nlohmann::json::object());
  ASSERT_FALSE(bad);
  // For a raw protocol call the error text is itself JSON. -32601 is the JSON-RPC code for an
  // unknown method.
  EXPECT_EQ(nlohmann::json::parse(bad.error())["code"], -32601);
}

TEST_F(Chromium, TenThousandCallsInOneSessionAllAnswer) {
  start();
  open("index.html");
  std::atomic<int> good{0};
  std::vector<std::thread> callers;
  // Eight threads with 1,300 calls each make 10,400 calls on one session, many of them in flight
  // at the same time.
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 1'300; ++i) {
        auto r = control->evaluate(std::to_string(t) + "*100000+" + std::to_string(i));
        // Each call expects a number of its own, so a reply handed to the wrong caller does not
        // count. Thread 3 at i = 7 expects 300007, and i stays far below 100,000, so threads
        // cannot share a value.
        if (r && *r == t * 100'000 + i) ++good;
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(good.load(), 8 * 1'300);
}

// Covers the two different errors: a call that was waiting when the browser died learns that no
// reply came, and a later call learns that the session has ended.
TEST_F(Chromium, AKilledBrowserFailsTheCallThenTheSessionIsGone) {
  start();
  open("busy.html");
  const int pid = static_cast<int>(*state.pid.get());
  // The kill must come from another thread, since the call below blocks on a promise that never
  // settles. The half second lets that call get under way first.
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ::kill(pid, SIGKILL);
  });
  auto stuck = control->evaluate("new Promise(() => {})");
  killer.join();
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error(), "CDP 任务未回包");
  auto after = control->evaluate("1");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "CDP 任务已退出（浏览器可能已关闭）");
  // Polled, because the status may notice the end of the process a little later than the calls do.
  EXPECT_TRUE(wait_until([&] { return !control->status(state)["running"].get<bool>(); }));
  // The ended browser's fields stay until close; close then kills nothing and empties them.
  EXPECT_EQ(state.port.get().has_value(), true);
  control->close(state);
  EXPECT_EQ(control->status(state).dump(), R"({"running":false,"kind":null,"port":null,"url":null})");
}

TEST_F(Chromium, AStoppedBrowserTimesTheCallOut) {
  // Shortened so that the test does not wait for the regular limit. The message checked at the end
  // has a fixed text and says 30s all the same.
  start([](BrowserSettings& s) { s.call_limit = std::chrono::milliseconds(1'500); });
  // A first successful call shows that the session works within the short limit, so the later
  // timeout comes from the stop and not from a slow start.
  ASSERT_TRUE(wait_until([&] { return control->evaluate("1").has_value(); }));
  const int pid = static_cast<int>(*state.pid.get());
  ::kill(pid, SIGSTOP);
  // SIGCONT follows before the assertions, because a failed ASSERT leaves the test at once and
  // TearDown would then have to close a stopped process.
  auto r = control->evaluate("1");
  ::kill(pid, SIGCONT);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "CDP 调用 Runtime.evaluate 超时（30s 未回包，浏览器可能假死）");
}

TEST_F(Chromium, CloseEndsEveryBrowserProcessAndClearDeletesTheProfile) {
  start();
  open("index.html");
  ASSERT_FALSE(processes_on_profile(profile()).empty());
  const int pid = static_cast<int>(*state.pid.get());
  control->close(state);
  // The main process is gone as soon as close returns, while its helper processes get up to five
  // seconds to disappear.
  EXPECT_FALSE(process_alive(pid));
  EXPECT_TRUE(wait_until([&] { return processes_on_profile(profile()).empty(); }, std::chrono::seconds(5)));
  EXPECT_EQ(control->status(state).dump(), R"({"running":false,"kind":null,"port":null,"url":null})");
  auto gone = control->evaluate("1");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "浏览器未启动或 CDP 连接已断开");
  control->close(state);  // twice: nothing happens

  // data_info counts what `find -type f` counts.
  auto info = control->data_info(places.app_data_dir);
  ASSERT_TRUE(info);
  // An independent count of the same folder. It runs after the browser has ended, so no file grows
  // between the two sums, and awk prints 0 when there are no files.
  const std::string sum_cmd = "find '" + profile().string() + "' -type f -printf '%s\\n' | awk '{s+=$1} END {printf \"%d\", s}'";
  FILE* pipe = ::popen(sum_cmd.c_str(), "r");
  char buf[64] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, pipe);
  ::pclose(pipe);
  const std::uint64_t expected = std::strtoull(std::string(buf, n).c_str(), nullptr, 10);
  EXPECT_EQ(profile_size_bytes(profile()), expected);
  EXPECT_EQ((*info)["exists"], true);
  EXPECT_EQ((*info)["dir"], profile().string());
  EXPECT_EQ((*info)["size_mb"].get<double>(), size_in_mb(expected));
  // Having a folder is not enough to count as persistent: its files must hold more than 1,000,000
  // bytes, and exactly that many still gives false.
  EXPECT_EQ((*info)["persistent"], expected > 1'000'000);

  // A relaunch, then clearing ends it and deletes the folder.
  auto again = control->launch(state, places, events.sink());
  ASSERT_TRUE(again) << again.error();
  // Called while the browser runs. The processes have to end before the folder goes, as a live
  // browser could write files back into it.
  ASSERT_TRUE(control->clear_data(state, places.app_data_dir));
  EXPECT_FALSE(std::filesystem::exists(profile()));
  EXPECT_TRUE(processes_on_profile(profile()).empty());
  EXPECT_EQ((*control->data_info(places.app_data_dir)).dump(),
            R"({"dir":")" + profile().string() + R"(","exists":false,"persistent":false,"size_mb":0.0})");
}

// Two browsers are started outside BrowserControl, one on the profile that launch will use and one
// elsewhere, to show that launch picks the processes to end by their profile.
TEST_F(Chromium, AStaleBrowserOnOurProfileIsEndedAndOneOnAnotherProfileSurvives) {
  auto spawn_on = [&](const std::filesystem::path& user_data) {
    std::filesystem::create_directories(user_data);
    process::SpawnOptions o;
    // Port 0 lets each browser choose a free debugging port, so the two cannot collide with each
    // other.
    o.argv = {"chromium", "--user-data-dir=" + user_data.string(), "--remote-debugging-port=0"};
    for (const auto& a : test_settings().extra_browser_args) o.argv.push_back(a);
    o.stdin_mode = o.stdout_mode = o.stderr_mode = process::Stdio::null;
    auto child = process::spawn(o);
    EXPECT_TRUE(child) << child.error();
    // Hands the process over to the test, which needs it later to ask whether that browser has
    // ended.
    return std::move(*child);
  };
  auto ours = spawn_on(profile());
  auto other = spawn_on(dir / "elsewhere" / "chrome-cdp");
  ASSERT_TRUE(wait_until([&] { return !processes_on_profile(profile()).empty() && !processes_on_profile(dir / "elsewhere" / "chrome-cdp").empty(); }));
  // Lets both browsers get further into their start, so that launch meets running ones.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  start();
  // The stale browser is a child of this test, so waiting for it also reaps it; without that it
  // would remain as a zombie after its end.
  EXPECT_TRUE(ours.wait_for(std::chrono::seconds(5)).has_value()) << "the stale browser still runs";
  EXPECT_FALSE(other.try_wait().has_value()) << "a browser on another profile was ended";
  EXPECT_EQ(processes_on_profile(profile()).size() >= 1, true);  // the new one
  // TearDown closes the browser of this test's state and not this one, so it is ended here with
  // its helpers.
  other.kill_tree();
}

}  // namespace
}  // namespace orv::browser::testing
