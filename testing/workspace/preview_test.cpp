/*
 * Checks the file preview: which paths may be read, how large a file may be, and how its bytes
 * reach the caller. A path must be absolute and, after links are resolved, lie inside the work
 * directory or the application root. The command then hands the bytes over as one JSON array text,
 * or in pieces where the responder opens a byte stream. Because the command owns its responder,
 * the tests collect results in shared records that outlive the call.
 */
#include "workspace/preview.hpp"

#include "../common/temp_dir.hpp"
#include "host/dispatcher.hpp"
#include "host/json_text_reply.hpp"
#include "orv/log.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

namespace fs = std::filesystem;
using namespace orv::workspace;
using orv::testing::TempDir;
using orv::testing::write_text;

namespace {

// Members are initialized in declaration order, so tmp has to stay first: the other paths are
// built from it.
struct PreviewDirs {
  TempDir tmp;
  fs::path work = tmp / "work";
  // The name starts with "work", so a plain string prefix test would wrongly count it as inside
  // the work directory.
  fs::path work2 = tmp / "work2";
  fs::path root = tmp / "root";
  PreviewDirs() {
    write_text(work / "a.txt", "hi");
    write_text(work / "empty", "");
    write_text(work2 / "b.txt", "sibling");
    write_text(root / "r.txt", "root");
    write_text(tmp / "outside.txt", "outside");
    // The two links point in opposite directions: one sits inside and leads out, the other sits
    // outside and leads in. The target decides, not the place of the link.
    fs::create_symlink(tmp / "outside.txt", work / "escape");
    fs::create_symlink(work / "a.txt", tmp / "link-in");
    // Neither the folder nor the pipe is a regular file. The pipe has no writer, so a plain
    // blocking open for reading would hang; it has to be refused before that.
    fs::create_directories(work / "folder");
    ::mkfifo((work / "pipe").c_str(), 0600);
  }
};

}  // namespace

TEST(Preview, ServesAndRefuses) {
  PreviewDirs d;
  const std::optional<std::string> work = d.work.string();
  const std::optional<fs::path> root = d.root;
  const std::string outside_text = "仅允许预览工作目录或应用数据目录内的文件";
  // A work directory that is absent, blank or missing on disk is no error in itself: files under
  // the root stay readable, while files in the work directory lose their permission.
  struct Case {
    std::string path;
    std::optional<std::string> work_dir;
    std::string expect;  // the bytes, or "!" + the error (prefix for system texts)
  } cases[] = {
      {(d.work / "a.txt").string(), work, "hi"},
      {(d.work / "empty").string(), work, ""},
      {(d.tmp / "link-in").string(), work, "hi"},  // named through a link: both sides canonical
      {(d.root / "r.txt").string(), work, "root"},
      {(d.root / "r.txt").string(), std::nullopt, "root"},
      {(d.root / "r.txt").string(), "   ", "root"},
      {(d.root / "r.txt").string(), (d.tmp / "missing").string(), "root"},
      {"work/a.txt", work, "!预览路径必须是绝对路径"},
      {"", work, "!预览路径必须是绝对路径"},
      {(d.work / "nothing").string(), work, "!文件不存在或不可读: "},
      {(d.work / "folder").string(), work, "!目标不是文件"},
      {(d.work / "pipe").string(), work, "!目标不是文件"},
      {(d.work / "escape").string(), work, "!" + outside_text},
      {(d.work2 / "b.txt").string(), work, "!" + outside_text},
      {(d.work / "a.txt").string(), std::nullopt, "!" + outside_text},
      {(d.work / "a.txt").string(), "", "!" + outside_text},
  };
  for (const auto& c : cases) {
    auto r = read_preview_file(c.path, c.work_dir, root);
    // The "!" marks an expected error. Comparing the start is enough, because the text for an
    // unreadable file goes on with a system message.
    if (c.expect.starts_with("!")) {
      ASSERT_FALSE(r) << c.path;
      EXPECT_TRUE(r.error().starts_with(c.expect.substr(1))) << c.path << ": " << r.error();
    } else {
      ASSERT_TRUE(r) << c.path << ": " << r.error();
      EXPECT_EQ(*r, c.expect) << c.path;
    }
  }
}

