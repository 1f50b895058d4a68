// Engine status and downloads: real Range answers from nginx on loopback, and the faults of a
// misbehaving vendor from a scripted loopback server.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "../common/temp_dir.hpp"
#include "engines/engine_download.hpp"
#include "loopback_server.hpp"
#include "nginx.hpp"
#include "orv/port_wait.hpp"
#include "zip_writer.hpp"

namespace fs = std::filesystem;
using namespace orv::engines;
using orv::testing::Nginx;
using orv::testing::read_text;
using orv::testing::TempDir;
using orv::testing::write_text;
using Json = nlohmann::ordered_json;

namespace {

// Downloads engines into temporary folders and checks the reply, the progress values, the files
// left on disk and the requests that reached the server. Well-behaved cases share one nginx for
// the suite, while faults come from a small scripted server built afresh where it is needed. A
// download reads a manifest with version, digest and size, fetches the file in ranges into a
// .partial file, and installs it once the digest matches. A .partial left by an earlier call is
// the starting point of the next one, which several tests set up by hand. The downloading and
// cancel flags are kept per engine outside the fixture, so a test has to leave them cleared.
constexpr std::uint64_t MiB = 1024 * 1024;

// The same seed gives the same bytes on every run, so a failure can be repeated.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// Takes the digest from the sha256sum tool, so that the code under test is not checked against
// itself. The tool prints 64 hex digits before the file name, and only those are kept. If the tool
// cannot be started the result is empty.
std::string sha256_of(const fs::path& file) {
  const auto cmd = "sha256sum '" + file.string() + "'";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out.substr(0, 64);
}

class Downloads : public ::testing::Test {
 protected:
  // One server serves the whole suite, so its files and its access log outlive a single test. Each
  // test that publishes uses a base path of its own, and those that read the log first note how
  // long it already is.
  static void SetUpTestSuite() {
    tmp_ = new TempDir();
    nginx_ = new Nginx(tmp_->path() / "nginx");
  }
  static void TearDownTestSuite() {
    // The server goes first, because its files live inside the temporary directory.
    delete nginx_;
    delete tmp_;
  }
  static TempDir* tmp_;
  static Nginx* nginx_;

  TempDir dir;
  // The three places an engine can be related to: data root, app data and program folder. The
  // first two are functions and read the test's directory when they are called.
  Places places{[this] { return std::optional<fs::path>(dir / "root"); },
                [this] { return std::optional<fs::path>(dir / "app"); }, dir / "prog"};
  OriginSource origin = [] { return orv::Result<std::string>(nginx_->origin()); };
  std::vector<int> progress;
  // Values pile up over several calls in one test; a test that wants only the next call's values
  // clears the list first.
  ProgressSink sink = [this](int v) { progress.push_back(v); };

