// The client's pure rules: launch-argument forms, log redaction, names, reply reading, result
// flattening, the dead-process signs, the user's server file, its entry rules and the launch table.

#include "mcp/background_start.hpp"
#include "mcp/launch_table.hpp"
#include "mcp/legacy_sse.hpp"
#include "mcp/stdio_server.hpp"
#include "mcp/tool_call.hpp"
#include "mcp/transport.hpp"
#include "mcp/user_config.hpp"
#include "mcp_test_support.hpp"
#include "../common/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace orv::mcp {
namespace {

using orv::testing::TempDir;
using orv::testing::write_text;
using namespace orv::mcp::testing;

// The UNC form needs its own rule: dropping only the four prefix characters would leave
// "UNC\host\share\x.exe", a relative path, so the two leading backslashes of the share are put
// back.
TEST(McpLaunchArgs, VerbatimPrefixesAreDropped) {
  EXPECT_EQ(normalise_launch_arg("\\\\?\\C:\\app\\resources\\node.exe"), "C:\\app\\resources\\node.exe");
  EXPECT_EQ(normalise_launch_arg("\\\\?\\UNC\\host\\share\\x.exe"), "\\\\host\\share\\x.exe");
  EXPECT_EQ(normalise_launch_arg("mcp"), "mcp");
}

// A sensitive name hides the value after its '=', or the next argument when it stands alone as a
// flag. If that next argument is itself a flag, as after "--Auth", nothing is masked. The keychain
// path contains "key" but is neither a flag nor an assignment, so it is logged whole, and a quote
// inside an argument is escaped.
TEST(McpLaunchArgs, SecretsStayOutOfTheSpawnLog) {
  struct Case {
    std::vector<std::string> argv;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {{"node", "x.js"}, R"(["node", "x.js"])"},
      {{"srv", "--api-key=abc", "--port=1"}, R"(["srv", "--api-key=***", "--port=1"])"},
      {{"srv", "--token", "abc", "--verbose"}, R"(["srv", "--token", "***", "--verbose"])"},
      {{"srv", "--Auth", "--verbose"}, R"(["srv", "--Auth", "--verbose"])"},
      {{"srv", "PASSWORD=pw"}, R"(["srv", "PASSWORD=***"])"},
      {{"/opt/keychain-mcp", "a\"b"}, R"(["/opt/keychain-mcp", "a\"b"])"},
  };
  for (const auto& c : cases) EXPECT_EQ(argv_for_log(c.argv), c.logged);
}

// Characters other than letters, digits, '_' and '-' become '_' one for one, so the six characters
// of "../../" turn into six underscores and no separator is left to lead out of the folder.
TEST(McpLaunchArgs, StderrLogNamesStayInsideTheirFolder) {
  EXPECT_EQ(stderr_log_name("webhand"), "qv-mcp-stderr-webhand.log");
  EXPECT_EQ(stderr_log_name("../../etc/x y"), "qv-mcp-stderr-______etc_x_y.log");
  EXPECT_EQ(stderr_log_name("a_b-C9"), "qv-mcp-stderr-a_b-C9.log");
}

TEST(McpNames, ExactlyTheTwelveBuiltInNames) {
  for (const char* name : {"pdf", "psd", "docs", "video", "sheetkit", "reelkit-video", "cua-driver", "calvane-cad",
                           "calvane-hot", "calvane-rag", "calvane-excel", "webhand"})
    EXPECT_TRUE(is_builtin_server(name)) << name;
  // The match is exact: another case, a space at either end or a bare prefix makes a name foreign.
  for (const char* name : {"PDF", " pdf", "calvane", "email", "", "webhand "}) EXPECT_FALSE(is_builtin_server(name)) << name;
}

// Compares whole strings because the text itself is the contract: no spaces, keys in sorted order
// at each level, and empty params still written as {}.
TEST(McpTransport, MessagesAreCompactWithSortedKeys) {
  EXPECT_EQ(request_text(1, "initialize", initialize_params()),
            R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"calvane","version":"0.9.9"},"protocolVersion":"2024-11-05"}})");
  EXPECT_EQ(notification_text("notifications/initialized", nlohmann::json::object()),
            R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})");
}