TEST(Preview, SizeLimitIsOneHundredMebibytes) {
  TempDir tmp;
  const fs::path file = tmp / "big.bin";
  // truncate makes a sparse file, so the 100 * 1024 * 1024 = 104857600 bytes take almost no disk
  // space. Exactly this size is still accepted.
  ASSERT_EQ(std::system(("truncate -s 104857600 '" + file.string() + "'").c_str()), 0);
  auto at_limit = read_preview_file(file.string(), tmp.path().string(), std::nullopt);
  ASSERT_TRUE(at_limit) << at_limit.error();
  EXPECT_EQ(at_limit->size(), 104857600u);
  ASSERT_EQ(std::system(("truncate -s 104857601 '" + file.string() + "'").c_str()), 0);
  // One byte more is refused. The size in the message is rounded to whole megabytes, so both
  // numbers read 100MB.
  EXPECT_EQ(read_preview_file(file.string(), tmp.path().string(), std::nullopt).error(),
            "文件 100MB 超过预览上限 100MB，请用外部软件打开");
}

TEST(Preview, BytesAreWrittenAsAJsonArray) {
  EXPECT_EQ(byte_array_json(""), "[]");
  // The length is passed because the data starts with a zero byte, where a plain C string would
  // end. The values cover one, two and three digits, and 0xFF must come out as 255, not -1.
  EXPECT_EQ(byte_array_json(std::string("\0\x09\x0a\x63\x64\xff", 6)), "[0,9,10,99,100,255]");
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  auto parsed = nlohmann::json::parse(byte_array_json(all));
  ASSERT_EQ(parsed.size(), 256u);
  for (int b = 0; b < 256; ++b) EXPECT_EQ(parsed[b].get<int>(), b);
}

TEST(Preview, ContainmentIsByWholeComponents) {
  EXPECT_TRUE(lies_inside("/a/work/x", "/a/work"));
  EXPECT_TRUE(lies_inside("/a/work/x/y", "/a/work/"));
  // A match has to end at a path separator: "/a/work" is a prefix of the text "/a/work2/x" but not
  // a parent folder of it.
  EXPECT_FALSE(lies_inside("/a/work2/x", "/a/work"));
  EXPECT_FALSE(lies_inside("/a", "/a/work"));
  EXPECT_TRUE(lies_inside("/x", "/"));
}

TEST(Preview, TheCommandAnswersWithJsonTextThroughTheResponder) {
  TempDir tmp;
  write_text(tmp / "f", "AB");
  orv::host::CommandTable table;
  register_preview_commands(table);
  // Records which of the two ways the command answered, so a test can tell a JSON text from an
  // ordinary reply.
  struct TextResponder : orv::host::JsonTextResponder {
    std::optional<orv::host::Reply> value;
    std::optional<orv::Result<std::string>> text;
    void answer(orv::host::Reply r) override { value = std::move(r); }
    void answer_json_text(orv::Result<std::string> t) override { text = std::move(t); }
  };
  orv::host::StateRegistry states;
  auto run = [&](nlohmann::json args) {
    auto seen = std::make_shared<TextResponder>();
    // The call takes its responder as a unique_ptr and may destroy it. This forwarder is given
    // away while the shared record stays readable.
    struct Forward : orv::host::JsonTextResponder {
      std::shared_ptr<TextResponder> to;
      explicit Forward(std::shared_ptr<TextResponder> t) : to(std::move(t)) {}
      void answer(orv::host::Reply r) override { to->answer(std::move(r)); }
      void answer_json_text(orv::Result<std::string> t) override { to->answer_json_text(std::move(t)); }
    };
    orv::host::CommandCall call{"preview_read_file", orv::host::Arguments(std::move(args)), std::make_unique<Forward>(seen)};
    orv::host::run_command(*table.find("preview_read_file"), std::move(call), states);
    return seen;
  };
  auto ok = run({{"path", (tmp / "f").string()}, {"workDir", tmp.path().string()}});
  ASSERT_TRUE(ok->text.has_value());
  EXPECT_EQ(ok->text->value(), "[65,66]");
  auto refused = run({{"path", "rel"}, {"workDir", nullptr}});
  // A refusal comes as an ordinary reply, not through the text path.
  ASSERT_TRUE(refused->value.has_value());
  EXPECT_EQ(refused->value->error(), "预览路径必须是绝对路径");
  auto missing = run({{"workDir", tmp.path().string()}});
  ASSERT_TRUE(missing->value.has_value());
  // A missing path argument still produces an answer, holding an error.
  EXPECT_FALSE(*missing->value);
}

