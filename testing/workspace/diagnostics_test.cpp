/*
 * Builds throwaway data roots on disk and checks the JSON that the diagnostics collector makes of
 * them. A fake host answers environment lookups from a map, so a test picks the data root by
 * setting one variable, or leaves the map empty to have none. Files are written first and dated
 * afterwards, because the collector goes by modification time. The tests fix the limits on
 * entries, bytes and lines, and what becomes of text that is not valid UTF-8.
 */
#include "workspace/diagnostics.hpp"

#include "../common/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <map>

namespace fs = std::filesystem;
using namespace orv::workspace;
using orv::testing::TempDir;
using orv::testing::write_text;

namespace {

// An empty map means a machine with nothing set: each lookup gives nullopt, and no drives are
// offered as a fallback. The real environment of the test run is not consulted.
class FakeHost : public orv::platform::Host {
 public:
  std::map<std::string, std::string> vars;
  std::optional<std::string> env(std::string_view name) const override {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  }
  std::optional<fs::path> roaming_app_data_dir() const override {
    auto it = vars.find("XDG_CONFIG_HOME");
    if (it == vars.end()) return std::nullopt;
    return fs::path(it->second);
  }
  std::vector<fs::path> fixed_drives() const override { return {}; }
};

// Explicit dates a day apart make the order independent of how fast the files were written. A
// failed ASSERT_EQ leaves only this helper, not the calling test.
void touch(const fs::path& file, const std::string& when) {
  ASSERT_EQ(std::system(("touch -d '" + when + "' '" + file.string() + "'").c_str()), 0);
}

// Both ends are included and the last line is terminated too: 1 to 250 gives 250 complete lines.
std::string lines_text(int from, int to, const char* eol) {
  std::string out;
  for (int i = from; i <= to; ++i) out += "line " + std::to_string(i) + eol;
  return out;
}

}  // namespace