TEST(McpTransport, LinesAreReadAsRepliesOnlyWithoutMethod) {
  struct Case {
    std::string line;
    ParsedLine::Kind kind;
    std::uint64_t id = 0;
  };
  // A reply needs a non-negative integer id and no method; a string, negative or fractional id is
  // skipped. A line must also begin with '{' itself, so the leading space before an otherwise good
  // reply makes it a skipped line. Once there is a method, the id only decides between request and
  // notification, and there it may be a string.
  const std::vector<Case> cases = {
      {R"({"id":4,"result":{}})", ParsedLine::Kind::reply, 4},
      {R"({"id":"1","result":{}})", ParsedLine::Kind::skip},
      {R"({"id":-1,"result":{}})", ParsedLine::Kind::skip},
      {R"({"id":1.5,"result":{}})", ParsedLine::Kind::skip},
      {R"({"result":{}})", ParsedLine::Kind::skip},
      {R"( {"id":4,"result":{}})", ParsedLine::Kind::skip},
      {"log: starting", ParsedLine::Kind::skip},
      {"{not json", ParsedLine::Kind::skip},
      {"", ParsedLine::Kind::skip},
      {R"({"id":3,"method":"ping"})", ParsedLine::Kind::server_request},
      {R"({"id":"x","method":"sampling/createMessage","params":{}})", ParsedLine::Kind::server_request},
      {R"({"method":"notifications/message","params":{}})", ParsedLine::Kind::server_notification},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_line(c.line);
    EXPECT_EQ(parsed.kind, c.kind) << c.line;
    // The id is compared for replies alone; the other rows leave it at the default 0, which says
    // nothing about the parser.
    if (c.kind == ParsedLine::Kind::reply) {
      EXPECT_EQ(parsed.id, c.id) << c.line;
    }
  }
}

