// The chunk parser and the event cutter: byte splits, line ends, malformed events, usage.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "llm/sse.hpp"

using namespace orv::llm;

namespace {

// The second line feed makes the blank line that ends an event.
std::string data_event(const std::string& json) { return "data: " + json + "\n\n"; }

// Chunks are drained after each read and once more after finish(), because finish() can still turn
// a leftover without its blank line into chunks. A refused read fails the calling test but doesn't
// stop the loop.
std::vector<StreamChunk> decode_all(const std::vector<std::string>& reads) {
  SseDecoder d;
  std::vector<StreamChunk> out;
  for (const auto& r : reads) {
    EXPECT_TRUE(d.feed(r).has_value());
    while (auto c = d.pop()) out.push_back(std::move(*c));
  }
  d.finish();
  while (auto c = d.pop()) out.push_back(std::move(*c));
  return out;
}

// Both texts hold characters of more than one byte, so that splitting by bytes also cuts inside a
// character.
const std::string kContentA = R"({"choices":[{"index":0,"delta":{"content":"héllo"}}]})";
const std::string kContentB = R"({"choices":[{"index":0,"delta":{"content":"世界"}}]})";

}  // namespace

TEST(ParseSseEvent, TableOfEvents) {
  struct Case {
    const char* name;
    std::string event;
    std::vector<StreamChunk> want;
  };
  // A choice yields one kind of chunk, in this order: finish reason, reasoning, content, tool
  // calls. Whatever ranks lower is dropped, but usage comes in addition and ahead of the finish.
  // Usage counts only beside a "choices" array, which may be empty; a null usage there gives a
  // chunk of zeros. Errors and broken JSON give no chunks. In the row with two data lines, the
  // second starts with a space, so lines are trimmed before the field name is matched.
  const std::vector<Case> cases = {
      {"content", data_event(kContentA), {ContentDelta{"héllo"}}},
      {"no space after data:", "data:" + kContentA + "\n\n", {ContentDelta{"héllo"}}},
      {"reasoning wins over content",
       data_event(R"({"choices":[{"delta":{"reasoning_content":"r","content":"c"}}]})"),
       {ReasoningDelta{"r"}}},
      {"content wins over tool calls",
       data_event(R"({"choices":[{"delta":{"content":"c","tool_calls":[{"index":0,"id":"x"}]}}]})"),
       {ContentDelta{"c"}}},
      {"empty reasoning passed over",
       data_event(R"({"choices":[{"delta":{"reasoning_content":"","content":"c"}}]})"),
       {ContentDelta{"c"}}},
      {"done", "data: [DONE]\n\n", {}},
      {"comment and other fields ignored", ": keep-alive\nevent: message\nid: 4\nretry: 10\n" + data_event(kContentA),
       {ContentDelta{"héllo"}}},
      {"not json", "data: {oops\n\n", {}},
      {"error object", data_event(R"({"error":{"message":"boom"}})"), {}},
      {"usage without choices", data_event(R"({"usage":{"prompt_tokens":5}})"), {}},
      {"usage with empty choices", data_event(R"({"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":2}})"),
       {Usage{StreamUsage{5, 0, 5, 2, 0}}}},
      {"empty choices no usage", data_event(R"({"choices":[]})"), {}},
      {"finish with null usage", data_event(R"({"choices":[{"delta":{},"finish_reason":"stop"}],"usage":null})"),
       {Usage{}, Finish{"stop"}}},
      {"finish hides content", data_event(R"({"choices":[{"delta":{"content":"lost"},"finish_reason":"length"}]})"),
       {Finish{"length"}}},
      {"finish null is not a finish", data_event(R"({"choices":[{"delta":{"content":"x"},"finish_reason":null}]})"),
       {ContentDelta{"x"}}},
      {"choice without delta", data_event(R"({"choices":[{"finish_reason":"stop"}]})"), {}},
      {"second choice ignored", data_event(R"({"choices":[{"delta":{}},{"delta":{"content":"no"}}]})"), {}},
      {"tool call pieces",
       data_event(R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"c1","type":"function","function":{"name":"read","arguments":"{\"p"}},{"index":0,"function":{"arguments":"\"}"}}]}}]})"),
       {ToolCallDelta{1, "c1", "read", "{\"p"}, ToolCallDelta{0, std::nullopt, std::nullopt, "\"}"}}},
      {"tool call with only index and type skipped",
       data_event(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"type":"function"}]}}]})"), {}},
      {"empty id kept", data_event(R"({"choices":[{"delta":{"tool_calls":[{"id":""}]}}]})"),
       {ToolCallDelta{0, std::string(), std::nullopt, ""}}},
      {"fractional and negative index read as 0",
       data_event(R"({"choices":[{"delta":{"tool_calls":[{"index":1.0,"id":"a"},{"index":-1,"id":"b"}]}}]})"),
       {ToolCallDelta{0, "a", std::nullopt, ""}, ToolCallDelta{0, "b", std::nullopt, ""}}},
      {"two data lines joined without a line feed",
       "data: {\"choices\":[{\"delta\":\n data: {\"content\":\"joined\"}}]}\n\n", {ContentDelta{"joined"}}},
      {"CR LF inside an event is trimmed", "data: " + kContentA + "\r\n\r\n", {ContentDelta{"héllo"}}},
  };
  // The parser takes one whole event and keeps nothing between calls that these rows depend on, so
  // they can stand in any order.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_sse_event(c.event), c.want) << c.name;
  }
}

