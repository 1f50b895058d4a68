// The streaming client against the stand-in vendor service.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "http/request.hpp"
#include "llm/client.hpp"
#include "vendor/vendor.hpp"
#include "standin_vendor.hpp"

using namespace orv::llm;
using orv::http::describe_transport_error;
using orv::vendor::status_text;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// The retry rules of the model attempt look for these words in error texts.
bool has_retry_marker(const std::string& text) {
  // The leading space ties a status to the start of a number: " 503" is found in "error 503
  // Service" but not in "1503". The search is for case-sensitive substrings.
  for (const char* m : {"timeout", "connection", " 500", " 502", " 503", " 429", "reset", "upstream_error", "decoding"}) {
    if (text.find(m) != std::string::npos) return true;
  }
  return false;
}

// One local server for each test. start has to come first, because vendor is null until then and
// the helpers that send or read requests dereference it.
class ClientTest : public ::testing::Test {
 protected:
  void start(std::string_view scenario) {
    auto v = orv::standin::StandinVendor::start(scenario);
    ASSERT_TRUE(v.has_value()) << v.error();
    vendor = std::move(*v);
  }
  json requests() {
    auto r = vendor->requests_json();
    EXPECT_TRUE(r.has_value());
    // If the record cannot be fetched, the failure is noted and an empty list returned, so parse
    // has valid text to work on.
    return json::parse(r.value_or("[]"));
  }
  ChatRequest request(const std::string& model = "m") {
    ChatRequest r;
    r.model = model;
    r.messages = {ChatMessage::system("s"), ChatMessage::user("hello")};
    return r;
  }
  // The origin is passed in directly, so these calls do not depend on the environment.
  orv::Result<std::unique_ptr<SseReader>> send(const ChatRequest& r, std::string_view token = "tok",
                                                ClientLimits limits = {}) {
    return send_stream_request_to(vendor->origin(), token, r, limits);
  }
  // Every chunk up to the end or the error (error text returned, empty on a clean end).
  std::string drain(SseReader& reader, std::vector<StreamChunk>& out) {
    for (;;) {
      auto n = reader.next(10s);
      if (n.kind == StreamNext::Kind::chunk) out.push_back(n.chunk);
      else if (n.kind == StreamNext::Kind::error) return n.error;
      else if (n.kind == StreamNext::Kind::end) return {};
      else ADD_FAILURE() << "unexpected wait result";
      // A chunk goes round again. A time-out or a cancellation, neither of which is expected here,
      // ends the loop with a text that matches neither a clean end nor a real error; carrying on
      // could repeat for as long as the waits run out.
      if (n.kind != StreamNext::Kind::chunk) return "?";
    }
  }
  std::unique_ptr<orv::standin::StandinVendor> vendor;
};