// Ping gets an empty result and another method gets the JSON-RPC "method not found" code. The id
// goes back with the type it came with, "p" as a string and 9 as a number, since the server
// matches its request by it.
TEST(McpTransport, ServerRequestsAreAnswered) {
  EXPECT_EQ(answer_to_server_request(nlohmann::json::parse(R"({"id":"p","jsonrpc":"2.0","method":"ping"})")),
            R"({"id":"p","jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(answer_to_server_request(nlohmann::json::parse(R"({"id":9,"jsonrpc":"2.0","method":"roots/list"})")),
            R"({"error":{"code":-32601,"message":"Method not found"},"id":9,"jsonrpc":"2.0"})");
}

// The presence of a key decides, not its value: an error of null is still an error and wins over
// the result beside it, while a result of null is a valid answer and differs from having no
// result.
TEST(McpTransport, RepliesAreInterpreted) {
  auto error_null = interpret_stdio_reply(nlohmann::json::parse(R"({"id":4,"error":null,"result":{}})"));
  ASSERT_FALSE(error_null);
  EXPECT_EQ(error_null.error(), "MCP 错误: null");
  auto no_result = interpret_stdio_reply(nlohmann::json::parse(R"({"id":4})"));
  ASSERT_FALSE(no_result);
  EXPECT_EQ(no_result.error(), "MCP 响应无 result");
  auto null_result = interpret_stdio_reply(nlohmann::json::parse(R"({"id":4,"result":null})"));
  ASSERT_TRUE(null_result);
  EXPECT_TRUE(null_result->is_null());
}

// Covers both sides of the race between a closing connection and a new request. The slot added
// before the close is woken, and the one added after it is closed at once instead of waiting out
// its full timeout. Neither remains in the map.
TEST(McpTransport, ClosedPendingMapClosesEveryWaiter) {
  PendingRequests pending;
  auto waiting = pending.add(1);
  pending.close_all();
  nlohmann::json message;
  EXPECT_EQ(waiting->wait_for(std::chrono::seconds(5), message), ReplySlot::Outcome::closed);
  auto later = pending.add(2);
  EXPECT_EQ(later->wait_for(std::chrono::seconds(5), message), ReplySlot::Outcome::closed);
  EXPECT_EQ(pending.size(), 0u);
}

TEST(McpToolCall, ResultsAreFlattenedToText) {
  struct Case {
    std::string result;
    std::string text;
  };
  // Items whose text is a string are joined with newlines, even when the type is missing; a
  // numeric text doesn't count. A result without a content array comes back as compact JSON with
  // sorted keys, so nothing the server said is lost. An empty array gives an empty text, because
  // no item was left out. In the notes an item without a type shows as "?", and one that is no
  // object shows as its JSON type.
  const std::vector<Case> cases = {
      {R"({"content":[{"type":"text","text":"a"},{"type":"image","data":"x"},{"type":"text","text":"b"}]})", "a\nb"},
      {R"({"content":[]})", ""},
      {R"({"content":"x"})", R"({"content":"x"})"},
      {R"({"content":[{"text":5},{"text":"only"}]})", "only"},
      {"null", "null"},
      {R"({"structured":{"b":1,"a":2}})", R"({"structured":{"a":2,"b":1}})"},
      // No text item at all: a note naming what was left out, never an empty text.
      {R"({"content":[{"type":"image","data":"x","mimeType":"image/png"},{"type":"audio","data":"y"}]})",
       "（工具结果没有文本内容，以下内容未转交：image image/png; audio）"},
      {R"({"content":[{"type":"resource","resource":{"uri":"file:///a.gz","mimeType":"application/gzip","blob":"AA=="}}]})",
       "（工具结果没有文本内容，以下内容未转交：resource application/gzip file:///a.gz）"},
      {R"({"content":[{"text":5},7]})", "（工具结果没有文本内容，以下内容未转交：?; number）"},
  };
  for (const auto& c : cases) EXPECT_EQ(flatten_tool_result(nlohmann::json::parse(c.result)), c.text) << c.result;
}

TEST(McpToolCall, ALongListOfLeftOutItemsIsCut) {
  // Twenty-five entries of at least 15 bytes plus the 508-byte uri would exceed 700 bytes if
  // written in full, so the size check holds only when the note is shortened. The total at the end
  // still counts all 25 items.
  nlohmann::json content = nlohmann::json::array();
  for (int i = 0; i < 25; ++i) content.push_back({{"type", "image"}, {"mimeType", "image/png"}});
  content[0]["uri"] = "file:///" + std::string(500, 'u');
  const auto note = flatten_tool_result({{"content", content}});
  EXPECT_TRUE(note.ends_with("image image/png; …共 25 项）")) << note;
  EXPECT_LT(note.size(), 700u);
}

// The id of a message fed in pieces of every size, as a reader that keeps nothing sees it.
TEST(McpReplyIdScanner, FindsTheTopLevelIdWherever) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> id;
    bool object;
    bool method;
  };
  // The first row hides two decoys: an id inside a nested object, and text inside a string that
  // looks like an id after an escaped quote. In the row with two backslashes the second one is
  // itself escaped, so the quote after it does close the string. The largest 64-bit value must fit
  // without wrapping. Unlike parse_line, the scanner accepts spaces before the opening brace.
  const std::vector<Case> cases = {
      {R"({"result":{"id":9,"t":"a\"id\":7,{"},"jsonrpc":"2.0","id":12})", 12, true, false},
      {R"(  { "id" : 4 , "result" : [ {"id":1} ] })", 4, true, false},
      {R"({"jsonrpc":"2.0","result":{}})", std::nullopt, true, false},
      {R"({"id":"3","result":1})", std::nullopt, true, false},
      {R"({"id":-3,"result":1})", std::nullopt, true, false},
      {R"({"id":1.5,"result":1})", std::nullopt, true, false},
      {R"({"id":18446744073709551615})", 18446744073709551615ull, true, false},
      {R"({"method":"notifications/message","params":{"id":2}})", std::nullopt, true, true},
      {R"({"x":"\\","id":6})", 6, true, false},
      {"log line {\"id\":3}", std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    // One byte at a time splits each escape, key and number between calls, three bytes shifts the
    // cuts, and the full size is a single call. The answer must be the same for each.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, c.text.size()}) {
      // The scanner carries its state from one feed to the next, so each piece size needs a fresh
      // one.
      ReplyIdScanner scanner;
      for (std::size_t i = 0; i < c.text.size(); i += piece) scanner.feed(std::string_view(c.text).substr(i, piece));
      EXPECT_EQ(scanner.id(), c.id) << c.text << " piece " << piece;
      EXPECT_EQ(scanner.is_object(), c.object) << c.text;
      EXPECT_EQ(scanner.has_method(), c.method) << c.text;
    }
  }
}

