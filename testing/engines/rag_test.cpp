// The knowledge-base engine runner and the document commands against a stand-in engine (a real
// child process) that checks its command line and environment.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "../common/temp_dir.hpp"
#include "engines/rag_documents.hpp"
#include "orv/json.hpp"
#include "orv/log.hpp"

namespace fs = std::filesystem;
using namespace orv::engines;
using orv::testing::read_text;
using orv::testing::TempDir;
using orv::testing::write_text;
using Json = nlohmann::ordered_json;

namespace {

class RagRunner : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path root = dir / "root";
  fs::path log_file = dir / "calls.jsonl";
  Places places{[this] { return std::optional<fs::path>(root); }, [this] { return std::optional<fs::path>(dir / "app"); },
                dir / "prog"};

  void SetUp() override {
    install_engine(root / "rag" / "bin" / "calvane-rag-mcp");
    ::setenv("ORV_RAG_STANDIN_LOG", log_file.c_str(), 1);
    // The variable outlives a test within the same process, so each one starts again from "ok".
    mode("ok");
  }
  void install_engine(const fs::path& at) {
    fs::create_directories(at.parent_path());
    fs::copy_file(fs::path(ORV_SOURCE_DIR) / "testing/engines/standin_rag_engine.py", at,
                  fs::copy_options::overwrite_existing);
    fs::permissions(at, fs::perms::owner_all);
  }
  static void mode(const char* m) { ::setenv("ORV_RAG_STANDIN", m, 1); }
  // Returns the logged engine starts, one JSON object per line, oldest first. The file is not
  // cleared between runs, so counts add up within a test.
  std::vector<Json> calls() {
    std::vector<Json> out;
    std::istringstream in(read_text(log_file));
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }
  orv::Result<Json> run(std::string op, std::string args, std::uint32_t limit = 30) {
    return rag_manage(places, {std::move(op), std::move(args), limit}, {std::chrono::milliseconds(50), std::chrono::milliseconds(300)});
  }
};

TEST_F(RagRunner, ArgumentsReachTheEngineIntactAndTheResultLineIsFound) {
  const std::string args = R"({"collection":"","path":"C:\\docs\\a \"quoted\" name.pdf"})";
  auto r = run("import", args);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["ok"], true);
  EXPECT_EQ((*r)["args"]["path"], "C:\\docs\\a \"quoted\" name.pdf");
  const auto c = calls();
  ASSERT_EQ(c.size(), 1u);
  // The whole argument text must arrive as one argv element. json::quote wraps it as a JSON
  // string, so parsing the array gives back the same text, with its backslashes and quotes, to
  // compare.
  EXPECT_EQ(c[0]["argv"], Json::parse(R"(["--manage","import",)" + orv::json::quote(args) + "]"));
  EXPECT_EQ(c[0]["data"], (root / "rag").string());
  EXPECT_EQ(c[0]["data_exists"], true);
}

TEST_F(RagRunner, OutcomesTable) {
  struct Case {
    const char* mode;
    std::string expect;  // the result's JSON text, or "!" + the error text
  };
  // Bytes that are not valid UTF-8 come back as U+FFFD, both in a result and in an error text.
  const std::vector<Case> cases = {
      {"two", R"({"first":1})"},
      {"bad_first", R"({"ok":true})"},
      {"empty", "!知识库引擎未返回有效结果："},
      {"fail", "!知识库引擎执行失败：" + [] {
         // Each character takes three bytes in UTF-8, so this text is 900 bytes long; cut at 300
         // bytes it would hold only 100 characters.
         std::string s;
         for (int i = 0; i < 300; ++i) s += "错";
         return s;
       }()},
      {"garbage", "!知识库引擎未返回有效结果：" + std::string(200, 'x')},
      {"invalid_utf8", "{\"ok\":\"\xEF\xBF\xBD\"}"},
      {"invalid_utf8_fail", "!知识库引擎执行失败：bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    mode(c.mode);
    auto r = run("list", "{}");
    if (c.expect.starts_with("!")) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.expect.substr(1));
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->dump(), c.expect);
    }
  }
}

TEST_F(RagRunner, TimeOutEndsTheEnginesWholeGroup) {
  mode("hang");
  // The limit leaves a loaded machine time to start the interpreter and its helper before it ends.
  const auto start = std::chrono::steady_clock::now();
  auto r = run("import_dir", "{}", 4);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "知识库引擎超时（4秒）");
  EXPECT_LT(took, std::chrono::seconds(15));
  const auto helper = read_text(root / "rag" / "helper.pid");
  // An empty number would turn the path below into /proc/stat, which belongs to no process.
  ASSERT_FALSE(helper.empty());
  // The helper the engine started is gone too (reaped by init, or a zombie at most briefly).
  bool gone = false;
  for (int i = 0; i < 50 && !gone; ++i) {
    const auto stat = read_text(fs::path("/proc") / helper / "stat");
    // In a process's stat file the state letter follows the command name in parentheses, so ") Z"
    // means a zombie: it has ended and only waits to be reaped. An empty text means the entry is
    // gone.
    gone = stat.empty() || stat.find(") Z") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone);
}

