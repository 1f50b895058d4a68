// The ZIP reader against archives made by Info-ZIP `zip`, python's zipfile and the zstd tool,
// and against a table of hostile archives.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "../common/temp_dir.hpp"
#include "../../app/src/engines/zip/src/decoder.hpp"
#include "orv/zip/zip.hpp"

#include <fmt/format.h>

namespace fs = std::filesystem;
using orv::testing::read_text;
using orv::testing::TempDir;
using orv::testing::write_text;

namespace {

int run(const std::string& command) { return std::system(command.c_str()); }

std::string quote(const fs::path& p) { return "'" + p.string() + "'"; }

// Every entry's content, read through the entry stream in small pieces.
orv::Result<std::map<std::string, std::string>> read_all(orv::zip::Archive& archive) {
  std::map<std::string, std::string> out;
  for (std::size_t i = 0; i < archive.size(); ++i) {
    const auto& e = archive.entry(i);
    std::string content;
    auto r = archive.copy_entry(i, [&](std::span<const std::uint8_t> piece) -> orv::Result<> {
      content.append(reinterpret_cast<const char*>(piece.data()), piece.size());
      return {};
    });
    if (!r) return orv::fail(r.error());
    if (!e.is_directory()) out[e.name] = std::move(content);
  }
  return out;
}

orv::Result<std::map<std::string, std::string>> read_file(const fs::path& path) {
  auto archive = orv::zip::Archive::open_file(path);
  if (!archive) return orv::fail(archive.error());
  return read_all(*archive);
}

// The fixtures are made once for the whole suite; tests that add their own write new names.
class ZipFixtures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new TempDir();
    src_ = *tmp_ / "src";
    out_ = *tmp_ / "out";
    make();
  }
  static void TearDownTestSuite() {
    delete tmp_;
    tmp_ = nullptr;
  }

  static void make() {
    fs::create_directories(out_);
    write_text(src_ / "hello.txt", "hello\n");
    write_text(src_ / "empty.txt", "");
    write_text(src_ / "sub/deeper/notes.md", "# notes\nsome text\n");
    // Larger than the reader's buffers: a compressible part and a part that is not.
    std::string big;
    std::uint32_t x = 12345;
    for (int i = 0; i < 300000; ++i) {
      x = x * 1103515245u + 12345u;
      big.push_back(static_cast<char>(x >> 24));
    }
    for (int i = 0; i < 30000; ++i) big += "line " + std::to_string(i) + " of the big file\n";
    write_text(src_ / "big.bin", big);
    // Long runs and matches farther back than 32 KiB: Deflate64's long lengths and far distances.
    const std::string block = big.substr(0, 40000);
    std::string far = block;
    for (int i = 0; i < 4; ++i) far += std::string(i % 2 == 0 ? 20000 : 70000, 'a') + block;
    write_text(src_ / "far.bin", far);
    ASSERT_EQ(run("python3 " + quote(fs::path(ORV_SOURCE_DIR) / "testing/zip/make_fixtures.py") + " " +
                  quote(src_) + " " + quote(out_)),
              0);
  }

  static std::map<std::string, std::string> source_files() {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(src_))
      if (e.is_regular_file()) files[fs::relative(e.path(), src_).string()] = read_text(e.path());
    return files;
  }

  static inline TempDir* tmp_ = nullptr;
  static inline fs::path src_;
  static inline fs::path out_;
};

TEST_F(ZipFixtures, EveryEntryEqualsItsSource) {
  std::string in_src = "cd " + quote(src_) + " && ";
  ASSERT_EQ(run(in_src + "zip -q -r -0 " + quote(out_ / "zip_stored.zip") + " ."), 0);
  ASSERT_EQ(run(in_src + "zip -q -r -9 " + quote(out_ / "zip_deflate.zip") + " ."), 0);
  // Written to a pipe: zip cannot seek back and uses data descriptors.
  ASSERT_EQ(run(in_src + "zip -q -r - . | cat > " + quote(out_ / "zip_streamed.zip")), 0);
  auto expected = source_files();
  for (const char* name : {"zip_stored.zip", "zip_deflate.zip", "zip_streamed.zip", "py_deflate.zip",
                           "py_bzip2.zip", "py_lzma.zip", "py_zip64.zip", "zstd.zip"}) {
    SCOPED_TRACE(name);
    auto got = read_file(out_ / name);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->size(), expected.size());
    for (const auto& [path, content] : expected) {
      auto it = got->find(path);
      ASSERT_NE(it, got->end()) << path;
      EXPECT_TRUE(it->second == content) << path;
    }
  }
}