TEST(McpLegacySse, TheAnnouncedEndpointStaysOnTheStreamsOrigin) {
  struct Case {
    std::string stream, announced, target;  // empty target: refused
  };
  // A relative address resolves against the stream's folder and drops the stream's query, so
  // "messages?s=1" next to /v1/sse becomes /v1/messages?s=1. Host names compare without regard to
  // case, but the address is returned as it was announced. Another host, another scheme or an
  // empty announcement is refused; "//host/path" counts as another host although it begins with a
  // slash.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:3001/sse", "/message?sessionId=abc", "http://127.0.0.1:3001/message?sessionId=abc"},
      {"https://mcp.example.com/v1/sse?x=1", "messages?s=1", "https://mcp.example.com/v1/messages?s=1"},
      {"https://mcp.example.com/sse", "https://MCP.example.com/m", "https://MCP.example.com/m"},
      {"https://mcp.example.com/sse", "https://evil.example.net/m", ""},
      {"https://mcp.example.com/sse", "//evil.example.net/m", ""},
      {"https://mcp.example.com/sse", "http://mcp.example.com/m", ""},
      {"https://mcp.example.com/sse", "", ""},
  };
  for (const auto& c : cases) {
    auto r = resolve_endpoint(c.stream, c.announced);
    if (c.target.empty()) {
      ASSERT_FALSE(r) << c.announced;
      EXPECT_TRUE(r.error().starts_with("remote MCP endpoint 不可用 (" + c.stream + "): ")) << r.error();
    } else {
      // The fallback word turns an unexpected refusal into an ordinary mismatch in the test
      // output, without touching the value of a failed result.
      EXPECT_EQ(r.value_or("refused"), c.target) << c.announced;
    }
  }
}

TEST(McpLegacySse, EventsArriveWholeAndAnOversizeOneOnlyByItsId) {
  std::vector<std::pair<std::string, std::string>> events;
  std::vector<std::optional<std::uint64_t>> oversize;
  // The limit of 64 applies to the data of an event. Beyond it the text is not delivered; the
  // second callback gets only the scanner, so the request that waits for that id can still be
  // settled.
  SseEventReader reader(64, {[&](std::string_view type, std::string data) { events.emplace_back(type, data); },
                             [&](const ReplyIdScanner& s) { oversize.push_back(s.id()); }});
  const std::string big(200, 'b');
  // The stream mixes CRLF and LF ends, a comment line, events without a type, which count as
  // "message", and a data line without the space after its colon. Event 3 has its id on a later
  // data line than the long text. Event 4 has lines of 53 and 54 data bytes, each within the limit
  // but 108 together with the newline between them, so the size has to be counted over the event.
  const std::string stream = ": comment\r\nevent: endpoint\r\ndata: /message?s=1\r\n\r\n"
                             "data: {\"id\":1,\ndata: \"result\":{}}\n\n"
                             "event: message\ndata: {\"result\":\"" + big + "\",\"id\":2}\n\n"
                             "data: {\"a\":\"" + big + "\"\ndata: ,\"id\":3}\n\n"
                             "data: {\"result\":\"" + big.substr(0, 40) + "\",\ndata: \"x\":\"" + big.substr(0, 40) + "\",\"id\":4}\n\n"
                             "data:last\n\n";
  // The same reader takes all three passes, which works only if each blank line resets it
  // completely, including after an oversize event. The one-byte pass also separates the two
  // characters of each CRLF.
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, stream.size()}) {
    events.clear();
    oversize.clear();
    for (std::size_t i = 0; i < stream.size(); i += piece) reader.feed(std::string_view(stream).substr(i, piece));
    // Six events go in: three come out whole and in order, and the other three appear only in the
    // oversize list.
    ASSERT_EQ(events.size(), 3u) << piece;
    EXPECT_EQ(events[0], (std::pair<std::string, std::string>{"endpoint", "/message?s=1"}));
    EXPECT_EQ(events[1], (std::pair<std::string, std::string>{"message", "{\"id\":1,\n\"result\":{}}"}));
    EXPECT_EQ(events[2], (std::pair<std::string, std::string>{"message", "last"}));
    EXPECT_EQ(oversize, (std::vector<std::optional<std::uint64_t>>{2, 3, 4})) << piece;
  }
}

