// Argument reading: every argument type against the JSON it accepts and refuses, with the
// exact error texts the page sees.
#include "host/arguments.hpp"
#include "orv/base64.hpp"
#include "host/bridge_message.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace orv::host {
namespace {

using nlohmann::json;

// One row of the table: a read to run, the arguments it sees, and either the value or the exact
// error it must give.
struct Case {
  const char* what;
  std::function<Result<json>(const ArgReader&)> read;
  json args;
  Result<json> expected;
};

// Turns a typed result into a JSON one so that a single table can hold reads of different types.
// An error passes through with its text unchanged.
template <class T>
Result<json> as_json(Result<T> r) {
  if (!r) return fail(r.error());
  return json(*r);
}

// Like as_json for optional reads: an absent value becomes JSON null. A missing key and an
// explicit null therefore look the same in the table, and both are expected as null.
template <class T>
Result<json> opt_json(Result<std::optional<T>> r) {
  if (!r) return fail(r.error());
  return r->has_value() ? json(**r) : json(nullptr);
}

// These readers all ask for the key "k", so the arguments in the table must use that name.
const auto text = [](const ArgReader& r) { return as_json(r.text("k")); };
const auto opt_text = [](const ArgReader& r) { return opt_json(r.opt_text("k")); };
const auto flag = [](const ArgReader& r) { return as_json(r.flag("k")); };
const auto opt_flag = [](const ArgReader& r) { return opt_json(r.opt_flag("k")); };
const auto count = [](const ArgReader& r) { return as_json(r.count("k")); };
const auto whole = [](const ArgReader& r) { return opt_json(r.opt_whole("k")); };
const auto number = [](const ArgReader& r) { return opt_json(r.opt_number("k")); };
const auto bytes = [](const ArgReader& r) { return as_json(r.bytes("k")); };
const auto texts = [](const ArgReader& r) { return as_json(r.text_list("k")); };
const auto array = [](const ArgReader& r) { return opt_json(r.opt_array("k")); };
const auto object = [](const ArgReader& r) { return opt_json(r.opt_object("k")); };
const auto value = [](const ArgReader& r) { return as_json(r.value("k")); };
// A channel is compared by its id alone, so "__CHANNEL__:42" is expected as the number 42.
const auto channel = [](const ArgReader& r) {
  auto c = r.channel("k");
  if (!c) return Result<json>(fail(c.error()));
  return Result<json>(json(c->id));
};

// The prefix holds the key "k" and the command "cmd", so it has to agree with the readers above
// and with the command name used in the loop below.
std::string err(const std::string& reason) { return "invalid args `k` for command `cmd`: " + reason; }
// The reason names the command and key again, so the full text mentions each of them twice.
const std::string missing = err("command cmd missing required key k");

TEST(ArgumentReading, AcceptsAndRefusesByType) {
  // nlohmann::json makes a brace list an object when its elements are all pairs that start with a
  // string, and an array otherwise: {{"k", {1, 2}}} is {"k":[1,2]}. Several rows sit on the edge
  // of a range: 4294967295 is the largest u32 and 4294967296 is refused, and 255 is accepted as a
  // byte where 256 is not. For lists, the error names the element that does not fit, not the list.
  const std::vector<Case> cases = {
      {"text", text, {{"k", "héllo"}}, json("héllo")},
      {"text missing", text, json::object(), fail(missing)},
      {"text null is a type error", text, {{"k", nullptr}}, fail(err("invalid type: null, expected a string"))},
      {"text number", text, {{"k", 5}}, fail(err("invalid type: integer `5`, expected a string"))},
      {"text object", text, {{"k", json::object()}}, fail(err("invalid type: map, expected a string"))},
      {"opt text missing", opt_text, json::object(), json(nullptr)},
      {"opt text null", opt_text, {{"k", nullptr}}, json(nullptr)},
      {"opt text value", opt_text, {{"k", ""}}, json("")},
      {"opt text bool", opt_text, {{"k", true}}, fail(err("invalid type: boolean `true`, expected a string"))},
      {"flag", flag, {{"k", false}}, json(false)},
      {"flag missing", flag, json::object(), fail(missing)},
      {"flag string", flag, {{"k", "true"}}, fail(err("invalid type: string \"true\", expected a boolean"))},
      {"opt flag null", opt_flag, {{"k", nullptr}}, json(nullptr)},
      {"count max", count, {{"k", 4294967295u}}, json(4294967295u)},
      {"count too big", count, {{"k", 4294967296u}}, fail(err("invalid value: integer `4294967296`, expected u32"))},
      {"count negative", count, {{"k", -1}}, fail(err("invalid value: integer `-1`, expected u32"))},
      {"count fraction", count, {{"k", 1.5}}, fail(err("invalid type: floating point `1.5`, expected u32"))},
      {"whole null", whole, {{"k", nullptr}}, json(nullptr)},
      {"whole 64-bit", whole, {{"k", 18446744073709551615u}}, json(18446744073709551615u)},
      {"whole fraction", whole, {{"k", 2.5}}, fail(err("invalid type: floating point `2.5`, expected u64"))},
      {"number int", number, {{"k", 3}}, json(3.0)},
      {"number string", number, {{"k", "3"}}, fail(err("invalid type: string \"3\", expected f64"))},
      {"bytes", bytes, {{"k", {0, 255, 7}}}, json({0, 255, 7})},
      {"bytes out of range", bytes, {{"k", {1, 256}}}, fail(err("invalid value: integer `256`, expected u8"))},
      {"bytes not array", bytes, {{"k", "abc"}}, fail(err("invalid type: string \"abc\", expected a sequence"))},
      {"text list", texts, {{"k", {"a", "b"}}}, json({"a", "b"})},
      {"text list mixed", texts, {{"k", {"a", 1}}}, fail(err("invalid type: integer `1`, expected a string"))},
      {"channel", channel, {{"k", "__CHANNEL__:42"}}, json(42)},
      {"channel bad form", channel, {{"k", "channel:42"}},
       fail(err("invalid channel value `channel:42`, expected a string in the `__CHANNEL__:ID` format"))},
      {"channel no number", channel, {{"k", "__CHANNEL__:"}},
       fail(err("invalid channel value `__CHANNEL__:`, expected a string in the `__CHANNEL__:ID` format"))},
      {"unknown keys are ignored", text, {{"k", "v"}, {"other", 1}}, json("v")},
      // Arrays of byte values are held compactly once read from text; every reader still sees arrays.
      {"bytes empty", bytes, {{"k", json::array()}}, json::array()},
      {"bytes then a larger number", bytes, {{"k", {0, 1, 2, 300}}}, fail(err("invalid value: integer `300`, expected u8"))},
      {"bytes then a negative", bytes, {{"k", {5, -1}}}, fail(err("invalid value: integer `-1`, expected u8"))},
      {"bytes then a fraction", bytes, {{"k", {5, 1.0}}}, fail(err("invalid type: floating point `1`, expected u8"))},
      {"bytes then a text", bytes, {{"k", {5, "6"}}}, fail(err("invalid type: string \"6\", expected u8"))},
      {"bytes nested", bytes, {{"k", {{1}, 2}}}, fail(err("invalid type: sequence, expected u8"))},
      {"text of a byte array", text, {{"k", {1, 2}}}, fail(err("invalid type: sequence, expected a string"))},
      {"text list of a byte array", texts, {{"k", {1, 2}}}, fail(err("invalid type: integer `1`, expected a string"))},
      {"array of bytes", array, {{"k", {0, 255}}}, json({0, 255})},
      {"array of byte arrays", array, {{"k", {{1, 2}, json::array(), {3, 256}}}}, json({{1, 2}, json::array(), {3, 256}})},
      {"object holding byte arrays", object, {{"k", {{"a", {1, 2}}, {"b", {{"c", {9}}}}}}},
       json({{"a", {1, 2}}, {"b", {{"c", {9}}}}})},
      {"value of bytes", value, {{"k", {7, 8}}}, json({7, 8})},
  };
  // Each case twice: arguments given as values, and as the page's text read on the command's thread.
  for (const bool from_text : {false, true}) {
    for (const auto& c : cases) {
      // dump gives the text of the same arguments, so both rounds must end in the same values and
      // the same error texts.
      Arguments args = from_text ? Arguments::unread_json(c.args.dump()) : Arguments(c.args);
      // read comes before the ArgReader is used, because arguments made from text are parsed
      // there. Arguments given as values must pass through it as well.
      ASSERT_TRUE(args.read("cmd")) << c.what;
      ArgReader reader("cmd", args);
      const auto got = c.read(reader);
      // This has to be an ASSERT: the branches below take the value or the error of both results,
      // which is only valid when both have the same outcome. The message prints whichever one was
      // received.
      ASSERT_EQ(got.has_value(), c.expected.has_value())
          << c.what << (from_text ? " (text)" : "") << ": " << (got ? got->dump() : got.error());
      if (got) {
        EXPECT_EQ(*got, *c.expected) << c.what;
      } else {
        EXPECT_EQ(got.error(), c.expected.error()) << c.what;
      }
    }
  }
}

TEST(ArgumentReading, TextIsReadLikeTheJsonParserDoes) {
  // Duplicate keys (the last wins), escapes, big numbers, the byte body form, and refusals.
  for (const std::string text : {R"({"a":1,"a":[1,2],"b":"\u00e9\n","c":[[1,[2,3]],{"d":[]}],"e":-0,"f":1.5e300})",
                                 R"([1,2,3])", R"({"k":[256,1],"m":[1,2,{"x":[0]}],"n":18446744073709551615})"}) {
    auto args = Arguments::unread_json(text);
    // The library's own parser supplies the expected values. With exceptions turned off it returns
    // a discarded value for bad text instead of throwing.
    auto expected = json::parse(text, nullptr, false);
    ASSERT_TRUE(args.read("cmd")) << text;
    if (!expected.is_object()) {
      // Arguments that are not an object: every key reads as missing.
      EXPECT_EQ(ArgReader("cmd", args).text("k").error(), "invalid args `k` for command `cmd`: command cmd missing required key k");
      continue;
    }
    // items() shows what the parser kept. In the first text "a" appears as 1 and then as [1,2], so
    // the reader must give [1,2].
    for (const auto& [key, v] : expected.items()) {
      ArgReader reader("cmd", args);
      EXPECT_EQ(reader.value(key).value(), v) << text << " " << key;
    }
  }
  // Among these are a cut-off array, text after the end of the object, one bracket too many, a
  // number too large for a double (1e400) and a byte that is not valid UTF-8. They all give the
  // same message, with no detail about the cause.
  for (const std::string bad : {"", "{", R"({"a":[1,2,)", R"({"a":1} x)", R"([1,2]])", R"({"f":1e400})", "{\"a\":\"\xff\"}"}) {
    auto args = Arguments::unread_json(bad);
    EXPECT_EQ(args.read("cmd").error(), malformed_message_text) << bad;
  }
  // A byte body given as the text of a byte array.
  auto body = Arguments::unread_bytes("[0,255,7]");
  ASSERT_TRUE(body.read("cmd"));
  EXPECT_TRUE(body.is_bytes());
  // ... or as Base64; text that is not Base64 is a broken message.
  auto base64_body = Arguments::unread_base64("AP8H");
  ASSERT_TRUE(base64_body.read("cmd"));
  EXPECT_TRUE(base64_body.is_bytes());
  // The character * is not in the Base64 alphabet.
  EXPECT_EQ(Arguments::unread_base64("AP*H").read("cmd").error(), malformed_message_text);
  // One Base64 character carries just 6 bits, too few for a byte.
  EXPECT_EQ(Arguments::unread_base64("A").read("cmd").error(), malformed_message_text);
  auto large = std::string("{\"k\":[");
  // The values run from 0 to 255 over and over, so the element at index 300 must be 44. Each
  // number is followed by a comma, and the last comma is then overwritten by the closing bracket.
  for (int i = 0; i < 100000; ++i) large += std::to_string(i % 256) + ",";
  large.back() = ']';
  large += "}";
  auto args = Arguments::unread_json(large);
  ASSERT_TRUE(args.read("cmd"));
  ArgReader reader("cmd", args);
  const auto got = reader.bytes("k").value();
  // The size is asserted first, so a short result is reported as such, and the loop then stops at
  // the first wrong byte instead of printing thousands of failures.
  ASSERT_EQ(got.size(), 100000u);
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], i % 256) << i;
}