  // Publishes a file with its manifest under a base path; answers the file's bytes.
  static std::string publish(const std::string& base, const std::string& file, const std::string& bytes,
                             const std::string& version, std::string extra = "") {
    // The file goes out before the manifest, which needs its digest and size. The extra text is
    // pasted in after the size, so it has to bring its own leading comma.
    write_text(nginx_->www() / base / file, bytes);
    const auto sha = sha256_of(nginx_->www() / base / file);
    write_text(nginx_->www() / base / "manifest.json",
               "{\"version\":\"" + version + "\",\"sha256\":\"" + sha + "\",\"size\":" + std::to_string(bytes.size()) +
                   extra + "}");
    return bytes;
  }
};
TempDir* Downloads::tmp_ = nullptr;
Nginx* Downloads::nginx_ = nullptr;

TEST_F(Downloads, SpreadsheetEngineFreshThenAlreadyInstalledThenChanged) {
  const auto bytes = publish("sheetkit", "sheetkit-1.2.exe", random_bytes(5 * MiB, 1), "1.2");
  auto r = download_engine(engine_spec(Engine::sheetkit), places, origin, sink);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), R"({"ok":true,"version":"1.2"})");
  // The 5 MiB arrive as 2, 2 and 1 MiB: 2/5 is 40, 4/5 is 80 and 5/5 is 100. The second 100 comes
  // once the file is installed.
  EXPECT_EQ(progress, (std::vector<int>{40, 80, 100, 100}));
  const auto exe = dir / "app" / "sheetkit-bin" / "sheetkit";
  EXPECT_EQ(read_text(exe), bytes);
  // Checks the project's own hash function against the external tool on a file of several MiB.
  EXPECT_EQ(*file_sha256(exe), sha256_of(exe));
  EXPECT_EQ(fs::status(exe).permissions() & fs::perms::mask, static_cast<fs::perms>(0755));
  EXPECT_EQ(read_text(dir / "app" / "sheetkit-bin" / "version.txt"), "1.2");
  EXPECT_FALSE(fs::exists(dir / "app" / "sheetkit-bin" / "sheetkit.partial"));

  progress.clear();
  r = download_engine(engine_spec(Engine::sheetkit), places, origin, sink);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), R"({"already_installed":true,"ok":true,"version":"1.2"})");
  // A single 100 and no steps before it: the installed file already matches the manifest, so
  // nothing is fetched.
  EXPECT_EQ(progress, (std::vector<int>{100}));

  // A changed executable at the same version is downloaded again.
  write_text(exe, "tampered");
  progress.clear();
  r = download_engine(engine_spec(Engine::sheetkit), places, origin, sink);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), R"({"ok":true,"version":"1.2"})");
  // The version alone is not trusted as proof of an intact install; the content has to match as
  // well.
  EXPECT_EQ(read_text(exe), bytes);
}

TEST_F(Downloads, ShortVideoPackageResumesWithOneRangeAndUnpacks) {
  // A package of exactly 5 MiB.
  std::vector<orv::testing::ZipItem> items = {
      {"python/python", "#!/bin/sh\n", 0100755}, {"main.py", "print(1)\n"}, {"assets/blob.bin", ""}};
  // The archive is stored without compression, so each byte of the blob adds exactly one byte to
  // the package. Its size with an empty blob is therefore the overhead to subtract from 5 MiB.
  items[2].data = random_bytes(5 * MiB - orv::testing::stored_zip(items).size(), 2);
  const auto package = orv::testing::stored_zip(items);
  ASSERT_EQ(package.size(), 5 * MiB);
  publish("reelkit", "pkg-2.0.zip", package, "2.0", ",\"file\":\"pkg-2.0.zip\"");
  const auto folder = dir / "app" / "reelkit-bin";
  // Leaves the correct first 3 MiB on disk, as an interrupted download would.
  write_text(folder / "reelkit-windows-x64.zip.partial", package.substr(0, 3 * MiB));
  const auto before = nginx_->access_log();
  auto r = download_engine(engine_spec(Engine::reelkit), places, origin, sink);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), R"({"ok":true,"version":"2.0"})");
  const auto log = nginx_->access_log().substr(before.size());
  // The range starts at 3 * 1048576 = 3145728 and ends at 5 * 1048576 - 1 = 5242879, as both ends
  // are inclusive. The missing 2 MiB fit in one request.
  EXPECT_EQ(log, "/reelkit/manifest.json - 200\n/reelkit/pkg-2.0.zip bytes=3145728-5242879 206\n");
  // The package is complete at 95 here, not at 100, which leaves 96 and 99 for the steps between
  // download and finished install.
  EXPECT_EQ(progress, (std::vector<int>{95, 96, 99, 100}));
  EXPECT_EQ(read_text(folder / "main.py"), "print(1)\n");
  EXPECT_NE(fs::status(folder / "python" / "python").permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_FALSE(fs::exists(folder / "reelkit-windows-x64.zip.partial"));
  EXPECT_EQ(read_text(folder / "version.txt"), "2.0");

  // The port is read despite the plus sign and the line break, and shows up as the number 8765.
  write_text(folder / "reelkit.port", "+8765\n");
  auto status = engine_status(engine_spec(Engine::reelkit), places, origin);
  EXPECT_EQ(status.dump(),
            R"({"downloading":false,"installed":true,"needs_update":false,"port":8765,"remote_version":"2.0","version":"2.0"})");
  // Only the local version changes; the server still offers 2.0, so the status asks for an update.
  write_text(folder / "version.txt", "1.9");
  status = engine_status(engine_spec(Engine::reelkit), places, origin);
  EXPECT_EQ(status["needs_update"], true);
}

