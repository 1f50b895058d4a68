// The pure parts of browser control: what a DevTools message means, the selector literal, the
// bridge's request reader, header lookup, checks and replies, and the profile size rounding.
#include "browser/bridge_protocol.hpp"
#include "browser/browser_control.hpp"
#include "browser/cdp_messages.hpp"
#include "browser/page_script.hpp"
#include "browser/session_schedule.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace orv::browser {
namespace {

// Flattens the result of interpret_cdp_message into two strings, so that one table can compare
// every sort of outcome with plain equality.
struct Meaning {
  std::string kind;  // "none", "reply", "error", "event"
  std::string text;  // reply JSON, error text, or "name payload"
};

// Passes 1234 as the time, which is why the expected browser-log payloads carry "at":1234. A
// CdpReply splits into "reply" or "error" by whether its outcome holds a value, and its text
// starts with the id, so {"id":5} gives "5 null". Whatever is neither a CdpReply nor a PageEvent
// falls through to "none".
Meaning meaning(std::string_view message) {
  auto in = interpret_cdp_message(message, 1234);
  if (auto* r = std::get_if<CdpReply>(&in)) {
    if (r->outcome) return {"reply", std::to_string(r->id) + " " + *r->outcome};
    return {"error", std::to_string(r->id) + " " + r->outcome.error()};
  }
  if (auto* e = std::get_if<PageEvent>(&in)) return {"event", std::string(e->name) + " " + e->payload};
  return {"none", ""};
}

// The id decides first. 4 and 1073741824 (1 << 30) are command ids and give replies, while 10003
// is a preview id, so its result becomes a browser-frame event, or nothing when it has no data. An
// "error" member wins over a "result" beside it. Messages without a usable id are judged by their
// method, and a console call whose arguments yield no text is dropped.
TEST(CdpMessages, EachIncomingTextMeansWhatTheProtocolSays) {
  const std::vector<std::pair<std::string, Meaning>> cases = {
      {"not json", {"none", ""}},
      {"[1,2]", {"none", ""}},
      {"{}", {"none", ""}},
      {R"({"id":4,"result":{"a":1}})", {"reply", R"(4 {"a":1})"}},
      {R"({"id":5})", {"reply", "5 null"}},
      {R"({"id":6,"error":{"code":-32000,"message":"x"},"result":{}})", {"error", R"(6 {"code":-32000,"message":"x"})"}},
      {R"({"id":1073741824,"result":{}})", {"reply", "1073741824 {}"}},
      {R"({"id":10003,"result":{}})", {"none", ""}},
      {R"({"id":10003,"result":{"data":"iVBO"}})", {"event", R"(browser-frame {"data":"data:image/png;base64,iVBO"})"}},
      // id 0, -1, 2.5 or a text: an event
      {R"({"id":0,"method":"Page.frameNavigated","params":{"frame":{"url":"http://a/"}}})",
       {"event", R"(browser-navigated {"url":"http://a/"})"}},
      {R"({"id":-1,"method":"Page.frameNavigated","params":{"frame":{"url":"http://a/"}}})",
       {"event", R"(browser-navigated {"url":"http://a/"})"}},
      {R"({"id":2.5,"method":"Page.frameNavigated","params":{"frame":{"url":"http://a/"}}})",
       {"event", R"(browser-navigated {"url":"http://a/"})"}},
      {R"({"id":"7","method":"Page.frameNavigated","params":{"frame":{"url":"http://a/"}}})",
       {"event", R"(browser-navigated {"url":"http://a/"})"}},
      {R"({"method":"Page.frameNavigated","params":{"frame":{"url":"about:blank"}}})", {"none", ""}},
      {R"({"method":"Page.frameNavigated","params":{"frame":{"url":""}}})", {"none", ""}},
      // a child frame never replaces the page's address
      {R"({"method":"Page.frameNavigated","params":{"frame":{"parentId":"P","url":"http://child/"}}})", {"none", ""}},
      {R"({"method":"Runtime.consoleAPICalled","params":{"type":"warning","args":[{"type":"string","value":"a"},{"type":"number","value":1},{"type":"object","description":"Object"},{"type":"undefined"}]}})",
       {"event", R"(browser-log {"at":1234,"level":"warning","text":"a 1 Object","url":null})"}},
      {R"({"method":"Runtime.consoleAPICalled","params":{"args":[{"value":{"k":[1,2]}},{"value":null}]}})",
       {"event", R"(browser-log {"at":1234,"level":"log","text":"{\"k\":[1,2]} null","url":null})"}},
      {R"({"method":"Runtime.consoleAPICalled","params":{"type":"log","args":[]}})", {"none", ""}},
      {R"({"method":"Runtime.consoleAPICalled","params":{"type":"log","args":[{"value":""},{"type":"undefined"}]}})",
       {"none", ""}},
      {R"({"method":"Runtime.consoleAPICalled","params":{"type":"log"}})", {"none", ""}},
      {R"({"method":"Log.entryAdded","params":{"entry":{"text":"t"}}})",
       {"event", R"(browser-log {"at":1234,"level":"info","text":"t","url":null})"}},
      {R"({"method":"Log.entryAdded","params":{"entry":{"level":"error","text":"t","url":"http://x/"}}})",
       {"event", R"(browser-log {"at":1234,"level":"error","text":"t","url":"http://x/"})"}},
      {R"({"method":"Log.entryAdded","params":{"entry":{"level":"error"}}})", {"none", ""}},
      {R"({"method":"Network.whatever","params":{}})", {"none", ""}},
      {R"({"method":5})", {"none", ""}},
  };
  // The raw message is printed with a mismatch, since the rows have no names of their own, and the
  // loop goes on to the remaining rows.
  for (const auto& [message, want] : cases) {
    const auto got = meaning(message);
    EXPECT_EQ(got.kind, want.kind) << message;
    EXPECT_EQ(got.text, want.text) << message;
  }
}

// Commands and previews share one id space, and a reply is told apart by its number alone, so the
// ranges must not overlap: commands use the ids below 10,000 and then 1 << 30 up to (1 << 31) - 1,
// previews use 10,000 up to (1 << 30) - 1.
TEST(CdpMessages, IdsStayInTheirRangesAndBelowChromiumsLimit) {
  EXPECT_EQ(next_command_id(4), 5u);
  // 9,999 + 1 would be the first preview id, so the count jumps over the whole preview range to
  // 1,073,741,824.
  EXPECT_EQ(next_command_id(9'999), 1u << 30);
  // 2,147,483,647 is the last id allowed. The count wraps to the start of the upper range, not
  // back to the low ids.
  EXPECT_EQ(next_command_id((1ULL << 31) - 1), 1u << 30);
  EXPECT_EQ(next_preview_id(10'000), 10'001u);
  // The id after 1,073,741,823 would belong to the commands, so previews wrap to their own first
  // id.
  EXPECT_EQ(next_preview_id((1u << 30) - 1), 10'000u);
  EXPECT_TRUE(is_preview_id(10'000));
  EXPECT_FALSE(is_preview_id(9'999));
  EXPECT_FALSE(is_preview_id(1u << 30));
  // The parameters are passed as JSON text and appear as an object in the request, not as a quoted
  // string.
  EXPECT_EQ(cdp_request_text(4, "Runtime.evaluate", "{}"), R"({"id":4,"method":"Runtime.evaluate","params":{}})");
}

// The session loop's schedule on a clock of the test's own: captures at start + n * 800 ms.
TEST(SessionSchedule, CapturesFallDueEvery800MsAndNoneIsSkipped) {
  using namespace std::chrono_literals;
  using Kind = SessionSchedule::Step::Kind;
  // A default time point serves as the start. No real clock is read, so the results do not depend
  // on the speed of the machine.
  const SessionSchedule::TimePoint t0{};
  SessionSchedule s(t0, 800ms);
  // Nothing before the first period; the wait names its end.
  auto step = s.next(t0 + 799ms, false, false);
  EXPECT_EQ(step.kind, Kind::wait);
  EXPECT_EQ(step.wake_at, t0 + 800ms);
  // A capture is due at the very instant its period ends, not only after it.
  EXPECT_EQ(s.next(t0 + 800ms, false, false).kind, Kind::preview);
  // next() changes the schedule: the call above used up the 800 ms capture, so asking again at the
  // same instant names 1600 ms.
  EXPECT_EQ(s.next(t0 + 800ms, false, false).wake_at, t0 + 1600ms);
  // Ready alone, a command goes at once; with a capture due, the coin picks and the other follows.
  EXPECT_EQ(s.next(t0 + 900ms, true, false).kind, Kind::command);
  // The last argument is the coin, and true lets the command go before the capture due at 1600 ms.
  // That capture stays due and is handed out by the next call.
  EXPECT_EQ(s.next(t0 + 1600ms, true, true).kind, Kind::command);
  EXPECT_EQ(s.next(t0 + 1600ms, true, false).kind, Kind::preview);
  // With the capture taken, the ready command goes even though the coin is false, because the coin
  // counts only when both compete.
  EXPECT_EQ(s.next(t0 + 1600ms, true, false).kind, Kind::command);
  // A loop busy from 1.6 s to 4.1 s takes the three captures that fell due, one per pass, then waits
  // for 4.8 s: the period does not drift from the start.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s.next(t0 + 4100ms, false, false).kind, Kind::preview) << i;
  // The captures due at 2400, 3200 and 4000 ms are used up. The next one is 4800 ms, counted from
  // the start; counting from the late pass would give 4900 ms.
  step = s.next(t0 + 4100ms, false, false);
  EXPECT_EQ(step.kind, Kind::wait);
  EXPECT_EQ(step.wake_at, t0 + 4800ms);
}

// Guards against starvation: neither a steady stream of commands nor the captures may push the
// other out. Time moves only by the amounts added in the loop, so the minute runs at once and
// gives the same counts each time.
TEST(SessionSchedule, AMinuteOfBusyCommandsStillGivesACaptureEvery800Ms) {
  using namespace std::chrono_literals;
  using Kind = SessionSchedule::Step::Kind;
  const SessionSchedule::TimePoint t0{};
  SessionSchedule s(t0, 800ms);
  // A simulated minute: a command every 10 ms, each write taking 3 ms, coin flips alternating.
  auto now = t0;
  // When the next command becomes ready. It advances by 10 ms from its previous value and not from
  // now, so a delayed command does not lower the total.
  auto next_command = t0;
  int previews = 0, commands = 0;
  bool coin = false;
  while (now < t0 + 60s) {
    // The coin flips on each pass, also on those that end in a wait or have only one candidate.
    const auto step = s.next(now, now >= next_command, coin = !coin);
    switch (step.kind) {
      // Jumps to whichever comes first. Going straight to wake_at could pass over many commands,
      // as it may lie hundreds of milliseconds ahead. A wait comes only when no command is ready,
      // so both times are later than now and the loop moves on.
      case Kind::wait: now = std::min(step.wake_at, next_command); break;
      case Kind::command: ++commands, next_command += 10ms, now += 3ms; break;
      case Kind::preview: ++previews, now += 3ms; break;
    }
  }
  // 74 * 0.8 s = 59.2 s. The 75th capture would fall at 60.0 s, where the loop has already ended.
  EXPECT_EQ(previews, 74);  // due before the minute ends: 0.8 s, 1.6 s, ... 59.2 s
  // Commands become ready at 0, 10, ... 59,990 ms, which makes 6000. A write takes 3 of each 10
  // ms, so an extra 3 ms for a capture is caught up and no command is left over at the end.
  EXPECT_EQ(commands, 6000);
}

// The selector goes into script source, so a character that could end the literal or change its
// meaning must be escaped. Ordinary non-ASCII text stays as it is.
TEST(PageScript, SelectorsBecomeLiteralsThatDenoteThem) {
  // The row with a NUL gives its length, 3, because a std::string built from the bare literal
  // would stop after "a".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(input[name="q"])", R"("input[name=\"q\"]")"},
      {"a\\b", R"("a\\b")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {std::string("a\0b", 3), R"("a\0b")"},
      {"\x01", R"("\u{1}")"},
      {"#搜索", "\"#搜索\""},
      {"e\xcc\x81", R"("e\u{301}")"},    // a combining mark
      {"\xe2\x80\xa8", R"("\u{2028}")"},  // a line separator would end the literal
      {"\xff", R"("\u{fffd}")"},
  };
  for (const auto& [selector, literal] : cases) EXPECT_EQ(js_string_literal(selector), literal) << selector;
  // The selector arrives already quoted. The script gives null when nothing matches, otherwise the
  // middle of the element's box: x 10 and width 20 give 20. The line breaks and indentation are
  // part of the expected text.
  EXPECT_EQ(element_center_script("#a"),
            "(() => { const el = document.querySelector(\"#a\"); if(!el) return null;\n"
            "        const r = el.getBoundingClientRect();\n"
            "        return { x: r.x + r.width/2, y: r.y + r.height/2 }; })()");
}

// Of two headers with the same name the first counts, the value starts after the first colon, so
// "X: a:b" gives "a:b", and the blanks around it are removed. A missing header reads as empty
// text.
TEST(BridgeProtocol, HeadersAreFoundByNameIgnoringCase) {
  const std::string head = "GET /status HTTP/1.1\r\nhOsT:  localhost:9300 \r\nX: a:b\r\nHost: second\r\n\r\n";
  EXPECT_EQ(find_header(head, "host"), "localhost:9300");
  EXPECT_EQ(find_header(head, "x"), "a:b");
  EXPECT_EQ(find_header(head, "missing"), "");
  // A Content-Length that is no number is passed over and the next one is tried, here "+12", whose
  // plus sign is accepted.
  EXPECT_EQ(content_length_of("POST / HTTP/1.1\r\nContent-Length: abc\r\ncontent-length: +12\r\n\r\n"), 12u);
  EXPECT_EQ(content_length_of("POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n"), 0u);
  // A value too big for the integer type counts as unreadable and gives 0, like the negative one
  // above; it is not clamped to the maximum.
  EXPECT_EQ(content_length_of("POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n"), 0u);
  EXPECT_EQ(json_str_field(R"({"js":"1+1"})", "js"), "1+1");
  EXPECT_EQ(json_str_field(R"({"js":1})", "js"), std::nullopt);
  EXPECT_EQ(json_str_field("nope", "js"), std::nullopt);
  // A thousand unclosed brackets must come back as an ordinary "no value", however deep the
  // nesting.
  EXPECT_EQ(json_str_field(std::string(1000, '[') , "js"), std::nullopt);
}

// The comparison covers the whole host and is case-sensitive. After the name only a colon and a
// decimal port up to 65535 may follow, so an empty port, a sign or any trailing text refuses the
// host.
TEST(BridgeProtocol, TheHostMustNameTheLoopbackExactly) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"127.0.0.1", true},
      {"127.0.0.1:9300", true},
      {"localhost", true},
      {"localhost:9300", true},
      {"localhost:1", true},
      {"localhost:65535", true},
      // names that only begin like ours are other hosts (a DNS-rebinding page sends them)
      {"localhost.evil.com", false},
      {"localhost.example", false},
      {"127.0.0.1.nip.io", false},
      {"127.0.0.1.nip.io:9300", false},
      {"localhostevil", false},
      {"127.0.0.10", false},
      {"localhost:9300.evil.com", false},
      {"localhost:9300@evil.com", false},
      {"localhost:", false},
      {"localhost:65536", false},
      {"localhost:123456", false},
      {"localhost:+80", false},
      {"localhost:9300 ", false},  // the header's own blanks are trimmed before this
      {"LOCALHOST", false},
      {"[::1]:9300", false},
      {"", false},
  };
  for (const auto& [host, passes] : cases) EXPECT_EQ(is_bridge_host(host), passes) << host;
  // Starts with the line break that ends the Host line and supplies a matching token and content
  // type, so the two requests below differ in their host alone.
  const std::string rest = "\r\nAuthorization: Bearer t\r\nContent-Type: application/json\r\n\r\n";
  EXPECT_EQ(check_bridge_request("GET /status HTTP/1.1\r\nHost: localhost.evil.com" + rest, "t").refusal->body,
            "forbidden: bad host");
  EXPECT_EQ(check_bridge_request("GET /status HTTP/1.1\r\nHost: localhost:9300" + rest, "t").route, BridgeRoute::status);
}

TEST(BridgeProtocol, NavigationOpensWebPagesOnly) {
  // The schemes are in capitals in both texts for a reason: the marker search at the end of this
  // test is case-sensitive and would find a lower-case "http".
  const std::string other = "浏览器工具只能打开 HTTP、HTTPS 网址或 about:blank，本地文件和其他协议的地址不能打开";
  const std::string no_scheme = "网址需以 HTTPS:// 或 HTTP:// 开头";
  // A row has either an opened address or a refusal text, and the other one is empty.
  struct Case {
    std::string url;
    std::optional<std::string> opened;  // the address the browser is sent to
    std::string refusal;
  };
  // Blanks and control characters at the ends, and tabs and line breaks inside, are removed before
  // the scheme is judged, so "fi\nle:" counts as "file:". An accepted address is opened in its
  // cleaned form with its case kept. Percent escapes and full-width letters are not decoded, so
  // "%66ile:" has no scheme at all.
  const std::vector<Case> cases = {
      {"https://example.com/a?b#c", "https://example.com/a?b#c", ""},
      {"http://127.0.0.1:8000/", "http://127.0.0.1:8000/", ""},
      {"HTTPS://Example.com/", "HTTPS://Example.com/", ""},
      {"about:blank", "about:blank", ""},
      {"ABOUT:blank", "ABOUT:blank", ""},
      {"  https://example.com/ \x01", "https://example.com/", ""},
      {"ht\ttp\ns://example.com/", "https://example.com/", ""},
      {"file:///etc/passwd", std::nullopt, other},
      {"FILE:///etc/passwd", std::nullopt, other},
      {" \x0b file:///etc/passwd", std::nullopt, other},
      {"fi\nle:///etc/passwd", std::nullopt, other},
      {"file://localhost/etc/passwd", std::nullopt, other},
      {"view-source:file:///etc/passwd", std::nullopt, other},
      {"javascript:alert(1)", std::nullopt, other},
      {"data:text/html,<script>1</script>", std::nullopt, other},
      {"chrome://settings", std::nullopt, other},
      {"blob:https://example.com/x", std::nullopt, other},
      {"filesystem:http://example.com/temporary/x", std::nullopt, other},
      {"ftp://example.com/", std::nullopt, other},
      {"about:config", std::nullopt, other},
      {"about:blank#x", std::nullopt, other},
      {"example.com", std::nullopt, no_scheme},
      {"//example.com/", std::nullopt, no_scheme},
      {"%66ile:///etc/passwd", std::nullopt, no_scheme},
      {"\xef\xbd\x86ile:///etc/passwd", std::nullopt, no_scheme},
      {"", std::nullopt, no_scheme},
  };
  for (const auto& c : cases) {
    // Both fields are compared in every row, so an accepted address must also come with an empty
    // refusal.
    const auto checked = check_bridge_address(c.url);
    EXPECT_EQ(checked.url, c.opened) << c.url;
    EXPECT_EQ(checked.refusal, c.refusal) << c.url;
  }
  // The agent's dispatcher reads these words in a browser tool's failure as "the bridge is down".
  for (const auto& text : {other, no_scheme}) {
    for (const std::string_view marker : {"http", "connect", "连接", "refused", "9300"})
      EXPECT_EQ(text.find(marker), std::string::npos) << marker;
  }
}

// feed() may get the request in pieces of any size and reports its state after each one. An empty
// piece stands for the end of the connection, which is a failure while the request is incomplete.
TEST(BridgeProtocol, TheReaderStopsAtItsLimitsWithTheirTexts) {
  using State = BridgeRequestReader::State;
  {
    BridgeRequestReader r;
    EXPECT_EQ(r.feed("POST /eval HTTP/1.1\r\nContent-Length: 3\r\n\r\n{}"), State::need_more);
    // The first piece brought two of the three body bytes. The "x" completes the body, and
    // "trailing" lies beyond Content-Length and is left out.
    EXPECT_EQ(r.feed("xtrailing"), State::done);
    EXPECT_EQ(r.request().body, "{}x");
  }
  {
    BridgeRequestReader r;
    r.feed("GET / HTTP/1.1\r\n");
    EXPECT_EQ(r.feed({}), State::failed);
    EXPECT_EQ(r.error(), "连接关闭（请求头不完整）");
  }
  {
    BridgeRequestReader r;
    r.feed("GET / HTTP/1.1\r\nContent-Length: 5\r\n\r\nab");
    EXPECT_EQ(r.feed({}), State::failed);
    EXPECT_EQ(r.error(), "连接关闭（请求体不完整）");
  }
  {
    BridgeRequestReader r;
    const std::string chunk(bridge_read_chunk, 'a');
    State s = State::need_more;
    // The chunks never contain the blank line that ends a head, so the reader can leave need_more
    // only through its limit on the head's size.
    for (std::size_t n = 0; s == State::need_more; n += chunk.size()) s = r.feed(chunk);
    EXPECT_EQ(r.error(), "请求头过大");
  }
  {
    BridgeRequestReader r;
    // This is 2^64 - 1, which still parses as a 64-bit number, unlike the longer one in the header
    // test. Adding the head's length to it would wrap around, so the length must be refused by
    // itself, before any body arrives.
    EXPECT_EQ(r.feed("GET / HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\n"), State::failed);
    EXPECT_EQ(r.error(), "请求体过大");
  }
  {
    BridgeRequestReader r;  // invalid UTF-8 is repaired
    r.feed("GET /\xff HTTP/1.1\r\n\r\n");
    // The byte 0xff can't occur in UTF-8 and becomes U+FFFD, whose encoding takes three bytes, so
    // the stored head is longer than what was received.
    EXPECT_EQ(r.request().head, "GET /\xef\xbf\xbd HTTP/1.1\r\n\r\n");
  }
}

TEST(BridgeProtocol, RepliesAreWrittenExactly) {
  // The data is inserted as JSON text, so "2" becomes the number 2, while the error text below is
  // encoded as a string with its quotes escaped.
  EXPECT_EQ(bridge_success("2"), R"({"data":2,"ok":true})");
  EXPECT_EQ(bridge_failure("执行\"x\""), R"({"error":"执行\"x\"","ok":false})");
  // Content-Length counts the bytes of the body: "not found" has 9.
  EXPECT_EQ(bridge_response_text({"404 Not Found", "not found"}),
            "HTTP/1.1 404 Not Found\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 9\r\n"
            "Connection: close\r\n\r\nnot found");
}

// A megabyte is 1,000,000 bytes here: 1,050,000 is 1.05 and rounds up to 1.1, while one byte less
// gives 1.0. Dividing by 1,048,576 would give 1.0 for both.
TEST(ProfileSize, RoundsToOneDecimalHalvesAwayFromZero) {
  EXPECT_EQ(size_in_mb(0), 0.0);
  EXPECT_EQ(size_in_mb(1'049'999), 1.0);
  EXPECT_EQ(size_in_mb(1'050'000), 1.1);
  EXPECT_EQ(size_in_mb(123'456'789), 123.5);
}

}  // namespace
}  // namespace orv::browser
