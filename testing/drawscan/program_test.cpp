// The drawscan program run as a child process: command line, reader choice, report, failures.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "dxf_builder.hpp"

// Starts the built drawscan program for real and judges it by exit status, standard output and
// standard error. The fixture gives each test its own folder, where write puts the input and run
// collects both outputs as files. report_of and error_of build on run and check the output form of
// a success or a failure before they hand back the parsed content. The variable declared here
// passes the test's environment on to the child.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using drawscan_test::ascii_drawing;
using drawscan_test::Pairs;
using nlohmann::json;

// The status stays -1 when the program could not be started, which no exit code or signal value
// can equal.
struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Gives an empty string when the file cannot be opened.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class DrawscanProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test name and process id keep tests that run at the same time apart. Clearing the folder
    // first removes what an earlier process with the same id may have left.
    dir_ = fs::path(::testing::TempDir()) /
           ("drawscan_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
            std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const std::string& name, const std::string& data) {
    const fs::path path = dir_ / name;
    // The temporary stream closes at the end of this statement, so the data is written out before
    // the program is started on it.
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }

  // Runs drawscan with `args`; standard output goes to `out_path` when given.
  ProgramRun run(const std::vector<std::string>& args, const std::string& out_path = "") {
    const std::string out_file = out_path.empty() ? (dir_ / "stdout").string() : out_path;
    const std::string err_file = (dir_ / "stderr").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Sending the outputs to files rather than pipes means the child cannot block on a full pipe
    // while the test waits for it to end.
    posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> argv_text = {DRAWSCAN_PROGRAM};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer into argv_text, so that vector must be complete before this loop and stay
    // unchanged until the spawn. The list has to end with a null pointer.
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ProgramRun result;
    // posix_spawn returns the error number itself, and the path is used as given, without a search
    // through PATH.
    const int rc = posix_spawn(&pid, DRAWSCAN_PROGRAM, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return result;
    int status = 0;
    waitpid(pid, &status, 0);
    // Death by a signal is reported as 128 plus its number, for example 139 for signal 11, so a
    // crash cannot pass for the expected exit status 1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // A path chosen by the caller may be a device such as /dev/full, so it is not read back.
    if (out_path.empty()) result.out = file_text(out_file);
    result.err = file_text(err_file);
    return result;
  }

  // Runs drawscan on `path` and expects one report line; returns it parsed.
  json report_of(const fs::path& path) {
    const ProgramRun r = run({path.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The first line break must also be the last character, which proves there is exactly one
    // line.
    EXPECT_TRUE(!r.out.empty() && r.out.back() == '\n' && r.out.find('\n') == r.out.size() - 1) << r.out;
    return json::parse(r.out);
  }

  // Runs drawscan on `path`, expects a failure and returns its error text.
  std::string error_of(const fs::path& path) {
    const ProgramRun r = run({path.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(!r.err.empty() && r.err.back() == '}') << "no line end after the error object: " << r.err;
    const json error = json::parse(r.err);
    // The object may carry nothing besides "error".
    EXPECT_EQ(error.size(), 1u);
    return error.at("error").get<std::string>();
  }

  fs::path dir_;
};

// A header and an ENTITIES section with nothing in it, which is still a complete drawing.
const std::string kEmptyDrawing = ascii_drawing({});

TEST_F(DrawscanProgram, WithoutAPathPrintsUsage) {
  const ProgramRun r = run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "{\"error\":\"用法: drawscan <文件路径.dwg|.dxf>\"}");
}

TEST_F(DrawscanProgram, EmptyDrawingGivesTheZeroReportExactly) {
  // The arguments after the path must change nothing, not even one that looks like an option.
  const ProgramRun r = run({write("empty.dxf", kEmptyDrawing).string(), "ignored", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // Comparing the raw text pins what a parsed comparison would hide: the key order, zero lengths
  // written as 0.0, and the absence of "texts" and "block_refs".
  EXPECT_EQ(r.out,
            "{\"meta\":{\"format\":\"dxf\",\"entity_count\":0,\"layer_count\":0},\"entity_stats\":{},"
            "\"geometry\":{\"line_total_length\":0.0,\"block_instance_count\":0,\"dimension_count\":0},"
            "\"takeoff_summary\":{\"total_entities\":0,\"text_note_count\":0,\"line_total_length\":0.0,"
            "\"block_instance_count\":0,\"dimension_count\":0}}\n");
}

TEST_F(DrawscanProgram, ExtensionChoosesTheReaderAndTheFormatTag) {
  struct Case {
    std::string name;
    std::string format;  // reported format, or empty for the DWG reader
  };
  // All of these go to the DXF reader; only the tag differs. It is the part after the last dot in
  // lower case, for non-ASCII letters too. A name without a dot, with nothing after the dot, or
  // with only a leading dot has no extension and gives the empty tag.
  const std::vector<Case> dxf_cases = {
      {"plan.Dxf", "dxf"}, {"plan", ""}, {"plan.txt", "txt"}, {".dxf", ""}, {"plan.", ""},
      {"Plan.ÄÖ", "äö"},   {"a.b.DXF", "dxf"},
  };
  for (const auto& c : dxf_cases) {
    const json report = report_of(write(c.name, kEmptyDrawing));
    EXPECT_EQ(report["meta"]["format"], c.format) << c.name;
  }
  // An extension that is not valid UTF-8 gives the empty tag.
  EXPECT_EQ(report_of(write("plan.\xFF", kEmptyDrawing))["meta"]["format"], "");

  // ".DWG" in any case selects the DWG reader, which tells a DXF drawing from a DWG one.
  for (const std::string name : {"plan.DWG", "plan.dwg", "plan.Dwg"}) {
    // The content is a valid DXF, so a failure with the DWG prefix proves that the name alone
    // chose the reader.
    const std::string error = error_of(write(name, kEmptyDrawing));
    EXPECT_TRUE(error.starts_with("DWG解析失败: ")) << error;
    EXPECT_NE(error.find("DXF"), std::string::npos) << error;
  }
}

TEST_F(DrawscanProgram, MissingFilesAndFolders) {
  // For DWG a file that cannot be opened has a prefix of its own, while the DXF side uses one
  // prefix for opening and parsing.
  EXPECT_TRUE(error_of(dir_ / "x.dwg").starts_with("DWG打开失败: "));
  EXPECT_TRUE(error_of(dir_ / "x.dxf").starts_with("DXF解析失败: "));
  fs::create_directories(dir_ / "folder.dxf");
  EXPECT_TRUE(error_of(dir_ / "folder.dxf").starts_with("DXF解析失败: "));
  fs::create_directories(dir_ / "folder");
  EXPECT_TRUE(error_of(dir_ / "folder").starts_with("DXF解析失败: "));
}

TEST_F(DrawscanProgram, BadDrawingsFailWithTheDxfErrorText) {
  const std::string complete = ascii_drawing({{0, "LINE"}, {8, "0"}, {10, "1"}, {20, "2"}});
  const std::string binary = drawscan_test::binary_dxf(
      {{0, std::string("SECTION")}, {2, std::string("ENTITIES")}, {0, std::string("LINE")}, {10, 1.0},
       {0, std::string("ENDSEC")}, {0, std::string("EOF")}},
      true);
  // The cuts are found by content. Dropping 9 bytes from the binary drawing removes the 6-byte EOF
  // tag and the last 3 bytes of "ENDSEC", which leaves the string "ENDS" without its terminator.
  // The DWG header is given with its length of 14 because it contains NUL bytes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty file", ""},
      {"DWG named .dxf", std::string("AC1018\0\0\0\0\0\0\x03\x01", 14) + std::string(300, '\x11')},
      {"cut mid-entity", complete.substr(0, complete.find("10\n1\n"))},
      {"non-numeric group code", "0\nSECTION\n2\nENTITIES\nabc\nLINE\n"},
      {"no EOF", complete.substr(0, complete.rfind("0\nEOF"))},
      {"truncated binary", binary.substr(0, binary.size() - 9)},
  };
  for (const auto& [name, data] : cases) {
    const std::string error = error_of(write("bad.dxf", data));
    EXPECT_TRUE(error.starts_with("DXF解析失败: ")) << name << ": " << error;
  }
}

TEST_F(DrawscanProgram, ReadsADwgDrawingAndFailsOnBadOnesWithTheDwgErrorText) {
  const fs::path fixtures = fs::path(DRAWSCAN_FIXTURES) / "dwg";
  const json report = report_of(fixtures / "ixmilia" / "R14.dwg");
  EXPECT_EQ(report["meta"]["format"], "dwg");
  EXPECT_EQ(report["entity_stats"], json::parse(R"({"Line":1})"));

  const std::string sample = file_text(fixtures / "acadsharp-2022" / "sample_AC1018.dwg");
  std::string r12 = "AC1009";
  r12.append(200, '\0');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"zero-length file", ""},
      {"DXF named .dwg", file_text(fixtures / "acadsharp-small" / "xdata.dxf")},
      {"R12 header", r12},
      {"truncated", sample.substr(0, sample.size() / 2)},
      {"flipped byte", [&] {
         // Works on a copy, since the whole sample is also the source of the truncated case.
         std::string flipped = sample;
         flipped[flipped.size() / 2] ^= 0x10;
         return flipped;
       }()},
  };
  for (const auto& [name, data] : cases) {
    const std::string error = error_of(write("bad.dwg", data));
    EXPECT_TRUE(error.starts_with("DWG解析失败: ")) << name << ": " << error;
  }
  // For an old version the prefix is not enough: the message has to name the version found.
  EXPECT_NE(error_of(write("old.dwg", r12)).find("AC1009"), std::string::npos);
}

TEST_F(DrawscanProgram, ErrorTextsAreEscapedAsJson) {
  // The reader quotes the bad group code, quote and backslash included.
  const std::string error = error_of(write("quote.dxf", "0\nSECTION\na\"b\\c\nX\n"));
  // error_of has already parsed the output as JSON, so finding the raw characters here shows they
  // were escaped on the way out and restored.
  EXPECT_NE(error.find("a\"b\\c"), std::string::npos) << error;
}

TEST_F(DrawscanProgram, CountsTextsBlocksLayersAndLengths) {
  // Only x and y count towards the length: the first line measures 3 by 4, so 5, although z runs
  // from 5 to 9. The second adds 1.5 and the third, without points, adds 0, giving 6.5.
  Pairs entities = {
      {0, "LINE"}, {8, "0"}, {10, "0"}, {20, "0"}, {30, "5"}, {11, "3"}, {21, "4"}, {31, "9"},
      {0, "LINE"}, {8, "Walls"}, {10, "1"}, {20, "1"}, {11, "1"}, {21, "2.5"},
      {0, "LINE"}, {8, "walls"},
      {0, "HATCH"}, {8, "Hatch"},
      {0, "DIMENSION"}, {8, "Dims"}, {2, "*D1"},
      {0, "INSERT"}, {8, "0"}, {2, "A"},
      {0, "INSERT"}, {8, "0"}, {2, "A"},
      {0, "INSERT"}, {8, "0"}, {2, "B \"quoted\" \\ name"},
  };
  for (int i = 0; i < 120; ++i) {
    // Even numbers become MTEXT and odd ones TEXT, 60 of each. With the 8 entities above they make
    // 128.
    entities.push_back({0, i % 2 ? "TEXT" : "MTEXT"});
    entities.push_back({8, "T"});
    entities.push_back({1, i == 0 ? "第一 \"q\" \\P" : "t" + std::to_string(i)});
  }
  const json report = report_of(write("plan.dxf", ascii_drawing(entities, "AC1021")));
  EXPECT_EQ(report["meta"]["entity_count"], 128);
  EXPECT_EQ(report["meta"]["layer_count"], 4);  // 0, Walls, walls, T (not Hatch, not Dims)
  // The list stops at 50 texts, the first ones in file order, while text_note_count below still
  // counts all 120.
  ASSERT_EQ(report["texts"].size(), 50u);
  EXPECT_EQ(report["texts"][0], (json{{"content", "第一 \"q\" \\P"}, {"layer", "T"}}));
  EXPECT_EQ(report["texts"][49]["content"], "t49");
  EXPECT_EQ(report["entity_stats"],
            (json{{"Line", 3}, {"Hatch", 1}, {"Dimension", 1}, {"Insert", 3}, {"Text", 60}, {"MText", 60}}));
  EXPECT_EQ(report["block_refs"], (json{{"A", {{"count", 2}}}, {"B \"quoted\" \\ name", {{"count", 1}}}}));
  EXPECT_EQ(report["geometry"], (json{{"line_total_length", 6.5}, {"block_instance_count", 3}, {"dimension_count", 1}}));
  EXPECT_EQ(report["takeoff_summary"], (json{{"total_entities", 128},
                                             {"text_note_count", 120},
                                             {"line_total_length", 6.5},
                                             {"block_instance_count", 3},
                                             {"dimension_count", 1}}));
  // Parsing into json sorts the keys, so their order can be checked only on the raw output of a
  // second run.
  const ProgramRun r = run({(dir_ / "plan.dxf").string()});
  EXPECT_LT(r.out.find("\"meta\""), r.out.find("\"texts\""));
  EXPECT_LT(r.out.find("\"texts\""), r.out.find("\"entity_stats\""));
  EXPECT_LT(r.out.find("\"entity_stats\""), r.out.find("\"block_refs\""));
  EXPECT_LT(r.out.find("\"block_refs\""), r.out.find("\"geometry\""));
  EXPECT_LT(r.out.find("\"geometry\""), r.out.find("\"takeoff_summary\""));
}

TEST_F(DrawscanProgram, NonFiniteLengthIsNullAndBadTextIsReplaced) {
  // 1e400 is too large for a double and reads as infinity, which makes the total infinite. JSON
  // has no such number, so null is written.
  const json inf_report = report_of(write("inf.dxf", ascii_drawing({{0, "LINE"}, {10, "1e400"}, {0, "LINE"}, {11, "1"}})));
  EXPECT_TRUE(inf_report["geometry"]["line_total_length"].is_null());
  EXPECT_TRUE(inf_report["takeoff_summary"]["line_total_length"].is_null());
  EXPECT_FALSE(inf_report.contains("texts"));  // lines only: no texts, no block references
  EXPECT_FALSE(inf_report.contains("block_refs"));
  const json nan_report = report_of(write("nan.dxf", ascii_drawing({{0, "LINE"}, {21, "nan"}})));
  EXPECT_TRUE(nan_report["geometry"]["line_total_length"].is_null());

  const json gbk = report_of(write("gbk.dxf", ascii_drawing({{0, "TEXT"}, {8, "\xB2\xE3"}, {1, "\xD6\xD0\x81\x20\xFF"}},
                                                             "AC1015", "ANSI_936")));
  // D6 D0 is one GBK character. 81 cannot pair with the blank after it, so it alone is replaced
  // and the blank survives; the final FF is replaced as well.
  EXPECT_EQ(gbk["texts"][0]["content"], "中\uFFFD \uFFFD");
  EXPECT_EQ(gbk["texts"][0]["layer"], "层");
}

TEST_F(DrawscanProgram, AFailedReportWriteIsAnError) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  // Opening /dev/full succeeds and writing to it fails for lack of space, so the program notices
  // only if it checks that its output was written.
  const ProgramRun r = run({write("plan.dxf", kEmptyDrawing).string()}, "/dev/full");
  EXPECT_EQ(r.status, 1);
  const json error = json::parse(r.err);
  EXPECT_TRUE(error.at("error").get<std::string>().starts_with("报告写入失败: ")) << r.err;
}

}  // namespace
