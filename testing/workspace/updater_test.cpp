#include "workspace/minisign.hpp"
#include "workspace/update_commands.hpp"
#include "workspace/updater_plugin.hpp"
#include "workspace/updater.hpp"

#include "../common/temp_dir.hpp"
#include "host/dispatcher.hpp"
#include "host/page_link.hpp"
#include "standin_vendor.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cstdlib>
#include <mutex>

namespace fs = std::filesystem;
using namespace orv::workspace;
namespace minisign = orv::minisign;
using orv::testing::read_text;
using orv::testing::TempDir;
using orv::testing::write_text;

namespace {

// Gives the raw status of std::system, so callers compare with 0, which means the shell ran the
// command and it succeeded.
int run(const std::string& command) { return std::system(command.c_str()); }
// Single quotes keep spaces and $ in a path from being read by the shell; the path itself must
// hold no single quote.
std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

// Cuts each three bytes, taken as one 24-bit number, into four 6-bit indexes. "Man" is 77, 97,
// 110, which gives indexes 19, 22, 5, 46 and so "TWFu".
std::string base64(const std::string& bytes) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts matter because char may be signed: a byte of 0x80 or more would turn negative and
    // index outside the table.
    const auto n = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) | std::uint8_t(bytes[i + 2]);
    out += {abc[n >> 18], abc[(n >> 12) & 63], abc[(n >> 6) & 63], abc[n & 63]};
  }
  // One byte left over fills only two characters, so two "=" pad the group: "M" becomes "TQ==".
  if (i + 1 == bytes.size()) {
    const auto n = std::uint8_t(bytes[i]) << 16;
    out += {abc[n >> 18], abc[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    // Two bytes left over fill three characters: "Ma" becomes "TWE=".
    const auto n = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8);
    out += {abc[n >> 18], abc[(n >> 12) & 63], abc[(n >> 6) & 63], '='};
  }
  return out;
}

// A minisign key pair made for the test (no password), and signing with Debian's minisign.
struct Keys {
  fs::path pub, sec;
  // -W makes a key without a password, so that no later signing stops to ask for one. The check is
  // an EXPECT because gtest's ASSERT macros return from the function and cannot be used in a
  // constructor.
  Keys(const fs::path& dir, const std::string& name) : pub(dir / (name + ".pub")), sec(dir / (name + ".key")) {
    EXPECT_EQ(run("minisign -G -W -f -p " + q(pub) + " -s " + q(sec) + " >/dev/null"), 0);
  }
  // Writes the signature beside the file, over any earlier one, and returns its text. A test can
  // therefore sign the same file twice and still hold both signatures. The -t text is the trusted
  // comment that verify_file hands back on success.
  std::string sign(const fs::path& file, bool legacy = false) const {
    const fs::path sig = file.string() + ".minisig";
    EXPECT_EQ(run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + q(sec) + " -m " + q(file) + " -x " + q(sig) +
                  " -t 'orvanta test' >/dev/null"),
              0);
    return read_text(sig);
  }
  // Goes through the parser under test, so the verifications below also depend on parse_public_key
  // reading a real key file.
  minisign::PublicKey key() const { return minisign::parse_public_key(read_text(pub)).value(); }
};

// A package ZIP (Python's zipfile keeps the execute bit in the external attributes).
void make_package(const fs::path& zip, const std::string& version, bool marker = true) {
  // A ZIP entry keeps its Unix mode in the upper 16 bits of external_attr, hence the shift, and
  // create_system 3 marks the entry as made on Unix. Without the marker line the archive is still
  // a valid ZIP, only without .orvanta-install.
  const std::string script =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n"
      "def add(name, data, mode):\n"
      "    info = zipfile.ZipInfo(name); info.external_attr = mode << 16; info.create_system = 3\n"
      "    info.compress_type = zipfile.ZIP_DEFLATED; z.writestr(info, data)\n"
      "add('version.txt', sys.argv[2], 0o100644)\n"
      "add('bin/app', '#!/bin/sh\\necho ' + sys.argv[2] + '\\n' + 'x' * 4000, 0o100755)\n" +
      std::string(marker ? "add('.orvanta-install', '', 0o100644)\n" : "") + "z.close()\n";
  write_text(zip.string() + ".py", script);
  // A failed ASSERT leaves only this helper; the calling test runs on. The version goes to the
  // shell unquoted, so it has to be a plain word.
  ASSERT_EQ(run("python3 " + q(zip.string() + ".py") + " " + q(zip) + " " + version), 0);
}

