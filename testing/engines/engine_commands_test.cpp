// The engines' commands through the real dispatcher and worker pool: argument errors, the
// progress channel, and a long knowledge-base run that never holds up a quick command.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>

#include "../common/temp_dir.hpp"
#include "engines/engine_commands.hpp"
#include "engines/engine_download.hpp"
#include "host/dispatcher.hpp"
#include "host/page_link.hpp"
#include "nginx.hpp"

namespace fs = std::filesystem;
using namespace orv::host;
using orv::testing::TempDir;
using orv::testing::write_text;

namespace {

// Runs engine commands the way the host does, by name and JSON arguments through a dispatcher, and
// checks the replies as JSON or error text. The fixture points the host's folders at a temporary
// directory and hands out one recording channel for progress. Each call carries a key under which
// its reply and arrival time are stored, so a test can start several calls and then wait for each
// of them. The commands are registered and the host services put into the state registry before
// the first call.
struct Paths : HostPaths {
  fs::path root, app;
  std::optional<fs::path> resolve_data_root() const override { return root; }
  std::optional<fs::path> ensure_data_root() const override { return root; }
  std::optional<fs::path> app_data_dir() const override { return app; }
  orv::Result<std::string> default_work_dir() const override { return orv::fail(std::string("none")); }
};

// Stands in for the page's end of a progress channel. Sends may come from worker threads, so the
// list is filled under a mutex.
struct Sent : orv::records::EventChannel {
  std::mutex m;
  std::vector<std::string> texts;
  orv::Result<void> send(std::string text) override {
    std::lock_guard l(m);
    texts.push_back(std::move(text));
    return {};
  }
};

// Ignores which channel is asked for and gives the same one each time, so a test can read what was
// sent without knowing its number.
struct Opener : ChannelOpener {
  std::shared_ptr<Sent> channel = std::make_shared<Sent>();
  std::shared_ptr<Channel> open(ChannelRef) override { return channel; }
};

// Collects answers with the time they arrived.
struct Answers {
  std::mutex m;
  std::condition_variable cv;
  std::map<std::string, Reply> replies;
  std::map<std::string, std::chrono::steady_clock::time_point> at;
  // Holds a reference to the fixture's Answers, so a test has to wait for the calls it makes
  // before it ends; a later answer would write to a destroyed object.
  struct One : Responder {
    Answers& a;
    std::string key;
    One(Answers& a, std::string k) : a(a), key(std::move(k)) {}
    void answer(Reply r) override {
      std::lock_guard l(a.m);
      // emplace keeps the first reply under a key, so a test needs a new key for each call. Reply
      // and time are stored under one lock, and a waiter that sees the reply can also read the
      // time.
      a.replies.emplace(key, std::move(r));
      a.at.emplace(key, std::chrono::steady_clock::now());
      a.cv.notify_all();
    }
  };
  Reply wait(const std::string& key) {
    std::unique_lock l(m);
    // The limit turns a lost answer into a failure: after 60 seconds without the key, at() throws
    // instead of the test hanging.
    cv.wait_for(l, std::chrono::seconds(60), [&] { return replies.contains(key); });
    return replies.at(key);
  }
};

class EngineCommands : public ::testing::Test {
 protected:
  TempDir dir;
  CommandTable table;
  StateRegistry states;
  // More than one worker, so a call that blocks its thread leaves others free.
  ThreadPoolRunner workers{3};
  // Declared after the table, states and workers it is built from. Commands and services are added
  // in SetUp, after this object exists, so it has to see later changes to them.
  Dispatcher dispatcher{table, states, workers};
  Answers answers;
  std::shared_ptr<Opener> opener = std::make_shared<Opener>();

