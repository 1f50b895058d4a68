// The page's own downloads: which URLs count, the file name made safe, and a free path.
#include "host/page_downloads.hpp"

#include <gtest/gtest.h>

#include <set>

namespace orv::host {
namespace {

TEST(PageDownloads, OnlyThePageOwnBlobsCount) {
  EXPECT_TRUE(is_app_blob_url("blob:orvanta://app/6f1c0e6a-1b2c-4d5e-8f90-0a1b2c3d4e5f"));
  // The whole host must match: application begins with app and is still refused, as is an app
  // address without the blob prefix.
  for (const char* url : {"orvanta://app/index.html", "blob:https://example.com/x", "blob:orvanta://application/x",
                          "blob:null/6f1c", "https://example.com/a.md", "data:text/plain,hi", "blob:"}) {
    EXPECT_FALSE(is_app_blob_url(url)) << url;
  }
}

TEST(PageDownloads, SuggestedNamesBecomeOneSafeFileName) {
  const std::pair<std::string, std::string> cases[] = {
      {"orvanta-chat_2026-12-17.md", "orvanta-chat_2026-12-17.md"},
      {"../../.bashrc", "bashrc"},
      {"C:\\Users\\x\\evil.md", "evil.md"},
      {"a/b/mindmap-1.png", "mindmap-1.png"},
      {"line\nbreak\t.md", "linebreak.md"},
      {"..", "download"},
      {"", "download"},
      {"  . hidden  ", "hidden"},
      {"报告.md", "报告.md"},
  };
  // Only the last path part survives, then its leading dots and spaces go: ../../.bashrc gives
  // .bashrc, then bashrc. If nothing is left, the name is download.
  for (const auto& [in, want] : cases) EXPECT_EQ(safe_download_name(in), want) << in;
  // Long names are cut at 200 bytes, never inside a character.
  const auto cut = safe_download_name(std::string(199, 'a') + "é.md");
  // The é takes bytes 200 and 201, so it would cross the limit; it is dropped whole along with the
  // ending, leaving 199.
  EXPECT_EQ(cut, std::string(199, 'a'));
}

TEST(PageDownloads, AnExistingFileIsNeverTheTarget) {
  std::set<std::string> taken;
  const auto is_taken = [&](const std::filesystem::path& p) { return taken.contains(p.filename().string()); };
  EXPECT_EQ(free_download_path("/d", "chat.md", is_taken), "/d/chat.md");
  taken = {"chat.md", "chat (2).md"};
  // Numbering starts at 2 and goes on to the first free name; the number stands before the last
  // extension only.
  EXPECT_EQ(free_download_path("/d", "chat.md", is_taken), "/d/chat (3).md");
  taken = {"README"};
  EXPECT_EQ(free_download_path("/d", "README", is_taken), "/d/README (2)");
  taken = {"archive.tar.gz"};
  EXPECT_EQ(free_download_path("/d", "archive.tar.gz", is_taken), "/d/archive.tar (2).gz");
}

}  // namespace
}  // namespace orv::host