TEST(Minisign, VerifiesWhatMinisignSignsAndNothingElse) {
  TempDir tmp;
  Keys keys(tmp.path(), "k");
  Keys other(tmp.path(), "other");
  write_text(tmp / "file", std::string(100'000, 'p'));
  const std::string prehashed = keys.sign(tmp / "file");
  const std::string legacy = keys.sign(tmp / "file", true);
  EXPECT_EQ(minisign::verify_file(tmp / "file", prehashed, keys.key()).value(), "orvanta test");
  EXPECT_EQ(minisign::verify_file(tmp / "file", legacy, keys.key()).value(), "orvanta test");
  // Shows that the two signings really used different formats, so the two successes above are
  // separate cases.
  EXPECT_NE(prehashed, legacy);

  EXPECT_TRUE(minisign::verify_file(tmp / "file", prehashed, other.key()).error().find("another key") != std::string::npos);
  std::string edited = prehashed;
  // The new text has the same length and leaves the file's own signature alone. Only the second
  // signature, which covers the trusted comment, can catch the edit, and the error must say so.
  edited.replace(edited.find("orvanta test"), 12, "orvanta TEST");
  EXPECT_TRUE(minisign::verify_file(tmp / "file", edited, keys.key()).error().find("trusted comment") != std::string::npos);
  // Keeps the length at 100,000 bytes and changes just the last one, so a check of size or of the
  // first blocks alone would not notice.
  write_text(tmp / "file", std::string(99'999, 'p') + "q");
  EXPECT_TRUE(minisign::verify_file(tmp / "file", prehashed, keys.key()).error().find("does not match") != std::string::npos);
  EXPECT_TRUE(minisign::verify_file(tmp / "file", legacy, keys.key()).error().find("does not match") != std::string::npos);
  EXPECT_FALSE(minisign::verify_file(tmp / "file", "garbage", keys.key()));
  EXPECT_FALSE(minisign::parse_public_key("untrusted comment: x\nAAAA\n"));
}

// The numbers are compared as numbers, so 1.10.0 is above 1.9.9 and rc.10 above rc.2. Build
// metadata is ignored, a pre-release comes before its release, and a word such as alpha ranks
// above a numeric identifier. A leading v is accepted.
TEST(Updater, VersionsCompareBySemanticVersioning) {
  EXPECT_EQ(compare_versions("1.0.2", "1.1.0"), -1);
  EXPECT_EQ(compare_versions("1.10.0", "1.9.9"), 1);
  EXPECT_EQ(compare_versions("1.0.0", "1.0.0+build.5"), 0);
  EXPECT_EQ(compare_versions("1.0.0-rc.1", "1.0.0"), -1);
  EXPECT_EQ(compare_versions("1.0.0-rc.2", "1.0.0-rc.10"), -1);
  EXPECT_EQ(compare_versions("1.0.0-alpha", "1.0.0-1"), 1);
  EXPECT_EQ(compare_versions("v2.0.0", "1.99.99"), 1);
  // Fewer than three parts or a part that is not a number gives no result at all, rather than an
  // ordering.
  EXPECT_FALSE(compare_versions("1.0", "1.0.0"));
  EXPECT_FALSE(compare_versions("1.x.0", "1.0.0"));
}

// Holds an installed 1.0.0, a signed 2.0.0 package and the vendor that offers it. gtest builds a
// new fixture for each test, so no folder, event or restart carries over from one to the next.
class UpdateRig : public ::testing::Test {
 protected:
  void SetUp() override {
    auto v = orv::standin::StandinVendor::start("{}");
    ASSERT_TRUE(v) << v.error();
    vendor = std::move(*v);
    // The order counts from here on: the keys must exist before the package is signed, and the
    // package must be written before that too.
    keys = std::make_unique<Keys>(tmp.path(), "release");
    install_dir = tmp / "opt" / "orvanta";
    write_text(install_dir / "version.txt", "1.0.0");
    write_text(install_dir / ".orvanta-install", "");
    make_package(tmp / "v2.zip", "2.0.0");
    signature = keys->sign(tmp / "v2.zip");
    // The registry and the fixture refer to the same Events object, which is how a test reads what
    // a command emitted.
    states.manage<orv::host::EventSink>(events);
  }

  // The check answers an offer of 2.0.0 at /pkg/v2.zip with the given package reply.
  void offer(nlohmann::json package_reply, const std::string& sig = "") {
    // The signature field is the base64 of the whole .minisig text. An empty sig means the release
    // signature of v2.zip, whatever file package_reply serves, which is how a test can pair a
    // changed package with a signature that no longer fits.
    nlohmann::json description = {{"version", "2.0.0"},
                                  {"url", vendor->origin() + "/pkg/v2.zip"},
                                  {"signature", base64(sig.empty() ? signature : sig)},
                                  {"notes", "n"}};
    nlohmann::json routes = nlohmann::json::object();
    // This path must equal what the URL template in updater() expands to: target linux, arch
    // x86_64, current version 1.0.0.
    routes["GET /desk/api/desktop/update/linux/x86_64/1.0.0"] = nlohmann::json::array({nlohmann::json{{"body", description}}});
    routes["GET /pkg/v2.zip"] = nlohmann::json::array({package_reply});
    nlohmann::json scenario = nlohmann::json::object();
    scenario["routes"] = routes;
    ASSERT_TRUE(vendor->set_scenario(scenario.dump()));
  }

  // The running version is the fixed "1.0.0" given here, not read from version.txt. The public key
  // is passed as base64 of the whole .pub file, and the install folder, download folder and vendor
  // origin all belong to this test.
  orv::Result<Updater> updater() {
    UpdateSite site{install_dir, tmp / "downloads", vendor->origin()};
    return Updater::create({vendor->origin() + "/desk/api/desktop/update/{{target}}/{{arch}}/{{current_version}}",
                            base64(read_text(keys->pub))},
                           "1.0.0", site);
  }

  struct Events : orv::host::EventSink {
    std::mutex m;
    std::vector<nlohmann::json> seen;
    // Payloads are kept parsed, so comparisons do not depend on key order or spacing.
    orv::Result<> emit(std::string_view name, std::string payload) override {
      std::lock_guard lock(m);
      EXPECT_EQ(name, "update-progress");
      seen.push_back(nlohmann::json::parse(payload));
      return {};
    }
  };
  // Notes the program to start instead of restarting, which would end the test run.
  struct Recorder : Restarter {
    std::vector<fs::path> restarts;
    void restart(const fs::path& program) override { restarts.push_back(program); }
  };

  // Runs one command and returns its reply. The answer must arrive before run_command returns,
  // otherwise value() throws on the empty optional.
  orv::host::Reply call(const std::string& name) {
    orv::host::CommandTable table;
    register_update_commands(table, [this] { return updater(); }, restarter);
    struct Capture : orv::host::Responder {
      // The shared pointer lets the reply outlive the responder, which is moved into the call; the
      // optional tells "not answered yet" from a reply that is an error.
      std::shared_ptr<std::optional<orv::host::Reply>> slot = std::make_shared<std::optional<orv::host::Reply>>();
      void answer(orv::host::Reply r) override { *slot = std::move(r); }
    };
    auto capture = std::make_unique<Capture>();
    auto slot = capture->slot;
    orv::host::run_command(*table.find(name), {name, orv::host::Arguments(), std::move(capture)}, states);
    return slot->value();
  }

  // Counts the entries beside the install folder as well: a staging or backup folder left in "opt"
  // would make it 2 instead of 1.
  bool install_dir_holds_only_v1() {
    return read_text(install_dir / "version.txt") == "1.0.0" &&
           std::distance(fs::directory_iterator(install_dir.parent_path()), fs::directory_iterator()) == 1;
  }

  // Declared first and so destroyed last: the vendor below serves files from this folder.
  TempDir tmp;
  std::unique_ptr<orv::standin::StandinVendor> vendor;
  std::unique_ptr<Keys> keys;
  fs::path install_dir;
  std::string signature;
  orv::host::StateRegistry states;
  std::shared_ptr<Events> events = std::make_shared<Events>();
  std::shared_ptr<Recorder> restarter = std::make_shared<Recorder>();
};

TEST_F(UpdateRig, InstallReplacesTheFolderAndReportsEveryPiece) {
  offer({{"body_file", (tmp / "v2.zip").string()}, {"pieces", 4}, {"piece_delay_ms", 40}});
  EXPECT_EQ(call("check_for_update").value(), "1.0.0 → 2.0.0");
  auto reply = call("install_update");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, "已安装 v2.0.0，即将重启");
  EXPECT_EQ(read_text(install_dir / "version.txt"), "2.0.0");
  EXPECT_TRUE(fs::status(install_dir / "bin" / "app").permissions() == (fs::perms(0755))) << "execute bits kept";
  EXPECT_EQ(std::distance(fs::directory_iterator(install_dir.parent_path()), fs::directory_iterator()), 1) << "no leftovers";
  ASSERT_EQ(restarter->restarts.size(), 1u);
  // The program to restart lies directly in the install folder, not in a temporary copy of the
  // package.
  EXPECT_EQ(restarter->restarts[0].parent_path(), install_dir);

  const auto size = fs::file_size(tmp / "v2.zip");
  // One downloading event per network read: pieces that arrive together come in one read.
  const auto n = events->seen.size();
  // Four pieces give at most four downloading events, plus the start and done, hence 6. If all the
  // pieces come in one read, there are 3.
  ASSERT_GE(n, 3u) << "a start, at least one piece, then done";
  ASSERT_LE(n, 6u) << "at most one event per served piece";
  // The start event has a total of 0; the size first appears with the pieces.
  EXPECT_EQ(events->seen[0], (nlohmann::json{{"phase", "downloading"}, {"downloaded", 0}, {"total", 0}, {"version", "2.0.0"}}));
  for (std::size_t i = 1; i + 1 < n; ++i) EXPECT_EQ(events->seen[i]["total"], size);
  // "downloaded" is a running sum, so the event before "done" must show the full package size.
  EXPECT_EQ(events->seen[n - 2]["downloaded"], size);
  EXPECT_EQ(events->seen[n - 1], (nlohmann::json{{"phase", "done"}, {"downloaded", 0}, {"total", 0}, {"version", "2.0.0"}}));
}

// A total of 0 stands for "unknown" in every event, and the installation still has to succeed.
TEST_F(UpdateRig, WithoutContentLengthTheTotalIsZero) {
  offer({{"body_file", (tmp / "v2.zip").string()}, {"pieces", 2}, {"piece_delay_ms", 40}, {"no_length", true}});
  ASSERT_TRUE(call("install_update"));
  for (const auto& e : events->seen) EXPECT_EQ(e["total"], 0) << e.dump();
}

TEST_F(UpdateRig, ABrokenPackageLeavesTheInstalledCopyWhole) {
  // Signing with this key overwrites v2.zip.minisig on disk, but the fixture's signature text was
  // read in SetUp. The next case still offers the release signature.
  Keys other(tmp.path(), "other");
  struct Case {
    std::string name;
    std::function<void()> prepare;
  } cases[] = {
      {"signed by another key", [&] { offer({{"body_file", (tmp / "v2.zip").string()}}, other.sign(tmp / "v2.zip")); }},
      {"changed after signing", [&] {
         // One byte is added and the offer keeps the signature of the unchanged v2.zip.
         write_text(tmp / "changed.zip", read_text(tmp / "v2.zip") + "x");
         offer({{"body_file", (tmp / "changed.zip").string()}});
       }},
      {"not a ZIP", [&] {
         // Signed with the right key, so the signature passes and the failure has to come from
         // reading the archive.
         write_text(tmp / "junk.zip", "not a zip");
         offer({{"body_file", (tmp / "junk.zip").string()}}, keys->sign(tmp / "junk.zip"));
       }},
      {"no install marker", [&] {
         // Both signature and ZIP are good here; only the missing marker can make the installation
         // fail.
         make_package(tmp / "plain.zip", "2.0.0", false);
         offer({{"body_file", (tmp / "plain.zip").string()}}, keys->sign(tmp / "plain.zip"));
       }},
      {"download fails", [&] { offer({{"status", 500}, {"body", "down"}}); }},
  };
  for (const auto& c : cases) {
    // Each case judges its own events. The restarter is not cleared, so the check after the loop
    // covers all the cases together.
    events->seen.clear();
    c.prepare();
    auto reply = call("install_update");
    ASSERT_FALSE(reply) << c.name;
    EXPECT_TRUE(reply.error().starts_with("安装失败：")) << c.name << ": " << reply.error();
    EXPECT_TRUE(install_dir_holds_only_v1()) << c.name;
    // Even a download that answers 500 has announced its start, so the list is not empty, but it
    // must not end in "done".
    ASSERT_FALSE(events->seen.empty()) << c.name;
    EXPECT_NE(events->seen.back()["phase"], "done") << c.name;
  }
  EXPECT_TRUE(restarter->restarts.empty());
}

TEST_F(UpdateRig, NothingOfferedAndNoInstallFolderOfOurs) {
  // Status 204 means there is no offer: the check answers null, and an install request is refused
  // before any event is sent.
  ASSERT_TRUE(vendor->set_scenario(R"({"routes":{"GET /desk/api/desktop/update/linux/x86_64/1.0.0":[{"status":204}]}})"));
  EXPECT_TRUE(call("check_for_update").value().is_null());
  EXPECT_EQ(call("install_update").error(), "当前已是最新版本，无需更新");
  EXPECT_TRUE(events->seen.empty());

  // An offer that is not newer counts as nothing.
  ASSERT_TRUE(vendor->set_scenario(
      R"({"routes":{"GET /desk/api/desktop/update/linux/x86_64/1.0.0":[{"body":{"version":"1.0.0","url":"x","signature":""}}]}})"));
  // The offer's url and signature are unusable, yet the answer is null and not an error, so the
  // version alone settles it.
  EXPECT_TRUE(call("check_for_update").value().is_null());

  // A server error must be told apart from "no update", so it is an error with its own prefix.
  ASSERT_TRUE(vendor->set_scenario(R"({"routes":{"GET /desk/api/desktop/update/linux/x86_64/1.0.0":[{"status":500}]}})"));
  EXPECT_TRUE(call("check_for_update").error().starts_with("检查更新失败："));

  offer({{"body_file", (tmp / "v2.zip").string()}});
  // The package is good this time, but the installed folder has lost its marker. The updater must
  // then refuse to replace it, and version.txt stays at 1.0.0.
  fs::remove(install_dir / ".orvanta-install");
  auto reply = call("install_update");
  EXPECT_TRUE(reply.error().starts_with("安装失败：")) << reply.error();
  EXPECT_EQ(read_text(install_dir / "version.txt"), "1.0.0");
}

// The page's channel: every text sent, in order.
struct RecordingChannels : orv::host::ChannelOpener {
  struct Recorded : orv::host::Channel {
    std::mutex m;
    std::vector<nlohmann::json> texts;
    orv::Result<void> send(std::string text) override {
      std::lock_guard lock(m);
      texts.push_back(nlohmann::json::parse(text));
      return {};
    }
  };
  // Every open returns this one channel, whatever the reference, so the texts of all calls collect
  // in one list.
  std::shared_ptr<Recorded> last = std::make_shared<Recorded>();
  std::shared_ptr<orv::host::Channel> open(orv::host::ChannelRef) override { return last; }
};

// Unlike call(), this test keeps one table and one registry for all its commands, because the
// offer found by the check must still be there when a later call installs it.
TEST_F(UpdateRig, ThePluginChecksKeepsTheOfferAndInstallsItWithItsEvents) {
  orv::host::CommandTable table;
  register_updater_plugin(table, [this] { return updater(); }, restarter);
  auto channels = std::make_shared<RecordingChannels>();
  states.manage<orv::host::ChannelOpener>(channels);
  auto plugin = [&](const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    struct Capture : orv::host::Responder {
      std::shared_ptr<std::optional<orv::host::Reply>> slot = std::make_shared<std::optional<orv::host::Reply>>();
      void answer(orv::host::Reply r) override { *slot = std::move(r); }
    };
    auto capture = std::make_unique<Capture>();
    auto slot = capture->slot;
    orv::host::run_command(*table.find(name), {name, orv::host::Arguments(std::move(args)), std::move(capture)}, states);
    return slot->value();
  };

  ASSERT_TRUE(vendor->set_scenario(R"({"routes":{"GET /desk/api/desktop/update/linux/x86_64/1.0.0":[{"status":204}]}})"));
  EXPECT_TRUE(plugin("plugin:updater|check").value().is_null());

  offer({{"body_file", (tmp / "v2.zip").string()}, {"pieces", 3}, {"piece_delay_ms", 30}});
  auto meta = plugin("plugin:updater|check");
  ASSERT_TRUE(meta) << meta.error();
  EXPECT_EQ((*meta)["currentVersion"], "1.0.0");
  EXPECT_EQ((*meta)["version"], "2.0.0");
  EXPECT_EQ((*meta)["body"], "n");
  // The number that ties an install request to the offer just found.
  const auto rid = (*meta)["rid"].get<std::uint64_t>();

  // An unknown rid and one of the wrong type fail with different errors. Neither uses up the
  // offer, since the real rid still installs it afterwards.
  EXPECT_EQ(plugin("plugin:updater|download_and_install", {{"rid", rid + 1}, {"onEvent", "__CHANNEL__:1"}}).error(),
            "the update resource is gone: check for updates again");
  EXPECT_EQ(plugin("plugin:updater|download_and_install", {{"rid", "x"}, {"onEvent", "__CHANNEL__:1"}}).error(),
            "invalid args `rid` for command `download_and_install`");
  auto done = plugin("plugin:updater|download_and_install", {{"rid", rid}, {"onEvent", "__CHANNEL__:1"}});
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(done->is_null());
  EXPECT_EQ(read_text(install_dir / "version.txt"), "2.0.0");
  ASSERT_EQ(restarter->restarts.size(), 1u);

  // The list starts with Started and holds only Progress up to the last entry, which also shows
  // that the two refused calls sent nothing.
  const auto& t = channels->last->texts;
  const auto size = fs::file_size(tmp / "v2.zip");
  // One Progress per read from the network: the served pieces may arrive together (or split)
  // under load, so only their sum is fixed.
  ASSERT_GE(t.size(), 3u) << "Started, at least one Progress, Finished";
  EXPECT_EQ(t.front(), (nlohmann::json{{"event", "Started"}, {"data", {{"contentLength", size}}}}));
  // chunkLength is the size of one read, not a running total as in the update-progress events, so
  // the lengths are added up.
  std::uint64_t sum = 0;
  for (std::size_t i = 1; i + 1 < t.size(); ++i) {
    EXPECT_EQ(t[i]["event"], "Progress") << t[i].dump();
    sum += t[i]["data"]["chunkLength"].get<std::uint64_t>();
  }
  EXPECT_EQ(sum, size);
  EXPECT_EQ(t.back(), (nlohmann::json{{"event", "Finished"}}));
  EXPECT_EQ(plugin("plugin:updater|download_and_install", {{"rid", rid}, {"onEvent", "__CHANNEL__:1"}}).error(),
            "the update resource is gone: check for updates again")
      << "an offer installs once";

  // The separate download and install steps have handlers too, but these only answer that the step
  // is not offered.
  for (const char* key : {"plugin:updater|download", "plugin:updater|install"}) {
    EXPECT_TRUE(plugin(key).error().starts_with(std::string(key) + " is not offered")) << key;
  }
}

// The factory fails here, and both commands must pass its error on word for word, without the
// prefixes used for failed checks and installs. The restarter can be null because neither command
// gets beyond the factory.
TEST(UpdaterSetup, AnUnusableConfigurationIsTheUpdatersOwnError) {
  UpdateSite site{"/nonexistent", "/tmp", "http://127.0.0.1:1"};
  auto no_key = Updater::create({"http://127.0.0.1:1/u", ""}, "1.0.0", site);
  ASSERT_FALSE(no_key);
  orv::host::CommandTable table;
  register_update_commands(table, [&]() -> orv::Result<Updater> { return orv::fail(no_key.error()); }, nullptr);
  orv::host::StateRegistry states;
  for (const char* name : {"check_for_update", "install_update"}) {
    struct Capture : orv::host::Responder {
      std::shared_ptr<std::optional<orv::host::Reply>> slot = std::make_shared<std::optional<orv::host::Reply>>();
      void answer(orv::host::Reply r) override { *slot = std::move(r); }
    };
    auto capture = std::make_unique<Capture>();
    auto slot = capture->slot;
    orv::host::run_command(*table.find(name), {name, orv::host::Arguments(), std::move(capture)}, states);
    EXPECT_EQ(slot->value().error(), no_key.error()) << name;
  }
  // A key text that is not empty but holds no usable key is refused when the Updater is created,
  // not at the first check.
  EXPECT_FALSE(Updater::create({"http://127.0.0.1:1/u", "bm90IGEga2V5"}, "1.0.0", site));
}

}  // namespace
