// Engine folders, version and port records, and the background-music import on real files.

#include <gtest/gtest.h>

#include <filesystem>

#include "../common/temp_dir.hpp"
#include "engines/bgm_import.hpp"
#include "engines/folders.hpp"

namespace fs = std::filesystem;
using namespace orv::engines;
using orv::testing::read_text;
using orv::testing::TempDir;
using orv::testing::write_text;

namespace {

// The two lambdas in places read root and app at each call, so a test can reset either one midway
// and see the lookups change. dir comes first because the members after it build their paths from
// it during construction.
class EngineFolders : public ::testing::Test {
 protected:
  TempDir dir;
  std::optional<fs::path> root = dir / "root";
  std::optional<fs::path> app = dir / "app";
  Places places{[this] { return root; }, [this] { return app; }, dir / "prog"};
};

TEST_F(EngineFolders, FoldersFollowDataRootAndAppDataDir) {
  EXPECT_EQ(reelkit_dir(places), dir / "app" / "reelkit-bin");
  EXPECT_EQ(sheetkit_dir(places), dir / "app" / "sheetkit-bin");
  EXPECT_EQ(ffmpeg_dir(places), dir / "root" / "video" / "bin");
  EXPECT_EQ(rag_dir(places), dir / "root" / "rag");
  // Without a data root the ffmpeg and rag folders move under the app data folder; once app is
  // reset too, no lookup has a place left and each gives an empty result.
  root.reset();
  EXPECT_EQ(ffmpeg_dir(places), dir / "app" / "video" / "bin");
  EXPECT_EQ(rag_engine_dir(places), dir / "app" / "rag" / "bin");
  app.reset();
  EXPECT_FALSE(reelkit_dir(places));
  EXPECT_FALSE(ffmpeg_dir(places));
  EXPECT_FALSE(rag_dir(places));
  EXPECT_FALSE(rag_engine_exe(places));
}

TEST_F(EngineFolders, RecordsAreTrimmedAndChecked) {
  const auto folder = dir / "v";
  EXPECT_FALSE(read_version(folder));
  EXPECT_FALSE(read_version(std::nullopt));
  for (auto [text, want] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {" \r\n\t", std::nullopt}, {"2.0\r\n", "2.0"}, {"  1.2.3 ", "1.2.3"}}) {
    write_text(folder / "version.txt", text);
    EXPECT_EQ(read_version(folder), want) << text;
  }
  // The port must fit 16 bits: 65535 is read and 70000 is not. A leading plus sign is accepted
  // when digits follow, a minus sign is not, and 0 counts as a valid record.
  for (auto [text, want] : std::vector<std::pair<std::string, std::optional<std::uint16_t>>>{
           {"8765\n", 8765}, {"+8765", 8765}, {"70000", std::nullopt}, {"-1", std::nullopt}, {"abc", std::nullopt},
           {"", std::nullopt}, {"65535", 65535}, {"0", 0}, {"+", std::nullopt}}) {
    write_text(folder / "reelkit.port", text);
    EXPECT_EQ(read_reelkit_port(folder), want) << text;
  }
}

TEST_F(EngineFolders, ReelkitRuntimeMarker) {
  EXPECT_FALSE(reelkit_python_exe(places));
  write_text(dir / "app" / "reelkit-bin" / "main.py", "");
  EXPECT_FALSE(reelkit_python_exe(places));
  write_text(dir / "app" / "reelkit-bin" / "python" / "python", "");
  EXPECT_EQ(reelkit_python_exe(places), dir / "app" / "reelkit-bin" / "python" / "python");
}

TEST_F(EngineFolders, BackgroundMusicNames) {
  // A leading "!" marks the rest as the expected error text; otherwise the string is the stored
  // file name.
  struct Case {
    std::string file;
    std::string stored_or_error;
  };
  // A stored name is u, the number passed to import_bgm, a dash, the cleaned stem and the
  // extension in lower case. Cleaning drops spaces, brackets, dots and exclamation marks, keeps
  // Chinese characters and cuts the stem to 40 characters, so "a.b.c.wav" becomes u42-abc.wav. A
  // file named just ".mp3" has no extension by std::filesystem's rules, which is why its error
  // shows none.
  const std::vector<Case> cases = {
      {"Song.MP3", "u42-Song.mp3"},
      {"my song (live).flac", "u42-mysonglive.flac"},
      {"夜 曲 新.m4a", "u42-夜曲新.m4a"},
      {"a.b.c.wav", "u42-abc.wav"},
      {"!!!.ogg", "u42-.ogg"},
      {std::string(60, 'k') + ".aac", "u42-" + std::string(40, 'k') + ".aac"},
      {"track", "!不支持的音频格式 （支持：.mp3 / .m4a / .aac / .wav / .flac / .ogg）"},
      {".mp3", "!不支持的音频格式 （支持：.mp3 / .m4a / .aac / .wav / .flac / .ogg）"},
      {"clip.mp4", "!不支持的音频格式 .mp4（支持：.mp3 / .m4a / .aac / .wav / .flac / .ogg）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto source = dir / "in" / c.file;
    write_text(source, "audio:" + c.file);
    auto r = import_bgm(places, source.string(), 42);
    if (c.stored_or_error.starts_with("!")) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.stored_or_error.substr(1));
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->name, c.stored_or_error);
    EXPECT_EQ(read_text(dir / "app" / "reelkit-bin" / "storage" / "bgm" / r->name), "audio:" + c.file);
    // Every name an import gives is known as the user's own (an engine install keeps it).
    EXPECT_TRUE(is_imported_bgm_name(r->name));
  }
  // After default.mp3, each name breaks the pattern in one place: no digits after the u, a letter
  // between digits and dash, an upper-case extension, a format outside the list, or another first
  // letter.
  for (const char* engine_file : {"default.mp3", "u-x.mp3", "u12x-y.mp3", "u12-y.MP3", "u12-y.mp4", "x12-y.mp3"}) {
    EXPECT_FALSE(is_imported_bgm_name(engine_file)) << engine_file;
  }
}

TEST_F(EngineFolders, BackgroundMusicFailures) {
  const auto folder = dir / "in" / "folder.mp3";
  fs::create_directories(folder);
  // A folder with a music file's name is reported just like a missing file.
  for (const auto& p : {folder, dir / "in" / "missing.mp3"}) {
    auto r = import_bgm(places, p.string(), 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "文件不存在：" + p.string());
  }
  EXPECT_FALSE(fs::exists(dir / "app"));  // nothing written before the checks pass
  write_text(dir / "in" / "a.mp3", "x");
  app.reset();
  auto r = import_bgm(places, (dir / "in" / "a.mp3").string(), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "无法获取应用配置目录");
  app = dir / "app";
  // A plain file at storage makes it impossible to create storage/bgm below it.
  write_text(dir / "app" / "reelkit-bin" / "storage", "a file where the folder goes");
  r = import_bgm(places, (dir / "in" / "a.mp3").string(), 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("创建 BGM 目录失败：")) << r.error();
}

}  // namespace