TEST_F(ClientTest, StreamedAnswerArrivesInOrderAndTheRequestIsAsBuilt) {
  start(R"({"replies":{"m":[{"events":[
      {"comment":"keep-alive"},
      {"reasoning":"let me "}, {"reasoning":"think"},
      {"content":"你好"}, {"content":", world"},
      {"tool_call":{"index":0,"id":"c1","name":"read","arguments":""}},
      {"tool_call":{"index":0,"arguments":"{\"path\":"}},
      {"tool_call":{"index":0,"arguments":"\"a\"}"}},
      {"finish":"tool_calls"},
      {"usage":{"prompt_tokens":11,"completion_tokens":4}}]}]}})");
  ChatRequest r = request();
  r.temperature = 0.3;
  auto reader = send(r, "secret-token");
  ASSERT_TRUE(reader.has_value()) << reader.error();
  std::vector<StreamChunk> got;
  EXPECT_EQ(drain(**reader, got), "");
  // Nine chunks from ten events, as the keep-alive comment yields none. Tool-call pieces are
  // handed on as they came: id and name are present in the first one only, and the arguments
  // become complete JSON when the caller joins the three texts.
  const std::vector<StreamChunk> want = {ReasoningDelta{"let me "},
                                         ReasoningDelta{"think"},
                                         ContentDelta{"你好"},
                                         ContentDelta{", world"},
                                         ToolCallDelta{0, "c1", "read", ""},
                                         ToolCallDelta{0, std::nullopt, std::nullopt, "{\"path\":"},
                                         ToolCallDelta{0, std::nullopt, std::nullopt, "\"a\"}"},
                                         Finish{"tool_calls"},
                                         Usage{StreamUsage{11, 0, 11, 4, 0}}};
  EXPECT_EQ(got, want);
  EXPECT_EQ((*reader)->next(10ms).kind, StreamNext::Kind::end);  // stays ended

  auto recorded = requests();
  ASSERT_EQ(recorded.size(), 1u);
  const auto& req = recorded[0];
  EXPECT_EQ(req["method"], "POST");
  EXPECT_EQ(req["path"], "/desk/api/llm/v1/chat/completions");
  EXPECT_EQ(req["headers"]["authorization"], "Bearer secret-token");
  EXPECT_EQ(req["headers"]["content-type"], "application/json");
  // Compared as parsed JSON with what build_chat_request gives for the same request, so the
  // temperature is covered and the key order is not.
  EXPECT_EQ(req["body"], json::parse(build_chat_request(r)));
}

TEST_F(ClientTest, ScriptedRepliesFollowEachModelsOwnSequenceAndReuseTheConnection) {
  // Each model steps through its own list, and the entry under * serves models without one. The
  // call to b between the two calls to a therefore does not use up a's second reply.
  start(R"({"replies":{"a":[{"text":"one"},{"text":"two"}],"b":[{"status":503,"body":"busy"}],"*":[{"text":"any"}]}})");
  // Folds both outcomes into one string: the joined content of a stream, or the error text when no
  // stream was opened.
  auto text_of = [&](const std::string& model) -> std::string {
    auto reader = send(request(model));
    if (!reader) return reader.error();
    std::vector<StreamChunk> got;
    drain(**reader, got);
    std::string text;
    for (auto& c : got)
      if (auto* d = std::get_if<ContentDelta>(&c)) text += d->text;
    return text;
  };
  EXPECT_EQ(text_of("a"), "one");
  EXPECT_EQ(text_of("b"), "LLM 返回错误 503 Service Unavailable: busy");
  EXPECT_EQ(text_of("a"), "two");
  EXPECT_EQ(text_of("zzz"), "any");
  // Both of a's replies are used up. The server then answers 500 and does not fall back to the
  // entry under *.
  const std::string exhausted = text_of("a");
  EXPECT_EQ(exhausted.rfind("LLM 返回错误 500 Internal Server Error: ", 0), 0u) << exhausted;
  EXPECT_TRUE(has_retry_marker(exhausted));

  auto recorded = requests();
  ASSERT_EQ(recorded.size(), 5u);
  // The index counts within one model from 0: the third request overall is the second for a, hence
  // 1.
  EXPECT_EQ(recorded[2]["index"], 1);
  // Rounds that follow each other go over one connection.
  EXPECT_EQ(recorded[0]["remote_port"], recorded[2]["remote_port"]);
}