// The five numbers are prompt, cache hits, cache misses, completion and reasoning tokens. Misses
// are taken from their own field if it is there, otherwise they are prompt minus hits: 100 - 30 =
// 70.
TEST(ParseUsage, CountsAndCacheSplit) {
  EXPECT_EQ(parse_usage_text(R"({"prompt_tokens":100,"prompt_cache_hit_tokens":30})"), (StreamUsage{100, 30, 70, 0, 0}));
  // Without the top-level hit count, the nested cached_tokens is used: 100 - 40 = 60.
  EXPECT_EQ(parse_usage_text(R"({"prompt_tokens":100,"prompt_tokens_details":{"cached_tokens":40}})"),
            (StreamUsage{100, 40, 60, 0, 0}));
  // The given miss count of 5 stands, although prompt minus hits would be 70.
  EXPECT_EQ(parse_usage_text(R"({"prompt_tokens":100,"prompt_cache_hit_tokens":30,"prompt_cache_miss_tokens":5})"),
            (StreamUsage{100, 30, 5, 0, 0}));
  // More hits than prompt tokens would give -20; the miss count stops at 0 instead of wrapping
  // round.
  EXPECT_EQ(parse_usage_text(R"({"prompt_tokens":10,"prompt_cache_hit_tokens":30})"), (StreamUsage{10, 30, 0, 0, 0}));
  // 12.0 is not written as an integer, so the prompt count reads as 0, and the misses with it. The
  // other fields are still read.
  EXPECT_EQ(parse_usage_text(
                R"({"prompt_tokens":12.0,"completion_tokens":7,"completion_tokens_details":{"reasoning_tokens":3}})"),
            (StreamUsage{0, 0, 0, 7, 3}));
  // A negative number and a number in quotes both read as 0; neither is an error.
  EXPECT_EQ(parse_usage_text(R"({"prompt_tokens":-1,"completion_tokens":"7"})"), StreamUsage{});
  EXPECT_EQ(parse_usage_text("null"), StreamUsage{});
  EXPECT_EQ(parse_usage_text("[1,2]"), StreamUsage{});
}

// Cuts the stream into three reads and expects the result of a single read, wherever the cuts
// fall: in a field name, a character or a blank line.
TEST(SseDecoder, EveryByteSplitGivesTheSameChunks) {
  // Two events (one with a multi-byte character), a keep-alive comment and [DONE].
  const std::string stream = ": ping\n\n" + data_event(kContentA) + data_event(kContentB) + "data: [DONE]\n\n";
  const std::vector<StreamChunk> want = {ContentDelta{"héllo"}, ContentDelta{"世界"}};
  EXPECT_EQ(decode_all({stream}), want);
  for (std::size_t i = 0; i <= stream.size(); ++i) {
    // The first cut visits every byte; the second moves in steps of 7 to keep the number of pairs
    // down. Starting at i makes the middle read empty, so empty reads are covered too.
    for (std::size_t j = i; j <= stream.size(); j += 7) {
      EXPECT_EQ(decode_all({stream.substr(0, i), stream.substr(i, j - i), stream.substr(j)}), want)
          << "split at " << i << " and " << j;
    }
  }
}

