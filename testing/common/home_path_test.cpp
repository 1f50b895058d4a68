// The leading "~" of a path, as the permission policy and the file tools both read it.
#include <gtest/gtest.h>

#include "orv/home_path.hpp"

namespace {

TEST(HomePrefix, OnlyALeadingTildeAloneOrBeforeASlashIsTheHomeFolder) {
  const std::optional<std::string> home = "/home/u";
  struct Case {
    const char* path;
    std::optional<std::string> home;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"~", home, "/home/u"},
      {"~/", home, "/home/u/"},
      {"~/.ssh/id_rsa", home, "/home/u/.ssh/id_rsa"},
      {"~//x", home, "/home/u//x"},
      {"a/~/x", home, "a/~/x"},
      {"/~", home, "/~"},
      {"x~", home, "x~"},
      {"", home, ""},
      {"~bob/x", home, std::nullopt},  // another user's home is never looked up
      {"~~", home, std::nullopt},
      {"~/x", std::nullopt, std::nullopt},
      {"plain/x", std::nullopt, "plain/x"},
      {"~/x", std::string(), "/x"},  // an empty HOME, as the shell reads it
  };
  for (const auto& c : cases) EXPECT_EQ(orv::expand_home_prefix(c.path, c.home), c.want) << c.path;
}

}  // namespace