TEST(Preview, DefaultResponderParsesTheText) {
  struct Plain : orv::host::Responder {
    std::optional<orv::host::Reply> value;
    void answer(orv::host::Reply r) override { value = std::move(r); }
  } plain;
  // Plain has no method for JSON text, so the free function parses the text and passes the value
  // to answer().
  orv::host::answer_json_text(plain, std::string("[1,2]"));
  // First that an answer came at all, then that it holds a value and not an error.
  ASSERT_TRUE(plain.value && *plain.value);
  EXPECT_EQ(**plain.value, orv::host::JsonValue::parse("[1,2]"));
}

// Over the page's byte path the file goes in pieces as it is read, the checks before any byte.
TEST(Preview, TheCommandStreamsTheFileWhereTheResponderTakesAStream) {
  TempDir tmp;
  // 3 MiB + 17 is 3145745, an odd size, so the file cannot divide evenly into pieces of an even
  // size and the remainder has to arrive as well.
  std::string content(3 * 1024 * 1024 + 17, '\0');
  // As 7 is odd, the pattern takes on all 256 byte values before it repeats; index 37 gives 259 &
  // 255 = 3.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7) & 255);
  write_text(tmp / "f", content);
  // Shared by the responder and its stream. An empty optional means that the matching call never
  // came.
  struct Seen {
    std::vector<std::string> pieces;
    std::optional<orv::Result<>> finished;
    std::optional<orv::host::Reply> value;
    std::optional<std::uint64_t> length;
  };
  struct Stream : orv::host::ByteStream {
    std::shared_ptr<Seen> seen;
    explicit Stream(std::shared_ptr<Seen> s) : seen(std::move(s)) {}
    orv::Result<> write(std::string bytes) override {
      seen->pieces.push_back(std::move(bytes));
      return {};
    }
    void finish(orv::Result<> outcome) override { seen->finished = std::move(outcome); }
  };
  struct StreamResponder : orv::host::JsonTextResponder {
    std::shared_ptr<Seen> seen;
    explicit StreamResponder(std::shared_ptr<Seen> s) : seen(std::move(s)) {}
    void answer(orv::host::Reply r) override { seen->value = std::move(r); }
    // Falling back to text leaves a value here, which the check for an empty value after the run
    // would catch.
    void answer_json_text(orv::Result<std::string>) override { seen->value = orv::fail(std::string("as text")); }
    // Receives the length before the first piece. Storing it also records that a stream was
    // opened.
    std::unique_ptr<orv::host::ByteStream> open_byte_stream(std::optional<std::uint64_t> length) override {
      seen->length = length;
      return std::make_unique<Stream>(seen);
    }
  };
  orv::host::CommandTable table;
  register_preview_commands(table);
  orv::host::StateRegistry states;
  auto run = [&](nlohmann::json args) {
    auto seen = std::make_shared<Seen>();
    orv::host::CommandCall call{"preview_read_file", orv::host::Arguments(std::move(args)),
                                std::make_unique<StreamResponder>(seen)};
    orv::host::run_command(*table.find("preview_read_file"), std::move(call), states);
    return seen;
  };
  auto ok = run({{"path", (tmp / "f").string()}, {"workDir", tmp.path().string()}});
  ASSERT_TRUE(ok->finished.has_value());
  EXPECT_TRUE(ok->finished->has_value());
  EXPECT_FALSE(ok->value.has_value());
  // An unset length compares unequal to a number, so this also fails when no stream was opened.
  EXPECT_EQ(ok->length, content.size());
  EXPECT_GT(ok->pieces.size(), 1u);
  std::string joined;
  for (const auto& p : ok->pieces) joined += p;
  EXPECT_EQ(joined, content);
  // A refusal answers as before, and no stream is opened.
  auto refused = run({{"path", (tmp / "f").string()}, {"workDir", (tmp / "elsewhere").string()}});
  // The length is set only when a stream is opened, so an empty one proves that the refusal came
  // first.
  EXPECT_FALSE(refused->length.has_value());
  ASSERT_TRUE(refused->value.has_value());
  EXPECT_EQ(refused->value->error(), "仅允许预览工作目录或应用数据目录内的文件");
}