TEST_F(ClientTest, HttpErrorsBecomeErrorValuesCutOnCharacterBoundaries) {
  std::string body;
  while (body.size() < 1000) body += "错";  // 3 bytes each: byte 300 falls inside a character? 300 = 3*100, no
  body = "x" + body;                        // now byte 300 is inside a character
  json scenario = json::parse(R"({"replies":{"m":[{"status":429},{"status":401,"body":"nope"},{"status":599,"body":""}]}})");
  // Put in from C++ because the body is computed; the scenario text holds just the short replies.
  scenario["replies"]["m"][0]["body"] = body;
  start(scenario.dump());
  auto r1 = send(request());
  ASSERT_FALSE(r1.has_value());
  const std::string prefix = "LLM 返回错误 429 Too Many Requests: ";
  ASSERT_EQ(r1.error().rfind(prefix, 0), 0u);
  // The body is cut to at most 300 bytes, then back to a character boundary. With one leading byte
  // the boundaries lie at 1 + 3k: 1 + 3 * 99 = 298 fits and the next, 301, does not. What stays is
  // the x and 99 whole characters.
  EXPECT_EQ(r1.error().substr(prefix.size()), body.substr(0, 298));
  // The status 429 makes this error retryable, whereas the 401 below carries none of the marker
  // words and so counts as final.
  EXPECT_TRUE(has_retry_marker(r1.error()));
  auto r2 = send(request());
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error(), "LLM 返回错误 401 Unauthorized: nope");
  EXPECT_FALSE(has_retry_marker(r2.error()));
  auto r3 = send(request());
  ASSERT_FALSE(r3.has_value());
  // A code without a known name gets the placeholder, and the colon and space stay although the
  // body is empty.
  EXPECT_EQ(r3.error(), "LLM 返回错误 599 <unknown status code>: ");
}

TEST_F(ClientTest, ACutStreamGivesTheChunksThenARetryableReaderError) {
  start(R"({"replies":{"m":[{"events":[{"content":"part"},{"raw":"data: {\"choices\":[{\"delta\":{\"content\":\"unfinished\"}}]}"},{"cut":true}]}]}})");
  auto reader = send(request());
  ASSERT_TRUE(reader.has_value()) << reader.error();
  std::vector<StreamChunk> got;
  const std::string err = drain(**reader, got);
  // The second event had no closing blank line when the connection broke, so it is dropped and not
  // passed on half received. After a clean end such a remainder is delivered, as the tail case
  // further down shows.
  EXPECT_EQ(got, (std::vector<StreamChunk>{ContentDelta{"part"}}));
  EXPECT_EQ(err.rfind("SSE 读取错误: ", 0), 0u) << err;
  EXPECT_TRUE(has_retry_marker(err)) << err;
  // The error is handed out once; after it the reader reports a plain end.
  EXPECT_EQ((*reader)->next(10ms).kind, StreamNext::Kind::end);
}

TEST_F(ClientTest, AnEventThatNeverEndsIsBoundedAt16MiB) {
  json scenario = json::parse(R"({"replies":{"m":[{"events":[{"content":"ok"}],"done":false}]}})");
  const std::string piece(1 << 20, 'x');
  auto& events = scenario["replies"]["m"][0]["events"];
  events.push_back({{"raw", "data: \""}});
  // Raw text is sent without a line end, so the pieces join into a single event: 17 pieces of 1
  // MiB go clearly past the limit of 16 MiB.
  for (int i = 0; i < 17; ++i) events.push_back({{"raw", piece}});
  start(scenario.dump());
  auto reader = send(request());
  ASSERT_TRUE(reader.has_value()) << reader.error();
  std::vector<StreamChunk> got;
  const std::string err = drain(**reader, got);
  EXPECT_EQ(got, (std::vector<StreamChunk>{ContentDelta{"ok"}}));
  EXPECT_EQ(err, "SSE 读取错误: event larger than 16 MiB without an end");
  // The message contains no marker word, so the error counts as final.
  EXPECT_FALSE(has_retry_marker(err));
}