// Failed writes and a closed reply channel point to a process that is gone, and "broken pipe"
// counts in any letter case, also within a remote error. A timeout, an error reply or an unknown
// tool does not, since the server may well be running.
TEST(McpToolCall, DeadProcessSigns) {
  for (const char* e : {"写 stdin 失败: Broken pipe", "写换行失败: x", "flush 失败: x", "MCP 响应通道关闭",
                        "remote MCP POST 失败 (u): BROKEN PIPE"})
    EXPECT_TRUE(is_dead_process_sign(e)) << e;
  for (const char* e : {"MCP 调用 tools/call 超时（170s）", "MCP 错误: {}", "未找到 MCP 工具: x"})
    EXPECT_FALSE(is_dead_process_sign(e)) << e;
}

TEST(McpToolDefs, ToolListsComeFromTheListResult) {
  // Entries without a usable name are dropped, as is the bare number. Duplicate names are kept in
  // list order, so six entries give a, b, a. A missing description reads as empty text and a
  // missing schema as "{}".
  auto tools = tools_from_list_result("s", nlohmann::json::parse(R"({"tools":[
      {"name":"a","description":"d","inputSchema":{"type":"object"}},
      {"name":"b"}, {"name":""}, {"description":"nameless"}, 5, {"name":"a","description":""}]})"));
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0].input_schema, R"({"type":"object"})");
  EXPECT_EQ(tools[1].description, "");
  EXPECT_EQ(tools[1].input_schema, "{}");
  EXPECT_EQ(tools[2].name, "a");
  EXPECT_EQ(tool_names_text(tools), "a, b, a");
  EXPECT_TRUE(tools_from_list_result("s", nlohmann::json::parse("{}")).empty());
  // A tools value of the wrong type gives an empty list, just as a missing one does.
  EXPECT_TRUE(tools_from_list_result("s", nlohmann::json::parse(R"({"tools":{}})")).empty());
}

// ---- The user's server file ----

class UserConfigTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Members are initialised in this order, and the later paths are built from the earlier ones.
  // Nothing here creates the folder, so the first save has to do it.
  std::filesystem::path folder = dir / "opencode-config";
  // Reads the folder at the time of the call and returns a Result, so a test can swap in a source
  // that fails.
  ConfigDirSource source = [this]() -> Result<std::filesystem::path> { return folder; };
  std::filesystem::path file = folder / "mcp-servers.json";
};

TEST_F(UserConfigTest, BlankTextSavesAnEmptyObject) {
  LogCapture logs;
  // The text includes U+3000, the ideographic space, so trimming only ASCII blanks would leave
  // something behind and the save would be refused.
  ASSERT_TRUE(save_user_mcp_servers(source, " \n\u3000\t"));
  EXPECT_EQ(read_file(file), "{}");
  EXPECT_TRUE(logs.has("INFO app_lib [mcp] 用户 MCP 配置已落盘 " + file.string() + " (2 字节)"));
}

