/*
 * Runs swap_into_place on real folders in a temporary directory, each known by the text of its
 * version.txt, so the checks can tell which folder ended up where. The parameterised cases run for
 * both the exchange and the renames method and cover a replaced target, a missing target and
 * refused input. The last case uses renames alone, because it depends on the gap between two
 * moves. The result has two layers: the outer one tells whether the swap succeeded, the inner
 * optional holds the old folder's path if there was one.
 */
#include "orv/folder_swap.hpp"

#include "temp_dir.hpp"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using orv::folder_swap::Method;
using orv::folder_swap::swap_into_place;
using orv::testing::read_text;
using orv::testing::TempDir;
using orv::testing::write_text;

class FolderSwap : public ::testing::TestWithParam<Method> {};

TEST_P(FolderSwap, NewFolderTakesThePlaceAndTheOldOneIsHandedBack) {
  TempDir dir;
  write_text(dir / "app/version.txt", "1");
  write_text(dir / "app.new/version.txt", "2");
  auto old = swap_into_place(dir / "app.new", dir / "app", GetParam());
  ASSERT_TRUE(old) << old.error();
  EXPECT_EQ(read_text(dir / "app/version.txt"), "2");
  ASSERT_TRUE(old->has_value());
  EXPECT_EQ(read_text(**old / "version.txt"), "1");
  // With exchange the two folders trade names, so the old one is handed back under the incoming
  // name; with renames nothing may be left there.
  if (GetParam() == Method::exchange) EXPECT_EQ(**old, dir / "app.new");
  else EXPECT_FALSE(fs::exists(dir / "app.new"));
}

TEST_P(FolderSwap, MissingTargetIsAPlainMove) {
  TempDir dir;
  write_text(dir / "app.new/version.txt", "2");
  auto old = swap_into_place(dir / "app.new", dir / "app", GetParam());
  ASSERT_TRUE(old) << old.error();
  EXPECT_FALSE(old->has_value());
  EXPECT_EQ(read_text(dir / "app/version.txt"), "2");
  EXPECT_FALSE(fs::exists(dir / "app.new"));
}

TEST_P(FolderSwap, AFailureMovesNothing) {
  TempDir dir;
  write_text(dir / "app/version.txt", "1");
  // The incoming folder is missing, then a file rather than a folder.
  EXPECT_FALSE(swap_into_place(dir / "app.new", dir / "app", GetParam()));
  write_text(dir / "app.new", "not a folder");
  EXPECT_FALSE(swap_into_place(dir / "app.new", dir / "app", GetParam()));
  EXPECT_EQ(read_text(dir / "app/version.txt"), "1");
  EXPECT_EQ(read_text(dir / "app.new"), "not a folder");
}

INSTANTIATE_TEST_SUITE_P(BothMethods, FolderSwap, ::testing::Values(Method::exchange, Method::renames),
                         [](const auto& info) { return info.param == Method::exchange ? "exchange" : "renames"; });

TEST(FolderSwapRenames, ASecondRenameThatFailsPutsTheOldFolderBack) {
  TempDir dir;
  write_text(dir / "app/version.txt", "1");
  // The new folder lies inside the old one: once the old one has moved aside, the new one is
  // no longer where it was and the second rename fails.
  write_text(dir / "app/nested/version.txt", "2");
  auto old = swap_into_place(dir / "app/nested", dir / "app", Method::renames);
  EXPECT_FALSE(old);
  EXPECT_EQ(read_text(dir / "app/version.txt"), "1");
  EXPECT_EQ(read_text(dir / "app/nested/version.txt"), "2");
}
