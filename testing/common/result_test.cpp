/*
 * Checks both outcomes of the result type: half(8) holds 4, half(3) tests false, keeps its text
 * and makes value_or(-1) give -1, and an empty Result<> counts as success.
 */
#include "orv/result.hpp"

#include <gtest/gtest.h>

namespace {

orv::Result<int> half(int n) {
  if (n % 2 != 0) return orv::fail("奇数: " + std::to_string(n));
  return n / 2;
}

orv::Result<> check(bool ok) {
  if (!ok) return orv::fail("失败");
  return {};
}

TEST(Result, CarriesValueOrText) {
  auto good = half(8);
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 4);
  auto bad = half(3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "奇数: 3");
  EXPECT_EQ(bad.value_or(-1), -1);
  EXPECT_TRUE(check(true));
  EXPECT_EQ(check(false).error(), "失败");
}

}  // namespace