TEST_F(UserConfigTest, MembersAreWrappedAndLoadBack) {
  ASSERT_TRUE(save_user_mcp_servers(source, "\n\"a\": {\"type\": \"local\"}\n"));
  // The user types only the members; the outer braces are added around the trimmed text. The inner
  // text keeps its own spacing, with the first line indented by six spaces.
  EXPECT_EQ(read_file(file), "{\n      \"a\": {\"type\": \"local\"}\n}");
  auto loaded = load_user_mcp_servers(source);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded.at("a").at("type"), "local");
}

TEST_F(UserConfigTest, TextThatIsNoObjectIsRefusedAndTheOldFileKept) {
  ASSERT_TRUE(save_user_mcp_servers(source, "\"keep\": {}"));
  // Each text fails once it is wrapped: the first already has its own braces and becomes an object
  // inside an object without a key, the second lacks a value, and the third has a stray bracket.
  for (const char* bad : {"{\"a\": {}}", "\"a\": ", "\"a\": {} ]"}) {
    auto saved = save_user_mcp_servers(source, bad);
    ASSERT_FALSE(saved) << bad;
    EXPECT_TRUE(saved.error().starts_with("MCP 配置不是有效的 JSON 对象")) << saved.error();
  }
  // The earlier save must still be there after three refusals. It was stored with line breaks and
  // comes back compact, because reading parses it and writes it anew.
  EXPECT_EQ(user_mcp_servers_json(source), R"({"keep":{}})");
  // No temporary file is left behind.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(UserConfigTest, UnlocatableFolderFailsWithItsText) {
  ConfigDirSource none = []() -> Result<std::filesystem::path> { return fail("无法定位配置目录"); };
  // Blank text would be accepted in itself, so the failure can come only from the folder, and the
  // source's own message reaches the caller unchanged.
  auto saved = save_user_mcp_servers(none, "");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "无法定位配置目录");
  // Reading has no error path for the caller: an unknown folder looks the same as having no
  // servers.
  EXPECT_EQ(user_mcp_servers_json(none), "{}");
}

TEST_F(UserConfigTest, UnusableFilesReadAsNoServers) {
  struct Case {
    std::string content;
    bool warns;
  };
  // Only text that breaks off, including an empty file, gives a warning. Valid JSON that is no
  // object, and bytes that are not UTF-8, are ignored silently.
  const std::vector<Case> cases = {{"[1,2]", false}, {"\"text\"", false}, {"{\"a\": \xff}", false},
                                   {"{\"a\": ", true}, {"", true}};
  for (const auto& c : cases) {
    // A new capture for each case keeps a warning from an earlier file from counting for this one.
    LogCapture logs;
    write_text(file, c.content);
    EXPECT_EQ(user_mcp_servers_json(source), "{}") << c.content;
    EXPECT_EQ(logs.has("WARN app_lib [mcp] mcp-servers.json 解析失败，忽略用户 MCP: "), c.warns) << c.content;
  }
  std::filesystem::remove(file);
  EXPECT_EQ(user_mcp_servers_json(source), "{}");
}

TEST_F(UserConfigTest, ReservedNamesAreHiddenAndTheRestKeptInNameOrder) {
  write_text(file, R"({"webhand":{"type":"local"},"email":{},"zeta":{"x":[1,2],"env":{"A":"b"}},"pdf":{"type":"remote"},"calvane-pdf":1})");
  // The reserved list is not the list of built-in names: pdf is built in and stays, while email is
  // not built in and is hidden. Nested keys are sorted too, so env comes before x although the
  // file has them the other way round.
  EXPECT_EQ(user_mcp_servers_json(source), R"({"pdf":{"type":"remote"},"zeta":{"env":{"A":"b"},"x":[1,2]}})");
}

// ---- The entry rules of the background start ----