TEST(ArgumentReading, BytesMarkedAsBase64ReadAsBytes) {
  std::string all;
  // Covers all 256 byte values, including NUL, which a std::string can hold in the middle.
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  auto args = Arguments::unread_json(nlohmann::json{{"k", {{"$bytes", orv::base64::encode(all)}}},
                                                    {"empty", {{"$bytes", ""}}},
                                                    {"bad", {{"$bytes", "A"}}},
                                                    {"extra", {{"$bytes", ""}, {"x", 1}}}}
                                         .dump());
  // Reading the message succeeds although "bad" holds broken Base64. The error appears when that
  // key is read, so the other keys stay usable. This differs from a whole body given as Base64,
  // where read itself fails.
  ASSERT_TRUE(args.read("cmd"));
  ArgReader reader("cmd", args);
  EXPECT_EQ(reader.bytes("k").value(), std::vector<std::uint8_t>(all.begin(), all.end()));
  EXPECT_TRUE(reader.bytes("empty").value().empty());
  EXPECT_EQ(reader.bytes("bad").error(), "invalid args `bad` for command `cmd`: invalid Base64 text");
  // Only an object of that one key is bytes.
  EXPECT_FALSE(reader.bytes("extra").has_value());
}

TEST(ArgumentReading, ByteBodyFailsEveryRead) {
  // The arguments here are raw bytes instead of an object, so there are no keys to look up.
  Arguments args(std::vector<std::uint8_t>{1, 2, 3});
  ArgReader reader("install_skill_zip", args);
  EXPECT_EQ(reader.text("workDir").error(),
            "invalid args `workDir` for command `install_skill_zip`: command install_skill_zip expected a value for "
            "key workDir but the IPC call used a bytes payload");
  // An optional read fails as well. It does not treat the key as missing and return an empty
  // optional.
  EXPECT_FALSE(reader.opt_text("slug").has_value());
}

}  // namespace
}  // namespace orv::host