TEST_F(ClientTest, StreamsWithoutDoneOrWithOtherLineEndsStillEnd) {
  // Three ways for a stream to finish: CRLF line ends, lone CR line ends without the closing done
  // event, and a last event that has neither a blank line nor the done event after it.
  start(R"({"replies":{"m":[
      {"text":"crlf","line_end":"\r\n"},
      {"text":"cr","line_end":"\r","done":false},
      {"events":[{"content":"last"},{"raw":"data: {\"choices\":[{\"delta\":{\"content\":\"tail\"}}]}"}],"done":false}]}})");
  // The expected texts stand in the order of the replies, because each request takes the next one.
  // The last list includes tail, which the reader delivers when the stream ends cleanly.
  for (const auto& want :
       {std::vector<std::string>{"crlf"}, std::vector<std::string>{"cr"}, std::vector<std::string>{"last", "tail"}}) {
    auto reader = send(request());
    ASSERT_TRUE(reader.has_value()) << reader.error();
    std::vector<StreamChunk> got;
    EXPECT_EQ(drain(**reader, got), "");
    std::vector<std::string> texts;
    for (auto& c : got)
      if (auto* d = std::get_if<ContentDelta>(&c)) texts.push_back(d->text);
    EXPECT_EQ(texts, want);
  }
}

TEST_F(ClientTest, AWaitThatRunsOutKeepsTheStream) {
  start(R"({"replies":{"m":[{"events":[{"content":"a"},{"sleep_ms":400},{"content":"b"}]}]}})");
  auto reader = send(request());
  ASSERT_TRUE(reader.has_value()) << reader.error();
  auto first = (*reader)->next(5s);
  ASSERT_EQ(first.kind, StreamNext::Kind::chunk);
  // 20 ms is well inside the server's pause of 400 ms, so this wait runs out. That is no error:
  // the next call goes on with the same stream and gets b.
  EXPECT_EQ((*reader)->next(20ms).kind, StreamNext::Kind::timed_out);
  auto second = (*reader)->next(5s);
  ASSERT_EQ(second.kind, StreamNext::Kind::chunk);
  EXPECT_EQ(second.chunk, StreamChunk(ContentDelta{"b"}));
}

TEST_F(ClientTest, CancelEndsAWaitingReadAtOnce) {
  // hang keeps the exchange open without sending more, so the second wait cannot end by a chunk or
  // by the end of the stream.
  start(R"({"replies":{"m":[{"events":[{"content":"a"},{"hang":true}]}]}})");
  auto reader = send(request());
  ASSERT_TRUE(reader.has_value()) << reader.error();
  orv::agent::CancelToken stop;
  ASSERT_EQ((*reader)->next(5s, &stop).kind, StreamNext::Kind::chunk);
  // next blocks this thread, so the token is fired from another one; the 100 ms give the wait time
  // to begin.
  std::thread presser([&] {
    std::this_thread::sleep_for(100ms);
    stop.fire();
  });
  // The kind tells a stop by the token from the 60 s limit running out, which would give
  // timed_out.
  EXPECT_EQ((*reader)->next(60s, &stop).kind, StreamNext::Kind::cancelled);
  presser.join();
  reader->reset();  // ends the exchange

  // stream_chat reports the stop as the user's.
  ASSERT_TRUE(vendor->set_scenario(R"({"replies":{"m":[{"events":[{"hang":true}]}]}})").has_value());
  // stream_chat takes no origin, so the local server's address goes in through the environment.
  // The variable is removed right after the call and before the ASSERTs, which could leave the
  // test early with it still set for later tests in the process.
  setenv("QV_VENDOR_ORIGIN", vendor->origin().c_str(), 1);
  // A new token, since the first one has already fired.
  orv::agent::CancelToken stop2;
  std::thread presser2([&] {
    std::this_thread::sleep_for(100ms);
    stop2.fire();
  });
  auto r = stream_chat("tok", request(), [](const StreamChunk&) {}, &stop2);
  // Joined before the ASSERT below, because leaving the test with a joinable thread would end the
  // process.
  presser2.join();
  unsetenv("QV_VENDOR_ORIGIN");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "用户已停止");
}