TEST(McpUserEntries, EntriesBecomeJobsByTheRules) {
  LogCapture logs;
  // Each entry tests one rule. Items of a command that are not strings are dropped, so [1, "node",
  // "x.js"] starts node. Only a boolean true disables an entry; the text "true" does not. The type
  // must match in exact case. X-B and x-b are one header and the later in key order wins, while a
  // number as value, a space in the name or a control character in the value drops that header.
  auto entries = nlohmann::json::parse(R"({
    "loc": {"type": "local", "command": [1, "node", "x.js"], "env": {"A": "B"}},
    "rem": {"type": "remote", "url": "http://127.0.0.1:1/mcp",
            "headers": {"X-B": "2", "x-b": "3", "Num": 5, "Bad Name": "v", "Ctl": "a\u0001b"}},
    "off": {"type": "local", "command": ["node"], "disabled": true},
    "offtext": {"type": "local", "command": ["node"], "disabled": "true"},
    "cap": {"type": "Local", "command": ["node"]},
    "notype": {"command": ["node"]},
    "textcmd": {"type": "local", "command": "node x.js"},
    "emptycmd": {"type": "local", "command": []},
    "blankfirst": {"type": "local", "command": ["", "x"]},
    "nourl": {"type": "remote", "url": ""},
    "empty": {},
    "array": [1]
  })");
  std::map<std::string, nlohmann::json> map;
  for (auto& [name, value] : entries.items()) map.emplace(name, value);
  auto jobs = user_start_jobs(map);
  // Looks jobs up by name, so the checks don't depend on the order in which they are returned.
  std::map<std::string, StartJob> by_name;
  for (auto& j : jobs) by_name.emplace(j.name, j);
  // The three jobs are loc, offtext and rem; the other nine entries give none.
  ASSERT_EQ(by_name.size(), 3u);
  EXPECT_EQ(by_name.at("loc").launch.argv, (std::vector<std::string>{"node", "x.js"}));
  EXPECT_FALSE(by_name.at("loc").launch.builtin);
  EXPECT_EQ(by_name.at("offtext").kind, StartJob::Kind::local);
  const auto& rem = by_name.at("rem");
  EXPECT_EQ(rem.kind, StartJob::Kind::remote);
  EXPECT_EQ(rem.headers, (HeaderList{{"x-b", "3"}}));
  EXPECT_TRUE(logs.has("WARN app_lib::agent::commands [mcp] 用户 MCP emptycmd 的 command 为空，跳过"));
  EXPECT_TRUE(logs.has("[mcp] 用户 MCP blankfirst 的 command 为空，跳过"));
  EXPECT_TRUE(logs.has("WARN app_lib::agent::commands [mcp] 用户 remote MCP nourl 的 url 为空，跳过"));
  // Only an empty command list, a blank first word and an empty url are worth a warning. The count
  // shows that the remaining rejected entries, such as a command given as text, are passed over
  // without a line.
  EXPECT_EQ(logs.lines().size(), 3u);
}

// ---- The launch table ----

class LaunchTableTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path res = dir / "app";
  std::filesystem::path data = dir / "data";
  FolderApp app{res, data};
  // The content doesn't matter, since these tests ask only whether a file is there.
  void touch(const std::filesystem::path& p) { write_text(p, "x"); }
  // An empty vector stands for "could not be resolved". On success it also checks that the launch
  // is marked as built in, so each test below covers that flag.
  std::vector<std::string> argv(std::string_view name) {
    auto launch = resolve_builtin_server(app, name);
    if (!launch) return {};
    EXPECT_TRUE(launch->builtin);
    return launch->argv;
  }
};

// The drawing reader is optional: without it the server still starts, and with it the reader's
// path is added as an argument.
TEST_F(LaunchTableTest, CadTakesTheDrawingReaderWhenPresent) {
  touch(res / "calvane-cad-mcp");
  EXPECT_EQ(argv("calvane-cad"), (std::vector<std::string>{(res / "calvane-cad-mcp").string()}));
  touch(res / "resources" / "drawscan");
  EXPECT_EQ(argv("calvane-cad"),
            (std::vector<std::string>{(res / "calvane-cad-mcp").string(), (res / "resources" / "drawscan").string()}));
}