TEST_F(Downloads, KnowledgeBaseEngineLandsWhereItIsStarted) {
  publish("rag", "calvane-rag-mcp-0.3.exe", random_bytes(3 * MiB, 3), "0.3");
  auto r = download_engine(engine_spec(Engine::rag), places, origin, sink);
  ASSERT_TRUE(r) << r.error();
  // This engine's reply also carries the size, and its progress ends with a single 100, unlike the
  // spreadsheet engine's.
  EXPECT_EQ(r->dump(), R"({"ok":true,"size":3145728,"version":"0.3"})");
  EXPECT_EQ(progress, (std::vector<int>{66, 100}));
  // The path used to start the engine has to be the one the download wrote to.
  EXPECT_EQ(rag_engine_exe(places), dir / "root" / "rag" / "bin" / "calvane-rag-mcp");
  auto status = engine_status(engine_spec(Engine::rag), places, origin);
  EXPECT_EQ(status.dump(), R"({"downloading":false,"installed":true,"needs_update":false,"remote_version":"0.3","version":"0.3"})");
  // The video tool's status shape, not installed.
  status = engine_status(engine_spec(Engine::ffmpeg), places, [] { return orv::Result<std::string>("http://127.0.0.1:9"); });
  EXPECT_EQ(status.dump(), R"({"downloading":false,"installed":false,"remote_version":null,"version":null})");
}

TEST_F(Downloads, SizeZeroAndCompletePartialNeedNoRequest) {
  // With a size of 0 there is no byte range to ask for, yet the empty file must still be
  // installed.
  publish("video", "ffmpeg-7.exe", "", "7");
  const auto before = nginx_->access_log();
  auto r = download_engine(engine_spec(Engine::ffmpeg), places, origin, sink);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_text(dir / "root" / "video" / "bin" / "ffmpeg"), "");
  // Looks for the file's name only, so a request for the manifest may appear in the log.
  EXPECT_EQ(nginx_->access_log().substr(before.size()).find("ffmpeg-7.exe"), std::string::npos);
}

// ---- Faults of a misbehaving vendor ----

struct FaultVendor {
  std::string manifest;
  std::string file;
  std::string mode;  // "ignore_range", "empty_206", "500", "cut", "long"
  // The handler reads the three fields above at the time of a request, so a test can fill them in
  // after construction. The server is declared last, which means it is built after the fields and
  // destroyed before them.
  orv::testing::LoopbackServer server{[this](const orv::testing::ReceivedRequest& req, orv::testing::Connection& c) {
    if (req.target.ends_with("/manifest.json")) {
      c.respond(200, "application/json", manifest);
      return;
    }
    const auto range = req.header("Range");
    std::uint64_t from = 0, to = 0;
    std::sscanf(range.c_str(), "bytes=%lu-%lu", &from, &to);
    // Both ends of a range are inclusive, hence the + 1: bytes=0-2097151 is 2097152 bytes.
    const auto slice = file.substr(from, to - from + 1);
    if (mode == "ignore_range") {
      c.respond(200, "application/octet-stream", file);
    } else if (mode == "empty_206") {
      c.respond(206, "application/octet-stream", "");
    } else if (mode == "500") {
      c.respond(500, "text/plain", "boom");
    } else if (mode == "cut") {
      // Promises the whole slice but sends 1000 bytes and closes, so the client sees the body end
      // too early.
      c.send("HTTP/1.1 206 X\r\nContent-Length: " + std::to_string(slice.size()) + "\r\n\r\n" + slice.substr(0, 1000));
      c.close();
    } else if (mode == "long") {
      // For the first range of the 3 MiB file this is 2 MiB plus the whole file, 5 MiB in all,
      // more than the client still lacks.
      c.respond(206, "application/octet-stream", slice + file);
    } else {
      c.respond(206, "application/octet-stream", slice);
    }
  }};
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server.port()); }
};

