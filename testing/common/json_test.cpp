// The shared JSON helpers: compact text, number form, parsing errors, field access.

#include "orv/json.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

// The table pins where plain digits give way to an exponent: 1e-5 is written 0.00001 but 1e-6
// keeps its exponent, and 1e15 is spelled out but 1e16 is not.
TEST(Json, NumbersInShortestRoundTripForm) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "0.0"},           {1.0, "1.0"},
      {-2.0, "-2.0"},         {0.5, "0.5"},
      {1e-6, "1e-6"},         {1e-5, "0.00001"},
      {1.5e-7, "1.5e-7"},     {123.456, "123.456"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},         {1.5e300, "1.5e300"},
      {-0.001234, "-0.001234"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(orv::json::format_number(value), text) << value;
    // NaN and infinity become null, on which std::stod would throw, so just the finite values are
    // read back.
    if (std::isfinite(value)) {
      EXPECT_EQ(std::stod(text), value) << text;
    }
  }
}

TEST(Json, CompactTextKeepsOrderAndRepairsText) {
  nlohmann::ordered_json v;
  v["z"] = 1;
  v["a"] = nlohmann::ordered_json::array({true, nullptr, 2.5, -3, 18446744073709551615ULL});
  // The slash also ends the \x01 escape, which would otherwise swallow following hex digits. The
  // lone \xff is not valid UTF-8 and must come out as U+FFFD (bytes EF BF BD), while the é passes
  // unescaped.
  v["s"] = std::string("q\"\\\n\x01/é\xff");
  EXPECT_EQ(orv::json::to_text(v),
            "{\"z\":1,\"a\":[true,null,2.5,-3,18446744073709551615],\"s\":\"q\\\"\\\\\\n\\u0001/é\xEF\xBF\xBD\"}");
  // Plain nlohmann::json sorts its keys, so "b", given first, is written after "a".
  nlohmann::json sorted = {{"b", 1e-7}, {"a", "x"}};
  EXPECT_EQ(orv::json::to_text(sorted), "{\"a\":\"x\",\"b\":1e-7}");
  EXPECT_EQ(orv::json::quote("\t中"), "\"\\t中\"");
}

TEST(Json, ParseErrorsAreValuesAndFieldsAreTyped) {
  // The last entry is a quoted string with an invalid UTF-8 byte: writing repairs such text,
  // parsing refuses it.
  for (const char* bad : {"", "{", "{\"a\":}", "[1,]", "nul", "\"\xff\""}) {
    const auto r = orv::json::parse(bad);
    EXPECT_FALSE(r) << bad;
    if (!r) {
      EXPECT_FALSE(r.error().empty());
    }
  }
  const auto ordered = orv::json::parse_ordered("{\"b\":1,\"a\":2}");
  ASSERT_TRUE(ordered);
  EXPECT_EQ(orv::json::to_text(*ordered), "{\"b\":1,\"a\":2}");

  const auto v = orv::json::parse(R"({"s":"t","b":true,"i":-4,"u":18446744073709551615,"f":1.5,"n":null})");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(orv::json::get_string(*v, "s"), "t");
  EXPECT_EQ(orv::json::get_string(*v, "b"), std::nullopt);
  EXPECT_EQ(orv::json::get_bool(*v, "b"), true);
  EXPECT_EQ(orv::json::get_int(*v, "i"), -4);
  // 18446744073709551615 does not fit a signed 64-bit integer, so the answer is empty rather than
  // a wrapped value; likewise 1.5 below is not truncated.
  EXPECT_EQ(orv::json::get_int(*v, "u"), std::nullopt);
  EXPECT_EQ(orv::json::get_int(*v, "f"), std::nullopt);
  EXPECT_EQ(orv::json::get_number(*v, "f"), 1.5);
  EXPECT_EQ(orv::json::get_number(*v, "i"), -4.0);
  EXPECT_EQ(orv::json::get_string(*v, "missing"), std::nullopt);
  EXPECT_EQ(orv::json::get_string(nlohmann::json::array(), "s"), std::nullopt);
}