TEST_F(LaunchTableTest, KnowledgeBasePrefersTheDownloadedCopy) {
  // The engine download installs into <data root>/rag/bin: the launch table starts that file.
  const auto root = dir / "root";
  ::setenv("QV_DATA_ROOT", root.c_str(), 1);
  // Files are added from the weakest place to the strongest, and each new one must take over while
  // the earlier ones still exist. That proves the order of preference, which a single file at a
  // time would not.
  touch(res / "calvane-rag-mcp");
  EXPECT_EQ(argv("calvane-rag"), (std::vector<std::string>{(res / "calvane-rag-mcp").string()}));
  touch(res / "resources" / "calvane-rag-mcp");
  EXPECT_EQ(argv("calvane-rag"), (std::vector<std::string>{(res / "resources" / "calvane-rag-mcp").string()}));
  touch(data / "rag-bin" / "calvane-rag-mcp");  // the old place counts no more
  EXPECT_EQ(argv("calvane-rag"), (std::vector<std::string>{(res / "resources" / "calvane-rag-mcp").string()}));
  touch(root / "rag" / "bin" / "calvane-rag-mcp");
  EXPECT_EQ(argv("calvane-rag"), (std::vector<std::string>{(root / "rag" / "bin" / "calvane-rag-mcp").string()}));
}

TEST_F(LaunchTableTest, ScriptServersNeedRunnerFolderAndBundle) {
  touch(res / "node");
  std::filesystem::create_directories(res / "mcp-scripts");
  // Runner and folder exist but the bundle doesn't, and a launch that node could not carry out
  // must not be offered.
  EXPECT_TRUE(argv("pdf").empty());
  touch(res / "mcp-scripts" / "pdf-bundle.js");
  EXPECT_EQ(argv("pdf"), (std::vector<std::string>{(res / "node").string(), (res / "mcp-scripts" / "pdf-bundle.js").string()}));
  touch(res / "mcp-scripts" / "reelkit-video-bundle.js");
  std::filesystem::create_directories(data / "reelkit-bin");
  // The data folder alone is not enough here; its Python program must be present as well. Once it
  // is, the folder itself goes to the script as the last argument.
  EXPECT_TRUE(argv("reelkit-video").empty());
  touch(data / "reelkit-bin" / "python" / "python");
  EXPECT_EQ(argv("reelkit-video").back(), (data / "reelkit-bin").string());
}

TEST_F(LaunchTableTest, ResourcesChildWinsAndOurProgramsTakeMcp) {
  // With a copy in both places, the one under resources is started.
  touch(res / "webhand");
  touch(res / "resources" / "webhand");
  EXPECT_EQ(argv("webhand"), (std::vector<std::string>{(res / "resources" / "webhand").string(), "mcp"}));
  touch(res / "deskguard");
  // This server needs two programs: deskguard is what gets started, and it receives the path of
  // cua-driver as its first argument. With only one of them present there is no launch.
  EXPECT_TRUE(argv("cua-driver").empty());
  touch(res / "cua-driver");
  EXPECT_EQ(argv("cua-driver"), (std::vector<std::string>{(res / "deskguard").string(), (res / "cua-driver").string(), "mcp"}));
  EXPECT_TRUE(argv("sheetkit").empty());
  touch(res / "sheetkit-bin" / "sheetkit");  // only ever taken from the app data folder
  EXPECT_TRUE(argv("sheetkit").empty());
  touch(data / "sheetkit-bin" / "sheetkit");
  EXPECT_EQ(argv("sheetkit"), (std::vector<std::string>{(data / "sheetkit-bin" / "sheetkit").string(), "mcp"}));
}

// The capital letter makes the name unknown, which is worth a warning. A known name whose files
// are absent fails as well, so the caller gets no launch in either case and only the log tells
// them apart.
TEST_F(LaunchTableTest, UnknownNamesAreLogged) {
  LogCapture logs;
  EXPECT_FALSE(resolve_builtin_server(app, "Video"));
  EXPECT_TRUE(logs.has("WARN app_lib::agent::commands [mcp] 未知的 MCP 名称: Video"));
  EXPECT_FALSE(resolve_builtin_server(app, "webhand"));  // missing files are silent
  EXPECT_EQ(logs.lines().size(), 1u);
}

}  // namespace
}  // namespace orv::mcp