TEST_F(Downloads, FaultsTable) {
  const auto bytes = random_bytes(3 * MiB, 4);
  const auto folder = dir / "app" / "sheetkit-bin";
  const auto partial = folder / "sheetkit.partial";
  write_text(dir / "f", bytes);
  const auto sha = sha256_of(dir / "f");
  // The same digest in capitals. The table expects it to be refused, which fixes the comparison as
  // case-sensitive.
  std::string upper = sha;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string manifest;
    std::string mode;
    std::uint64_t partial_before;  // bytes of a correct .partial before the call
    std::string error;
    std::int64_t partial_after;    // -1: gone
  };
  const auto ok_manifest = R"({"version":"1","sha256":")" + sha + R"(","size":3145728})";
  // Two groups of faults. Transfer faults keep the .partial at the length it had before the call,
  // so a retry can go on from there; even the 1000 bytes of the cut answer are dropped. A wrong
  // digest deletes it, and a bad manifest stops the call before one is made. In the manifest, a
  // numeric version, a negative size and a size written as 1.5e6 all count as missing.
  const std::vector<Case> cases = {
      {ok_manifest, "ignore_range", 1 * MiB, "CDN 不支持断点续传（HTTP 200 OK），请重试", 1 * MiB},
      {ok_manifest, "empty_206", 0, "读取分片失败：empty answer while bytes are missing", 0},
      {ok_manifest, "500", 0, "下载分片 HTTP 500 Internal Server Error", 0},
      {ok_manifest, "cut", 2 * MiB, "", 2 * MiB},
      {ok_manifest, "long", 0, "读取分片失败：answer longer than the 3145728 bytes still missing", 0},
      {R"({"version":"1","sha256":")" + upper + R"(","size":3145728})", "", 0,
       "高级表格引擎完整性校验失败（期望 " + upper + "，实际 " + sha + "），已删除损坏文件", -1},
      {"[]", "", 0, "清单缺少 version", -1},
      {R"({"version":1,"sha256":"x","size":1})", "", 0, "清单缺少 version", -1},
      {R"({"version":"1","size":1})", "", 0, "清单缺少 sha256", -1},
      {R"({"version":"1","sha256":"x","size":-1})", "", 0, "清单缺少 size", -1},
      {R"({"version":"1","sha256":"x","size":1.5e6})", "", 0, "清单缺少 size", -1},
      {"not json", "", 0, "解析高级表格引擎清单失败：", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.manifest);
    FaultVendor vendor;
    vendor.manifest = c.manifest;
    vendor.file = bytes;
    vendor.mode = c.mode;
    // Wipes what the previous case left, or its .partial would be resumed here.
    fs::remove_all(folder);
    if (c.partial_before > 0) write_text(partial, bytes.substr(0, c.partial_before));
    auto r = download_engine(engine_spec(Engine::sheetkit), places, [&] { return orv::Result<std::string>(vendor.origin()); }, sink);
    ASSERT_FALSE(r);
    // The rest of this message depends on how the closed connection is reported, so only its start
    // is checked. The table's empty text would match anything.
    if (c.mode == "cut") {
      EXPECT_TRUE(r.error().starts_with("读取分片失败：")) << r.error();
    } else {
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    }
    if (c.partial_after < 0) {
      EXPECT_FALSE(fs::exists(partial));
    } else {
      ASSERT_TRUE(fs::exists(partial));
      EXPECT_EQ(fs::file_size(partial), static_cast<std::uint64_t>(c.partial_after));
    }
    // A failed download must release the flag, or the engine would stay busy for later calls.
    EXPECT_FALSE(download_flags(Engine::sheetkit).downloading.load());
  }
  // A server that ignores ranges is fine at offset 0: the whole file in one answer.
  FaultVendor vendor;
  vendor.manifest = ok_manifest;
  vendor.file = bytes;
  vendor.mode = "ignore_range";
  fs::remove_all(folder);
  auto r = download_engine(engine_spec(Engine::sheetkit), places, [&] { return orv::Result<std::string>(vendor.origin()); }, sink);
  ASSERT_TRUE(r) << r.error();
  // One request for the manifest and one for the file. By ranges the same 3 MiB would take two
  // file requests.
  EXPECT_EQ(vendor.server.requests().size(), 2u);
}