  void SetUp() override {
    auto paths = std::make_shared<Paths>();
    paths->root = dir / "root";
    paths->app = dir / "app";
    states.manage<HostPaths>(paths);
    // Registered under the base type that the commands look up; the fixture keeps its own typed
    // pointer to read the channel afterwards.
    states.manage<ChannelOpener>(std::static_pointer_cast<ChannelOpener>(opener));
    orv::engines::register_engine_commands(table);
  }
  void call(const std::string& key, const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    dispatcher.dispatch_or_reject(CommandCall{name, Arguments(std::move(args)), std::make_unique<Answers::One>(answers, key)});
  }
};

TEST_F(EngineCommands, ALongImportDoesNotHoldUpAQuickCommand) {
  const auto engine = dir / "root" / "rag" / "bin" / "calvane-rag-mcp";
  fs::create_directories(engine.parent_path());
  // Puts a script under the file name the real engine would have, so the command starts it as the
  // installed engine.
  fs::copy_file(fs::path(ORV_SOURCE_DIR) / "testing/engines/standin_rag_engine.py", engine);
  // The file has to be executable whatever mode the source copy has.
  fs::permissions(engine, fs::perms::owner_all);
  ::setenv("ORV_RAG_STANDIN", "slow", 1);
  const auto start = std::chrono::steady_clock::now();
  call("import", "rag_import_dir", {{"dir", "/docs"}});
  call("cancel", "reelkit_cancel_download");
  const auto cancel = answers.wait("cancel");
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->dump(), R"({"ok":true})");
  // Waiting for the cancel first does not distort the import's time, because times are taken when
  // an answer arrives and not when it is read.
  const auto import = answers.wait("import");
  ASSERT_TRUE(import) << import.error();
  EXPECT_EQ(import->dump(), R"({"slow":true})");
  // The two bounds belong together: the import must really have taken more than 1.4 s, or a quick
  // cancel would prove nothing.
  EXPECT_LT(answers.at["cancel"] - start, std::chrono::milliseconds(500));
  EXPECT_GT(answers.at["import"] - start, std::chrono::milliseconds(1400));
}

TEST_F(EngineCommands, ArgumentErrorsAndMissingEngine) {
  // Four calls on an empty data root: a required key left out, a path of the wrong type, an
  // unknown extra key, and a null for an optional key. The first two fail on their arguments. The
  // last two pass that stage and fail only because no engine is installed.
  call("a", "rag_import_file", {{"collection", "x"}});
  call("b", "reelkit_import_bgm", {{"path", 3}});
  call("c", "rag_list_documents", {{"anything", true}});
  call("d", "rag_remove_document", {{"source", "a.pdf"}, {"collection", nullptr}});
  EXPECT_EQ(answers.wait("a").error(), "invalid args `path` for command `rag_import_file`: command rag_import_file missing required key path");
  EXPECT_TRUE(answers.wait("b").error().starts_with("invalid args `path` for command `reelkit_import_bgm`")) << answers.wait("b").error();
  EXPECT_EQ(answers.wait("c").error(), "知识库引擎未安装。请在设置中开启知识库以自动下载，或稍候下载完成后再试。");
  EXPECT_EQ(answers.wait("d").error(), "知识库引擎未安装。请在设置中开启知识库以自动下载，或稍候下载完成后再试。");
}

TEST_F(EngineCommands, DownloadReportsOnItsChannelAndStatusAnswers) {
  orv::testing::Nginx nginx(dir / "nginx");
  write_text(nginx.www() / "video" / "ffmpeg-6.exe", std::string(3 * 1024 * 1024, 'f'));
  const auto sha = orv::engines::file_sha256(nginx.www() / "video" / "ffmpeg-6.exe");
  write_text(nginx.www() / "video" / "manifest.json", R"({"version":"6","sha256":")" + *sha + R"(","size":3145728})");
  ::setenv("QV_VENDOR_ORIGIN", nginx.origin().c_str(), 1);
  call("dl", "ffmpeg_download", {{"onProgress", "__CHANNEL__:7"}});
  const auto dl = answers.wait("dl");
  ASSERT_TRUE(dl) << dl.error();
  EXPECT_EQ(dl->dump(), R"({"ok":true,"version":"6"})");
  // Of 3 MiB, the first 2 MiB give 66 and the rest 100; the last 100 marks the finished install.
  // The list is read without its mutex, which relies on the last send coming before the reply.
  EXPECT_EQ(opener->channel->texts, (std::vector<std::string>{"66", "100", "100"}));
  call("st", "ffmpeg_status");
  const auto st = answers.wait("st");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->dump(), R"({"downloading":false,"installed":true,"remote_version":"6","version":"6"})");
  // Without a channel argument the command is refused before any download starts.
  call("nochan", "sheetkit_download");
  EXPECT_TRUE(answers.wait("nochan").error().starts_with("invalid args `onProgress` for command `sheetkit_download`"));
}

}  // namespace