// The same two events with each line end. With CR LF, the pair must count as one line end even
// when its halves arrive in different reads.
TEST(SseDecoder, AcceptsEveryLineEndOfTheStandard) {
  for (const std::string eol : {"\n", "\r\n", "\r"}) {
    const std::string stream = "data: " + kContentA + eol + eol + "data: " + kContentB + eol + eol;
    // Byte by byte, so that a CR LF split across reads is seen too.
    std::vector<std::string> bytes;
    for (char c : stream) bytes.emplace_back(1, c);
    const std::vector<StreamChunk> want = {ContentDelta{"héllo"}, ContentDelta{"世界"}};
    EXPECT_EQ(decode_all(bytes), want) << "line end size " << eol.size();
    // The first event is given as soon as its blank line is in, before the body ends.
    SseDecoder d;
    // With a lone CR, the last byte here could still be the first half of a CR LF. The chunk must
    // be ready anyway: waiting for the next byte would hold it back on a quiet stream.
    ASSERT_TRUE(d.feed("data: " + kContentA + eol + eol).has_value());
    EXPECT_TRUE(d.has_chunk()) << "line end size " << eol.size();
  }
}

// finish() treats what is left as a last event unless it is only white space.
TEST(SseDecoder, LeftoverAtTheEndOfTheBody) {
  // A last event without its blank line is parsed at the end.
  EXPECT_EQ(decode_all({"data: " + kContentA}), (std::vector<StreamChunk>{ContentDelta{"héllo"}}));
  // Only white space left: nothing.
  EXPECT_TRUE(decode_all({data_event(kContentA) + "  \n \r\n"}).size() == 1);
  // A split multi-byte character at the very end becomes U+FFFD but the event is still read.
  const std::string cut = "data: {\"choices\":[{\"delta\":{\"content\":\"a\xE4\xB8\"}}]}";
  // The two bytes are the start of a three-byte character and together become one U+FFFD. The
  // replacement leaves the closing quote alone, so the JSON can still be read.
  EXPECT_EQ(decode_all({cut}), (std::vector<StreamChunk>{ContentDelta{"a\xEF\xBF\xBD"}}));
  // Invalid bytes inside an event are replaced, the event is still parsed.
  EXPECT_EQ(decode_all({data_event("{\"choices\":[{\"delta\":{\"content\":\"x\xFFy\"}}]}")}),
            (std::vector<StreamChunk>{ContentDelta{"x\xEF\xBF\xBDy"}}));
}

// The bound applies to the unfinished event, not to the total fed: the second half passes far more
// through in complete events.
TEST(SseDecoder, BoundsAPartialEvent) {
  SseDecoder d;
  const std::string piece(1 << 20, 'x');
  ASSERT_TRUE(d.feed("data: ").has_value());
  orv::Result<void> r;
  int fed = 0;
  while ((r = d.feed(piece)).has_value() && fed < 40) ++fed;
  ASSERT_FALSE(r.has_value());
  // The 6 bytes of "data: " and 15 pieces of 1 MiB stay below 16 MiB; the next piece would make 16
  // MiB + 6 bytes and is refused. The limit of 40 in the loop only ends the test if no bound takes
  // effect.
  EXPECT_EQ(fed, 15);
  EXPECT_NE(r.error().find("16 MiB"), std::string::npos);
  // A refused read also drops the part already held, so the memory is not kept.
  EXPECT_EQ(d.pending_bytes(), 0u);
  // Many complete events of a large total size are fine.
  SseDecoder ok;
  const std::string ev = data_event(kContentA);
  std::string big;
  while (big.size() < (1u << 20)) big += ev;
  // 20 rounds of at least 1 MiB go well past 16 MiB in total, but each round ends on a blank line
  // and leaves no partial event behind.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(ok.feed(big).has_value());
    while (ok.pop()) {
    }
  }
}
