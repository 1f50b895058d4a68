// Base64 decoding: padded and bare text, wrapped lines, and the texts no encoder makes.

#include "orv/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Checks decode and encode against fixed pairs, refused texts and a round trip over all byte
// values. Decoding skips spaces, tabs and line breaks and accepts missing padding, but reports
// other malformed text as an error.
TEST(Base64, DecodesPaddedBareAndWrappedText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"Zg==", "f"},
      {"Zg", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYmFy", "foobar"},
      {"Zm9v\r\nYmFy\n", "foobar"},
      {" Zm9v\tYg== ", "foob"},
      {"+/+/", std::string("\xfb\xff\xbf", 3)},
      {"AAE=", std::string("\x00\x01", 2)},
  };
  for (const auto& [text, bytes] : cases) {
    const auto got = orv::base64::decode(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, bytes) << text;
  }
}

TEST(Base64, RefusesWhatNoEncoderMakes) {
  // In order: a foreign character, the URL-safe alphabet, text after padding, excess padding, two
  // texts with a single leftover character (6 bits, too few for a byte), and a prefix containing a
  // colon.
  for (const std::string text : {"Zm9v!", "Zm-_", "Zg==Zg", "Zg===", "Z", "Zm9vY", "data:Zg=="}) {
    const auto got = orv::base64::decode(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error(), "invalid Base64 text") << text;
  }
}

TEST(Base64, EncodesWithPaddingAndEveryByteValueRoundTrips) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(orv::base64::encode(bytes), text);
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  // Lengths 256, 255, 254 and 253 leave remainders 1, 0, 2 and 1 when divided by 3, so each
  // padding form is exercised.
  for (std::size_t cut = 0; cut < 4; ++cut) {
    const auto bytes = all.substr(cut);
    EXPECT_EQ(orv::base64::decode(orv::base64::encode(bytes)).value(), bytes) << cut;
  }
}