// Every method 7-Zip writes into a ZIP: each entry equals what `7zz x` extracts; PPMd is not
// read and says so.
TEST_F(ZipFixtures, SevenZipMethodsMatchSevenZipExtraction) {
  for (const std::string method : {"Copy", "Deflate", "Deflate64", "BZip2", "LZMA", "XZ", "PPMd"}) {
    SCOPED_TRACE(method);
    const auto archive = out_ / ("7z_" + method + ".zip");
    const auto extracted = out_ / ("7z_" + method);
    ASSERT_EQ(run("cd " + quote(src_) + " && 7zz a -bd -bso0 -tzip -mm=" + method + " " + quote(archive) + " ."), 0);
    ASSERT_EQ(run("7zz x -bd -bso0 -o" + quote(extracted) + " " + quote(archive)), 0);
    auto got = read_file(archive);
    if (method == "PPMd") {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), "unsupported Zip archive: Compression method not supported");
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    std::size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(extracted)) {
      if (!e.is_regular_file()) continue;
      ++files;
      const auto rel = fs::relative(e.path(), extracted).string();
      auto it = got->find(rel);
      ASSERT_NE(it, got->end()) << rel;
      EXPECT_TRUE(it->second == read_text(e.path())) << rel;
    }
    EXPECT_EQ(files, got->size());
  }
}

TEST_F(ZipFixtures, MoreThan65535Entries) {
  // More entries than the 16-bit counts hold: python writes the ZIP64 end records.
  ASSERT_EQ(run("python3 -c \"import zipfile\nwith zipfile.ZipFile('" + (out_ / "py_many.zip").string() +
                "', 'w') as z:\n  for i in range(65540): z.writestr('e/%05d' % i, str(i))\""),
            0);
  auto archive = orv::zip::Archive::open_file(out_ / "py_many.zip");
  ASSERT_TRUE(archive) << archive.error();
  ASSERT_EQ(archive->size(), 65540u);
  for (std::size_t i : {std::size_t{0}, std::size_t{65535}, std::size_t{65539}}) {
    std::string content;
    ASSERT_TRUE(archive->copy_entry(i, [&](std::span<const std::uint8_t> p) -> orv::Result<> {
      content.append(reinterpret_cast<const char*>(p.data()), p.size());
      return {};
    }));
    EXPECT_EQ(content, std::to_string(i));
    EXPECT_EQ(archive->entry(i).name, fmt::format("e/{:05}", i));
  }
}

TEST_F(ZipFixtures, StdinEntryWithDataDescriptor) {
  // Both ends are pipes: zip cannot seek back and follows the data with a descriptor.
  ASSERT_EQ(run("cat " + quote(src_ / "big.bin") + " | zip -q - - | cat > " + quote(out_ / "stdin.zip")), 0);
  auto archive = orv::zip::Archive::open_file(out_ / "stdin.zip");
  ASSERT_TRUE(archive) << archive.error();
  ASSERT_EQ(archive->size(), 1u);
  EXPECT_NE(archive->entry(0).flags & 8u, 0u);
  auto got = read_all(*archive);
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->at("-") == read_text(src_ / "big.bin"));
}

TEST_F(ZipFixtures, Zip64RecordsAreRead) {
  // The ZIP64 end record sits right before its locator and the plain end record.
  std::string bytes = read_text(out_ / "py_zip64.zip");
  EXPECT_NE(bytes.find(std::string("PK\x06\x06", 4)), std::string::npos);
  EXPECT_NE(bytes.find(std::string("PK\x06\x07", 4)), std::string::npos);
  std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
  auto archive = orv::zip::Archive::open(orv::zip::memory_source(std::move(data)));
  ASSERT_TRUE(archive) << archive.error();
  EXPECT_EQ(archive->size(), source_files().size());
}