TEST_F(RagRunner, AProcessLeftHoldingThePipesDoesNotKeepTheRun) {
  mode("grandchild");
  const auto start = std::chrono::steady_clock::now();
  auto r = run("list", "{}");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), R"({"ok":true})");
  // The bound is far below the run's 30-second limit, so a run that waited until then for the
  // pipes to close would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(RagRunner, EngineLookupAndMissingEngine) {
  fs::remove_all(root / "rag");
  auto r = run("list", "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "知识库引擎未安装。请在设置中开启知识库以自动下载，或稍候下载完成后再试。");
  EXPECT_FALSE(fs::exists(root / "rag"));  // nothing created before the engine is found
  // The shipped engine beside the program counts too.
  install_engine(dir / "prog" / "resources" / "calvane-rag-mcp");
  EXPECT_TRUE(run("list", "{}"));
  // Without a data root the data folder is the app data dir's.
  places.ensure_data_root = [] { return std::optional<fs::path>(); };
  // The engine still comes from the program folder; only the place of its data changes.
  ASSERT_TRUE(run("list", "{}"));
  EXPECT_EQ(calls().back()["data"], (dir / "app" / "rag").string());
  places.app_data_dir = [] { return std::optional<fs::path>(); };
  r = run("list", "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "无法定位应用配置目录");
  // A file that is not a program cannot start.
  places = Places{[this] { return std::optional<fs::path>(root); }, {}, {}};
  write_text(root / "rag" / "bin" / "calvane-rag-mcp", "not a program");
  // Without the execute bit the system refuses to start the file, even for root, so the failure
  // comes from the start itself and not from the engine's output.
  fs::permissions(root / "rag" / "bin" / "calvane-rag-mcp", fs::perms::owner_read);
  r = run("list", "{}");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("启动知识库引擎失败：")) << r.error();
}

// ---- The document commands ----

class LogLines : public orv::log::Sink {
 public:
  // Takes the lock because a record may come from a thread other than the test's, and keeps its
  // own copy of the message.
  void write(const orv::log::Record& record) override {
    std::lock_guard lock(mutex);
    lines.push_back(std::string(record.message));
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

TEST_F(RagRunner, DocumentCommandsSendTheirOperations) {
  RagDocuments docs{places};
  std::vector<RagManageRequest> seen;
  // Takes the runner's place to record each request, then passes it on to rag_manage, so the test
  // sees both what was asked and what the engine answered.
  docs.run = [&](const RagManageRequest& request) -> orv::Result<Json> {
    seen.push_back(request);
    return rag_manage(places, request);
  };
  ASSERT_TRUE(docs.import_file("/a \"b\"\\c.pdf", ""));
  ASSERT_TRUE(docs.import_dir("/docs", "team"));
  ASSERT_TRUE(docs.list());
  auto removed = docs.remove("a.pdf", "c1");
  ASSERT_TRUE(removed);
  EXPECT_EQ((*removed)["args"].dump(), R"({"collection":"c1","source":"a.pdf"})");
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].op, "import");
  EXPECT_EQ(seen[0].args, R"({"collection":"","path":"/a \"b\"\\c.pdf"})");
  EXPECT_EQ(seen[0].limit_seconds, 120u);
  EXPECT_EQ(seen[1].op, "import_dir");
  EXPECT_EQ(seen[1].args, R"({"collection":"team","path":"/docs"})");
  EXPECT_EQ(seen[1].limit_seconds, 600u);
  EXPECT_EQ(seen[2].op, "list");
  EXPECT_EQ(seen[2].args, "{}");
  EXPECT_EQ(seen[2].limit_seconds, 30u);
  EXPECT_EQ(seen[3].op, "remove");
  EXPECT_EQ(seen[3].limit_seconds, 30u);
}

TEST_F(RagRunner, FileImportRetriesOnALockedStore) {
  auto sink = std::make_shared<LogLines>();
  orv::log::add_sink(sink);
  RagDocuments docs{places, {std::chrono::milliseconds(50), std::chrono::milliseconds(300)}, std::chrono::milliseconds(300)};
  mode("locked_twice");
  const auto start = std::chrono::steady_clock::now();
  auto r = docs.import_file("/a.pdf", "");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), R"({"imported":1})");
  // Three attempts have two pauses of 300 ms between them, so at least 600 ms must pass.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(600));
  EXPECT_EQ(calls().size(), 3u);
  {
    std::lock_guard lock(sink->mutex);
    ASSERT_EQ(sink->lines.size(), 2u);
    EXPECT_EQ(sink->lines[0], "[rag] import 第 1 次失败（疑似锁冲突），重试：知识库引擎执行失败：Error: database is locked\n");
  }
  // Busy three times: three warnings, then the third error.
  docs.retry_pause = std::chrono::milliseconds(10);
  mode("busy");
  r = docs.import_file("/a.pdf", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "知识库引擎执行失败：Store BUSY, try later");
  // The log file still holds the first three calls, so three more attempts make 6; the sink
  // likewise goes from 2 lines to 5.
  EXPECT_EQ(calls().size(), 6u);
  {
    std::lock_guard lock(sink->mutex);
    EXPECT_EQ(sink->lines.size(), 5u);
  }
  // Any other failure is not retried.
  mode("garbage");
  r = docs.import_file("/a.pdf", "");
  ASSERT_FALSE(r);
  // One more call and no second attempt: 6 + 1 = 7.
  EXPECT_EQ(calls().size(), 7u);
  orv::log::uninstall();
}

}  // namespace