TEST(Diagnostics, BundleOfCrashReportsAndLogs) {
  TempDir tmp;
  FakeHost host;
  const fs::path root = tmp / "root";
  host.vars["QV_DATA_ROOT"] = root.string();
  const fs::path crash = root / "crash";
  // 40,000 bytes with a three-byte character straddling byte 32,768.
  std::string long_report(32'767, 'a');
  // The character fills offsets 32,767 to 32,769, so a cut at 32,768 bytes would split it. The
  // text is then 32,770 bytes long and 7,230 'b's bring it to 40,000.
  long_report += "中";
  long_report += std::string(40'000 - long_report.size(), 'b');
  write_text(crash / "panic-old.log", "oldest");
  write_text(crash / "panic-long.log", long_report);
  // Exactly at the limit, so it must come back whole and without the truncation mark.
  write_text(crash / "panic-exact.log", std::string(32'768, 'x'));
  fs::create_directories(crash / "a-folder");
  touch(crash / "panic-old.log", "2026-01-01 00:00:00");
  touch(crash / "panic-long.log", "2026-01-03 00:00:00");
  touch(crash / "panic-exact.log", "2026-01-02 00:00:00");
  touch(crash / "a-folder", "2026-01-04 00:00:00");

  write_text(root / "logs" / "older.log", lines_text(1, 10, "\n"));
  write_text(root / "logs" / "newer.log", lines_text(1, 250, "\n"));
  write_text(root / "logs" / "newest.txt", "not a log");
  // std::filesystem takes a name whose only dot is the leading one as all stem, so this file has
  // an empty extension. Like newest.txt it is dated later than newer.log and would be picked if
  // the extension were not checked.
  write_text(root / "logs" / ".log", "no extension");
  touch(root / "logs" / "older.log", "2026-01-01 00:00:00");
  touch(root / "logs" / "newer.log", "2026-01-02 00:00:00");
  touch(root / "logs" / "newest.txt", "2026-01-03 00:00:00");
  touch(root / "logs" / ".log", "2026-01-04 00:00:00");
  write_text(root / "calvane.log", lines_text(1, 400, "\r\n"));

  auto text = collect_diagnostics_bundle(host, "2026-01-05 08:00:00");
  ASSERT_TRUE(text) << text.error();
  // ordered_json keeps the members in the order of the text; the plain json type would sort them
  // and hide a wrong order.
  auto bundle = nlohmann::ordered_json::parse(*text);
  std::vector<std::string> keys;
  for (auto& [k, v] : bundle.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"app_version", "arch", "collected_at", "crash_dir", "data_root", "logs_dir", "os",
                                            "recent_logs", "recent_main_logs", "recent_panics"}));
  EXPECT_EQ(bundle["app_version"], "0.9.9");
  EXPECT_EQ(bundle["os"], "linux");
  EXPECT_EQ(bundle["collected_at"], "2026-01-05 08:00:00");
  EXPECT_EQ(bundle["crash_dir"], crash.string());
  EXPECT_EQ(bundle["data_root"], root.string());
  EXPECT_EQ(bundle["logs_dir"], (root / "logs").string());

  const auto& panics = bundle["recent_panics"];
  ASSERT_EQ(panics.size(), 3u);
  // Newest first, at most three: the folder of 4 January takes a place with empty content, and
  // panic-old.log of 1 January drops out.
  EXPECT_EQ(panics[0]["file"], "a-folder");
  EXPECT_EQ(panics[0]["content"], "");
  EXPECT_EQ(panics[1]["file"], "panic-long.log");
  EXPECT_EQ(panics[1]["content"], std::string(32'767, 'a') + "…[truncated]") << "cut before the straddling character";
  EXPECT_EQ(panics[2]["file"], "panic-exact.log");
  EXPECT_EQ(panics[2]["content"], std::string(32'768, 'x'));

  ASSERT_EQ(bundle["recent_logs"].size(), 200u);
  EXPECT_EQ(bundle["recent_logs"][0], "line 51");
  EXPECT_EQ(bundle["recent_logs"][199], "line 250");
  ASSERT_EQ(bundle["recent_main_logs"].size(), 300u);
  EXPECT_EQ(bundle["recent_main_logs"][0], "line 101");
  EXPECT_EQ(bundle["recent_main_logs"][299], "line 400") << "no carriage returns";
  // Compact: no spaces or line breaks between the members.
  EXPECT_TRUE(text->starts_with(R"({"app_version":"0.9.9","arch":")"));
}

TEST(Diagnostics, TailLines) {
  TempDir tmp;
  // A newline ends a line and does not open another, so "\n" is one empty line and "a\nb\n" is two
  // lines. Empty lines count towards n, a carriage return before the newline is dropped, and one
  // invalid byte empties the whole result.
  struct Case {
    std::string content;
    std::size_t n;
    std::vector<std::string> lines;
  } cases[] = {
      {"", 5, {}},
      {"\n", 5, {""}},
      {"a\nb", 5, {"a", "b"}},
      {"a\nb\n", 5, {"a", "b"}},
      {"a\r\nb\r\n", 1, {"b"}},
      {"\n\nc", 2, {"", "c"}},
      {"a\nb\nc\n", 2, {"b", "c"}},
      {"bad \xff\n", 5, {}},
  };
  for (const auto& c : cases) {
    write_text(tmp / "f", c.content);
    EXPECT_EQ(tail_lines(tmp / "f", c.n), c.lines) << c.content;
  }
  EXPECT_TRUE(tail_lines(tmp / "missing", 5).empty());
}

TEST(Diagnostics, NoRootAtAll) {
  FakeHost host;
  // A missing root is no failure: value() must succeed, with null paths and empty lists.
  auto bundle = nlohmann::json::parse(collect_diagnostics_bundle(host, "t").value());
  EXPECT_TRUE(bundle["crash_dir"].is_null());
  EXPECT_TRUE(bundle["data_root"].is_null());
  EXPECT_TRUE(bundle["logs_dir"].is_null());
  EXPECT_TRUE(bundle["recent_panics"].empty());
  EXPECT_TRUE(bundle["recent_logs"].empty());
  EXPECT_TRUE(bundle["recent_main_logs"].empty());
  EXPECT_FALSE(log_root(host).has_value());
}

TEST(Diagnostics, InvalidTextGivesEmptyContent) {
  TempDir tmp;
  FakeHost host;
  host.vars["QV_DATA_ROOT"] = (tmp / "root").string();
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 cannot continue it. The report keeps its entry
  // with empty content, whereas the main log below loses even its valid "ok" line.
  write_text(tmp / "root" / "crash" / "bad.log", "\xc3\x28");
  write_text(tmp / "root" / "calvane.log", "ok\n\xff\n");
  auto bundle = nlohmann::json::parse(collect_diagnostics_bundle(host, "t").value());
  EXPECT_EQ(bundle["recent_panics"][0]["content"], "");
  EXPECT_TRUE(bundle["recent_main_logs"].empty());
}