TEST_F(ClientTest, NoHeadersInTimeGivesTheTimeoutText) {
  start(R"({"replies":{"m":[{"no_headers":true}]}})");
  ClientLimits limits;
  limits.header_timeout = 300ms;
  auto reader = send(request(), "tok", limits);
  ASSERT_FALSE(reader.has_value());
  // The 90s is fixed wording: it reads the same with the limit of 300 ms set here. The word
  // timeout makes the error retryable.
  EXPECT_EQ(reader.error(), "LLM 请求失败: connection timeout（90s 未收到响应头）");
}

TEST_F(ClientTest, RefusedConnectionAndBadInputsAreRequestErrors) {
  // No replies are needed; the server runs so that its record can show that nothing arrived.
  start(R"({"replies":{}})");
  // A loopback port with no listener.
  auto refused = send_stream_request_to("http://127.0.0.1:1", "tok", request());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().rfind("LLM 请求失败: connection error: could not connect", 0), 0u) << refused.error();
  EXPECT_TRUE(has_retry_marker(refused.error()));

  // A token that would break the header is refused before anything is sent.
  auto bad_token = send(request(), "tok\r\nX-Injected: 1");
  ASSERT_FALSE(bad_token.has_value());
  EXPECT_EQ(bad_token.error(), "LLM 请求失败: builder error: invalid header value (Authorization)");
  // The error names the header and leaves out its value, so the token does not get into messages
  // or logs.
  EXPECT_EQ(bad_token.error().find("tok"), std::string::npos);

  // Plain http is refused for a remote host but accepted for loopback, where the call above got as
  // far as trying to connect.
  auto plain_remote = send_stream_request_to("http://example.com", "tok", request());
  ASSERT_FALSE(plain_remote.has_value());
  EXPECT_EQ(plain_remote.error().rfind("LLM 请求失败: builder error: plain http", 0), 0u);
  // Of the calls so far only the one with the bad token was aimed at this server, and it was
  // stopped before sending.
  EXPECT_TRUE(requests().empty());

  // An empty token still sends the header (the word and a space; the server trims the space).
  ASSERT_TRUE(vendor->set_scenario(R"({"replies":{"m":[{"text":"x"}]}})").has_value());
  auto empty = send(request(), "");
  ASSERT_TRUE(empty.has_value()) << empty.error();
  auto recorded = requests();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0]["headers"]["authorization"].get<std::string>().rfind("Bearer", 0), 0u);
}

TEST(TransportErrors, KeepTheWordsTheRetryRulesLookFor) {
  struct Case {
    int code;
    bool retryable;
  };
  // CURLcode values: see curl/curl.h.
  const Case cases[] = {
      {28, true},   // operation timed out (connect time-out too)
      {6, true},    // could not resolve host
      {7, true},    // could not connect
      {55, true},   // send error
      {56, true},   // receive error
      {52, true},   // got nothing
      {18, true},   // partial file: body cut
      {61, true},   // bad content encoding
      {35, true},   // TLS handshake
      {92, true},   // HTTP/2 stream
      {60, false},  // certificate rejected
      {3, false},   // malformed URL
      {1, false},   // unsupported protocol
  };
  // Checked in both directions: retryable codes must give a marker word and the others must give
  // none. The text "detail" contains no marker, so any match comes from the wording chosen for the
  // code.
  for (const auto& c : cases) {
    const std::string text = describe_transport_error(c.code, "detail");
    EXPECT_EQ(has_retry_marker(text), c.retryable) << c.code << ": " << text;
    EXPECT_NE(text.find("detail"), std::string::npos);
  }
  // With an empty detail the word has to come from the fixed text for a body that was cut short.
  EXPECT_NE(describe_transport_error(18, "").find("decoding"), std::string::npos);
  // The status text starts with the number. The space that the retry markers ask for comes from
  // the words put before it in the full error message.
  EXPECT_EQ(status_text(429), "429 Too Many Requests");
  EXPECT_EQ(status_text(502), "502 Bad Gateway");
  EXPECT_EQ(status_text(299), "299 <unknown status code>");
}

}  // namespace