TEST_F(ZipFixtures, NamesInUtf8AndCodePage437) {
  struct Case {
    const char* archive;
    std::vector<std::string> names;
  };
  // unicode_path.zip: the Info-ZIP Unicode Path field names the entry when its CRC matches the
  // stored name; a stale CRC, another version or a field that is not UTF-8 leave CP437, and the
  // UTF-8 flag outranks the field.
  for (const Case& c : {Case{"py_utf8.zip", {"技能/说明.md", "café.txt"}},
                        Case{"cp437.zip", {"café ¢.txt"}},
                        Case{"unicode_path.zip", {"naïve/café.txt", "staleé.txt", "v2é.txt", "badé.txt", "flagged-é.txt"}}}) {
    SCOPED_TRACE(c.archive);
    auto archive = orv::zip::Archive::open_file(out_ / c.archive);
    ASSERT_TRUE(archive) << archive.error();
    std::vector<std::string> names;
    for (const auto& e : archive->entries()) names.push_back(e.name);
    EXPECT_EQ(names, c.names);
    EXPECT_TRUE(read_all(*archive));
  }
}

TEST_F(ZipFixtures, MemoryAndFileSourcesAgree) {
  std::string bytes = read_text(out_ / "py_deflate.zip");
  auto from_memory = orv::zip::Archive::open(orv::zip::memory_view_source(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
  ASSERT_TRUE(from_memory) << from_memory.error();
  auto a = read_all(*from_memory);
  auto b = read_file(out_ / "py_deflate.zip");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(*a == *b);
}

TEST_F(ZipFixtures, EncryptedEntryIsRefused) {
  ASSERT_EQ(run("cd " + quote(src_) + " && zip -q -P secret " + quote(out_ / "enc.zip") + " hello.txt"), 0);
  auto got = read_file(out_ / "enc.zip");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "unsupported Zip archive: Password required to decrypt file");
}

TEST_F(ZipFixtures, HostileArchivesFailWithTheirText) {
  struct Case {
    const char* archive;
    const char* error;
  };
  const Case cases[] = {
      {"bad_crc.zip", "invalid Zip archive: Invalid checksum"},
      {"size_too_small.zip", "invalid Zip archive: entry is larger than its declared size"},
      {"size_too_large.zip", "invalid Zip archive: entry is smaller than its declared size"},
      {"compressed_cut.zip", "invalid Zip archive: compressed data ends too early"},
      {"method_implode.zip", "unsupported Zip archive: Compression method not supported"},
      {"into_next_entry.zip", "invalid Zip archive: overlapping entry data"},
      {"same_offset.zip", "invalid Zip archive: overlapping entry data"},
      {"cut_central_directory.zip", "invalid Zip archive: central directory lies outside the file"},
      {"no_eocd.zip", "invalid Zip archive: Could not find EOCD"},
      {"not_a_zip.zip", "invalid Zip archive: Could not find EOCD"},
      {"lzma_4gib_dictionary.zip", "unsupported Zip archive: LZMA dictionary too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    auto got = read_file(out_ / c.archive);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
  }
  auto missing = orv::zip::Archive::open_file(out_ / "missing.zip");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("i/o error: ")) << missing.error();
}

// A Deflate64 stream fed a few bytes at a time decodes as it does whole, even when the final
// block's header arrives split across two pieces (it once read as "data after the end").
TEST(Deflate64Pieces, SplitHeadersDecodeAsWhole) {
  // The fuzzer's seed: two bytes of piece sizes, then the raw stream.
  const std::string seed = read_text(fs::path(ORV_SOURCE_DIR) / "testing/zip/fuzz-seeds-deflate64/2.bin");
  const std::vector<std::uint8_t> stream(seed.begin() + 2, seed.end());
  auto inflate = [&](std::size_t piece, std::size_t out_piece) -> orv::Result<std::string> {
    auto decoder = orv::zip::detail::make_deflate64_decoder();
    std::string output;
    std::vector<std::uint8_t> buffer(out_piece);
    std::size_t fed = 0;
    std::span<const std::uint8_t> pending;
    for (;;) {
      if (pending.empty() && fed < stream.size()) {
        const auto n = std::min(piece, stream.size() - fed);
        pending = std::span(stream).subspan(fed, n);
        fed += n;
      }
      std::span<std::uint8_t> out(buffer);
      auto done = decoder->run(pending, out, fed == stream.size());
      if (!done) return orv::fail(done.error());
      output.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(buffer.size() - out.size()));
      if (*done) return output;
    }
  };
  const auto whole = inflate(stream.size(), 1 << 16);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->size(), 3037u);
  for (std::size_t piece = 1; piece <= 9; ++piece) {
    for (std::size_t out_piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
      SCOPED_TRACE(fmt::format("piece {} out {}", piece, out_piece));
      const auto pieces = inflate(piece, out_piece);
      ASSERT_TRUE(pieces) << pieces.error();
      EXPECT_TRUE(*pieces == *whole);
    }
  }
}

}  // namespace