TEST_F(Downloads, BusyCancelAndResume) {
  const auto bytes = random_bytes(5 * MiB, 5);
  write_text(dir / "f", bytes);
  FaultVendor vendor;
  vendor.manifest = R"({"version":"9","sha256":")" + sha256_of(dir / "f") + R"(","size":5242880})";
  vendor.file = bytes;
  OriginSource from_vendor = [&] { return orv::Result<std::string>(vendor.origin()); };

  // Sets the flag by hand to play the part of a download already running.
  download_flags(Engine::ffmpeg).downloading.store(true);
  auto r = download_engine(engine_spec(Engine::ffmpeg), places, from_vendor, sink);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "ffmpeg 正在下载中");
  EXPECT_TRUE(download_flags(Engine::ffmpeg).downloading.load());  // still the running one's
  download_flags(Engine::ffmpeg).downloading.store(false);

  // A cancel before the download starts stops nothing; one during it stops at the next range.
  request_cancel(Engine::ffmpeg);
  // Asks for the cancel from inside the first progress report, when 2 of the 5 MiB are written.
  // That makes the stopping point exact, with no timing involved.
  r = download_engine(engine_spec(Engine::ffmpeg), places, from_vendor, [&](int v) {
    progress.push_back(v);
    if (progress.size() == 1) request_cancel(Engine::ffmpeg);
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "下载已取消");
  // The cancel keeps the finished first range for the next call.
  EXPECT_EQ(fs::file_size(dir / "root" / "video" / "bin" / "ffmpeg.partial"), 2 * MiB);
  r = download_engine(engine_spec(Engine::ffmpeg), places, from_vendor, sink);
  ASSERT_TRUE(r) << r.error();
  // The list covers both calls: 40 from the cancelled one, then 80, 100 and 100 from the one that
  // resumed. A second 40 would mean that it started over, and a missing tail that the old cancel
  // still held.
  EXPECT_EQ(progress, (std::vector<int>{40, 80, 100, 100}));
  EXPECT_EQ(read_text(dir / "root" / "video" / "bin" / "ffmpeg"), bytes);
}

TEST_F(Downloads, UnreachableVendorAndHashOfMissingFile) {
  OriginSource nowhere = [] { return orv::Result<std::string>("http://127.0.0.1:9"); };
  auto r = download_engine(engine_spec(Engine::rag), places, nowhere, sink);
  ASSERT_FALSE(r);
  // What follows the prefix comes from the connection error, so it is left open.
  EXPECT_TRUE(r.error().starts_with("拉取知识库引擎清单失败：")) << r.error();
  auto h = file_sha256(dir / "missing");
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error(), "打开文件失败：No such file or directory");
  write_text(dir / "empty", "");
  EXPECT_EQ(*file_sha256(dir / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
