// The display-free plugin commands over a real temporary folder: reads in the skills scope and
// picks, reads and writes beneath declared work directories (real links and ".." refused),
// shell open through a recording opener, and granted keys that mean nothing here.
#include "host/dialog_plugin.hpp"
#include "host/fs_access.hpp"
#include "host/plugin_commands.hpp"
#include "host/dispatcher.hpp"
#include "host_fakes.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <random>

namespace orv::host {
namespace {

namespace fs = std::filesystem;
using testing::CapturingResponder;
using testing::InlineRunner;

// Keeps the URLs it is given instead of launching anything, so a test can compare exactly which
// ones got past the checks.
struct RecordingOpener : UrlOpener {
  std::vector<std::string> opened;
  Result<> open(const std::string& url) override {
    opened.push_back(url);
    return {};
  }
};

// Dialogs answered by the test: each request is recorded and answered at once with the next
// scripted choice (nothing scripted: closed or cancelled).
struct ScriptedDialogs : Dialogs {
  std::vector<MessageRequest> messages;
  std::vector<FileRequest> files;
  std::optional<std::size_t> button;
  std::vector<fs::path> picks;
  void message(MessageRequest r, std::function<void(std::optional<std::size_t>)> done) override {
    messages.push_back(std::move(r));
    // The exchange empties the script, so one choice answers one dialog and a following one counts
    // as closed. done runs before message returns, so the command's answer is ready within the
    // same call.
    done(std::exchange(button, std::nullopt));
  }
  void open(FileRequest r, std::function<void(std::vector<fs::path>)> done) override {
    files.push_back(std::move(r));
    done(std::exchange(picks, {}));
  }
  void save(FileRequest r, std::function<void(std::optional<fs::path>)> done) override {
    files.push_back(std::move(r));
    // A save has one target: the first scripted pick, with the others dropped. An empty list
    // stands for a cancelled dialog.
    auto chosen = std::exchange(picks, {});
    done(chosen.empty() ? std::nullopt : std::optional<fs::path>(chosen.front()));
  }
};

// Lays out a real tree for each test: work holds STATE.md and the skill folder a, outside holds
// secret.txt, and two links (work/link-out and skills/b) lead from inside to outside. A call first
// passes the capability gate and then goes to the dispatcher. The grants are one shared object, so
// what a dialog pick admits is what the fs commands go by.
struct PluginFixture {
  PluginFixture() {
    std::random_device rd;
    root = fs::temp_directory_path() / ("orv-plugin-" + std::to_string(rd()));
    fs::create_directories(root / "work" / ".opencode" / "skills" / "a");
    fs::create_directories(root / "outside");
    write(root / "work" / "STATE.md", "state");
    write(root / "work" / ".opencode" / "skills" / "a" / "SKILL.md", "skill a");
    write(root / "outside" / "secret.txt", "secret");
    fs::create_symlink(root / "outside", root / "work" / "link-out");
    fs::create_symlink(root / "outside", root / "work" / ".opencode" / "skills" / "b");
    PluginContext c;
    // A pointer to the fixture's own member, which is declared before the table and so is
    // destroyed after it.
    c.capability = &capability;
    c.grants = grants;
    c.opener = opener;
    c.product_name = "Orvanta";
    c.version = "1.0.2";
    c.identifier = "com.orvanta.desktop";
    c.validate_work_dir = [](const std::string& d) -> Result<fs::path> {
      std::error_code ec;
      // canonical resolves links and fails when the folder doesn't exist, so a missing directory
      // comes back as an error here and not as a path.
      auto p = fs::canonical(d, ec);
      if (ec) return fail(std::string("工作目录无效或不存在：") + d);
      return p;
    };
    register_plugin_commands(table, c);
    register_dialog_plugin(table, dialogs, grants);
    register_unavailable_plugin_commands(table, capability);
  }
  ~PluginFixture() {
    std::error_code ec;
    // remove_all deletes the links themselves, not what they lead to, and the error code keeps the
    // destructor from throwing.
    fs::remove_all(root, ec);
  }
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // next line runs. The view's length is used, so NUL bytes are written too.
  static void write(const fs::path& p, std::string_view text) { std::ofstream(p) << text; }
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  Reply call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    // The gate is asked as the main window on the app's own page. Its refusal is turned into a
    // failed Reply, so tests see it the same way as a command's own error.
    auto gate = plugin_call_allowed(capability, name, "main", "orvanta://app/index.html");
    if (!gate) return fail(gate.error());
    CommandCall c{name, Arguments(std::move(args)), std::make_unique<CapturingResponder>()};
    // The cast is valid because the responder was made as a CapturingResponder one line up; the
    // slot is copied out before dispatch so it outlives the responder.
    auto slot = static_cast<CapturingResponder*>(c.responder.get())->slot;
    Dispatcher d(table, states, runner);
    if (!d.dispatch(c)) return fail("Command " + name + " not found");
    // Two steps: the shared pointer, then the optional inside. The command must have answered by
    // now, which the inline runner provides for by finishing posted work as it is posted.
    return std::move(**slot);
  }

  fs::path root;
  Capability capability = build_capability("https://orvanta.com");
  std::shared_ptr<PathGrants> grants = std::make_shared<PathGrants>();
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
  CommandTable table;
  StateRegistry states;
  InlineRunner runner;
};

TEST(PluginCommands, AppVersionAndKeysThatMeanNothingHere) {
  PluginFixture f;
  EXPECT_EQ(*f.call("plugin:app|version"), "1.0.2");
  EXPECT_EQ(*f.call("plugin:app|name"), "Orvanta");
  // Two kinds of refusal: popup is known and answered as unavailable, while set_title is not
  // allowed at all. The texts differ, so a caller can tell them apart.
  EXPECT_EQ(f.call("plugin:menu|popup").error(), "plugin:menu|popup is not available in this build");
  EXPECT_EQ(f.call("plugin:window|set_title", {{"value", "x"}}).error(), "plugin:window|set_title not allowed. Command not found");
}

TEST(PluginCommands, ReadsFollowTheSkillsScopeAndPicks) {
  PluginFixture f;
  const auto skill = (f.root / "work/.opencode/skills/a/SKILL.md").string();
  const auto state = (f.root / "work/STATE.md").string();
  EXPECT_EQ(*f.call("plugin:fs|read_text_file", {{"path", skill}}), "skill a");
  EXPECT_EQ(*f.call("plugin:fs|exists", {{"path", skill}}), true);
  EXPECT_FALSE(f.call("plugin:fs|read_text_file", {{"path", state}}));
  // A link inside the skills folder that leads elsewhere is refused.
  EXPECT_FALSE(f.call("plugin:fs|read_text_file", {{"path", (f.root / "work/.opencode/skills/b/secret.txt").string()}}));
  EXPECT_FALSE(f.call("plugin:fs|read_text_file", {{"path", (f.root / "work/.opencode/skills/../STATE.md").string()}}));
  EXPECT_FALSE(f.call("plugin:fs|read_text_file", {{"path", "work/STATE.md"}}));
  // After the user picks the folder, its direct files can be read; writes stay refused.
  f.grants->add_pick(f.root / "work", true);
  EXPECT_EQ(*f.call("plugin:fs|read_text_file", {{"path", state}}), "state");
  // A pick admits reading only. The file is then read straight from disk to show the refused write
  // hadn't emptied it.
  EXPECT_FALSE(f.call("plugin:fs|write_text_file", {{"path", state}, {"data", "x"}}));
  EXPECT_EQ(f.read(state), "state");
  // mkdir inside the skills scope.
  EXPECT_TRUE(f.call("plugin:fs|mkdir", {{"path", (f.root / "work/.opencode/skills/new/deep").string()}, {"options", {{"recursive", true}}}}));
  EXPECT_TRUE(fs::is_directory(f.root / "work/.opencode/skills/new/deep"));
  EXPECT_FALSE(f.call("plugin:fs|mkdir", {{"path", (f.root / "work/.opencode/skills/b/x").string()}}));
  EXPECT_FALSE(fs::exists(f.root / "outside/x"));
}

TEST(PluginCommands, DeclaredWorkDirectoriesAreReadAndWrittenBeneathOnly) {
  PluginFixture f;
  const auto work = (f.root / "work").string();
  // The missing folder is left out of the answer and the call still succeeds, so the page learns
  // which directories were admitted.
  EXPECT_EQ(*f.call("fs_declare_work_dirs", {{"dirs", {work, (f.root / "missing").string()}}}), nlohmann::json::array({work}));
  const auto state = (f.root / "work/STATE.md").string();
  EXPECT_EQ(*f.call("plugin:fs|read_text_file", {{"path", state}}), "state");
  ASSERT_TRUE(f.call("plugin:fs|write_text_file", {{"path", state}, {"data", "new state"}}));
  EXPECT_EQ(f.read(state), "new state");
  ASSERT_TRUE(f.call("plugin:fs|mkdir", {{"path", (f.root / "work/.calvane").string()}}));
  // write_file takes its data as byte numbers: 123 and 125 are the two braces, which makes the
  // file {}.
  ASSERT_TRUE(f.call("plugin:fs|write_file", {{"path", (f.root / "work/.calvane/loop.json").string()}, {"data", {123, 125}}}));
  EXPECT_EQ(f.read(f.root / "work/.calvane/loop.json"), "{}");
  // No temporary files left behind.
  for (const auto& e : fs::directory_iterator(f.root / "work")) EXPECT_FALSE(e.path().filename().string().ends_with(".tmp"));

  struct Case {
    std::string path;
    std::string_view why;
  };
  // The list has both an existing file and a new one behind the link, since a check that resolves
  // only existing paths could let the new one through. The declared folder itself is refused
  // because only what lies beneath it may be written.
  const Case refused[] = {
      {(f.root / "work/link-out/secret.txt").string(), "a link leading out"},
      {(f.root / "work/link-out/new.txt").string(), "a new file through a link leading out"},
      {(f.root / "work/../outside/secret.txt").string(), "dot-dot"},
      {(f.root / "outside/secret.txt").string(), "another folder"},
      {(f.root / "work").string(), "the folder itself"},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(f.call("plugin:fs|write_text_file", {{"path", c.path}, {"data", "x"}})) << c.why;
  }
  EXPECT_FALSE(f.call("plugin:fs|read_text_file", {{"path", (f.root / "work/link-out/secret.txt").string()}}));
  EXPECT_FALSE(f.call("plugin:fs|mkdir", {{"path", (f.root / "work/link-out/made").string()}}));
  // Refusal has to come before a file is opened or created: the secret keeps its text, and neither
  // new.txt nor made has appeared outside.
  EXPECT_EQ(f.read(f.root / "outside/secret.txt"), "secret");
  EXPECT_FALSE(fs::exists(f.root / "outside/new.txt"));
  EXPECT_FALSE(fs::exists(f.root / "outside/made"));
  // Remove, rename and copy stay refused.
  EXPECT_FALSE(f.call("plugin:fs|remove", {{"path", state}}));
  EXPECT_FALSE(f.call("plugin:fs|rename", {{"oldPath", state}, {"newPath", state + "2"}}));
  // Listing shows links as links.
  auto list = f.call("plugin:fs|read_dir", {{"path", work}});
  ASSERT_TRUE(list);
  bool saw_link = false;
  // The flag gathers over all entries because directory order is unspecified. link-out leads to a
  // folder, yet it must be reported as a link.
  for (const auto& e : *list) saw_link |= e["name"] == "link-out" && e["isSymlink"] == true;
  EXPECT_TRUE(saw_link);
}

// Reads answer whole files up to the page limit, in the work directory and from a pick alike;
// a larger file (its size is enough: a sparse one here) is refused with the reason, and a FIFO
// in a file's place is refused at once instead of holding a worker.
TEST(PluginCommands, ReadsAnswerWholeFilesUpToThePageLimit) {
  PluginFixture f;
  const auto work = f.root / "work";
  ASSERT_TRUE(f.call("fs_declare_work_dirs", {{"dirs", {work.string()}}}));
  fs::create_directories(f.root / "picked");
  // The length is given because the literal begins with NUL; without it the string would be empty.
  // 0x80 and 0xff would show bytes read as signed or as text: they must come out as 128 and 255.
  const std::string binary("\0\x01\x7f\x80\xff", 5);
  PluginFixture::write(work / "bin.dat", binary);
  PluginFixture::write(f.root / "picked" / "bin.dat", binary);
  for (const auto& big : {work / "big.bin", f.root / "picked" / "big.bin"}) {
    // resize_file needs an existing file, hence the empty one first. One byte over the limit is
    // the smallest size that must be refused, and no data is written for it.
    std::ofstream(big).close();
    fs::resize_file(big, max_page_read_bytes + 1);
  }
  // Nobody writes to this FIFO, so a plain blocking open for reading would wait for good.
  ASSERT_EQ(::mkfifo((work / "pipe").c_str(), 0600), 0);
  f.dialogs->picks = {f.root / "picked"};
  ASSERT_TRUE(f.call("plugin:dialog|open", {{"options", {{"directory", true}}}}));

  for (const auto& dir : {work, f.root / "picked"}) {
    SCOPED_TRACE(dir.string());
    auto bytes = f.call("plugin:fs|read_file", {{"path", (dir / "bin.dat").string()}});
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, nlohmann::json::array({0, 1, 127, 128, 255}));
    for (const char* command : {"plugin:fs|read_file", "plugin:fs|read_text_file"}) {
      auto big = f.call(command, {{"path", (dir / "big.bin").string()}});
      ASSERT_FALSE(big) << command;
      EXPECT_EQ(big.error(), "file too large to read: " + (dir / "big.bin").string() +
                                 " (100 MB; files of up to 100 MB are read)");
    }
    EXPECT_EQ(fs::file_size(dir / "big.bin"), max_page_read_bytes + 1);
  }
  auto pipe = f.call("plugin:fs|read_file", {{"path", (work / "pipe").string()}});
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error(), "not a file: " + (work / "pipe").string());
}

TEST(PluginCommands, ShellOpenOnlyForTheOpenList) {
  PluginFixture f;
  EXPECT_TRUE(f.call("plugin:shell|open", {{"path", "https://orvanta.com/desk/oauth/google"}}));
  EXPECT_TRUE(f.call("plugin:shell|open", {{"path", "https://pay.orvanta.com/"}}));
  EXPECT_FALSE(f.call("plugin:shell|open", {{"path", "http://orvanta.com/"}}));
  EXPECT_FALSE(f.call("plugin:shell|open", {{"path", "https://example.com/"}}));
  EXPECT_FALSE(f.call("plugin:shell|open", {{"path", "file:///etc/passwd"}}));
  // Two of the five calls reached the opener, in order; a refused address, even the right host
  // over http, must not get there at all.
  EXPECT_EQ(f.opener->opened, (std::vector<std::string>{"https://orvanta.com/desk/oauth/google", "https://pay.orvanta.com/"}));
}

}  // namespace
}  // namespace orv::host

namespace orv::host {
namespace {

TEST(PluginCommands, LocalPagesOpenOnlyBeneathDeclaredWorkDirectories) {
  PluginFixture f;
  f.write(f.root / "work" / "design.html", "<p>x</p>");
  f.write(f.root / "work" / "My Site.HTM", "<p>x</p>");
  f.write(f.root / "work" / "notes.txt", "x");
  f.write(f.root / "outside" / "page.html", "<p>x</p>");
  const auto work = f.root / "work";
  const auto url = [](const fs::path& p) { return "file://" + p.string(); };
  // Nothing is admitted before the folder is declared.
  EXPECT_FALSE(local_page_to_open(*f.grants, url(work / "design.html")));
  ASSERT_TRUE(f.call("fs_declare_work_dirs", {{"dirs", {work.string()}}}));
  EXPECT_EQ(local_page_to_open(*f.grants, url(work / "design.html")), fs::canonical(work / "design.html"));
  // %20 is decoded to a space before the file is looked up, and the page ending counts in upper
  // case too.
  EXPECT_EQ(local_page_to_open(*f.grants, "file://" + (work / "My%20Site.HTM").string()), fs::canonical(work / "My Site.HTM"));
  struct Case {
    std::string url;
    std::string_view why;
  };
  // Joining with / keeps the dot-dot as written, so the function itself has to deal with it. In
  // the last case %00 decodes to a NUL: the name ends in .txt as a string, but a C call would stop
  // at design.html.
  const Case refused[] = {
      {url(work / "notes.txt"), "not a page"},
      {url(work / "missing.html"), "no such file"},
      {url(f.root / "outside" / "page.html"), "another folder"},
      {url(work / "link-out" / "page.html"), "a link leading out"},
      {url(work / ".." / "outside" / "page.html"), "dot-dot"},
      {"file://example.com" + (work / "design.html").string(), "another host"},
      {"https://example.com/design.html", "not a local file"},
      {"file://" + (work / "design.html%00.txt").string(), "an encoded NUL"},
  };
  for (const auto& c : refused) EXPECT_FALSE(local_page_to_open(*f.grants, c.url)) << c.why;
}

TEST(DialogPlugin, MessageButtonsAndTheirAnswers) {
  struct Case {
    nlohmann::json args;
    std::optional<std::size_t> chosen;  // nothing: closed
    std::vector<std::string> shown;
    std::string answer;
  };
  // A closed dialog answers as the last button does: Ok alone gives Ok, YesNo gives No. A lone
  // okButtonLabel changes only what is shown, so Go still answers Ok. With the Custom forms, or
  // with both labels given, the label itself is the answer, so closing Sure and Nope gives Nope.
  const std::vector<Case> cases = {
      {{{"message", "m"}}, 0, {"Ok"}, "Ok"},
      {{{"message", "m"}}, std::nullopt, {"Ok"}, "Ok"},
      {{{"message", "m"}, {"buttons", "OkCancel"}}, 1, {"Ok", "Cancel"}, "Cancel"},
      {{{"message", "m"}, {"buttons", "OkCancel"}}, std::nullopt, {"Ok", "Cancel"}, "Cancel"},
      {{{"message", "m"}, {"buttons", "OkCancel"}, {"okButtonLabel", "Go"}}, 0, {"Go", "Cancel"}, "Ok"},
      {{{"message", "m"}, {"buttons", "YesNo"}}, 0, {"Yes", "No"}, "Yes"},
      {{{"message", "m"}, {"buttons", "YesNo"}}, std::nullopt, {"Yes", "No"}, "No"},
      {{{"message", "m"}, {"buttons", "YesNoCancel"}}, 1, {"Yes", "No", "Cancel"}, "No"},
      {{{"message", "m"}, {"buttons", "YesNoCancel"}}, std::nullopt, {"Yes", "No", "Cancel"}, "Cancel"},
      // The interface's confirmation: OK / Cancel with its own labels.
      {{{"message", "m"}, {"buttons", {{"OkCancelCustom", {"OK", "Cancel"}}}}}, 0, {"OK", "Cancel"}, "OK"},
      {{{"message", "m"}, {"buttons", {{"OkCancelCustom", {"OK", "Cancel"}}}}}, std::nullopt, {"OK", "Cancel"}, "Cancel"},
      {{{"message", "m"}, {"buttons", {{"YesNoCancelCustom", {"a", "b", "c"}}}}}, 2, {"a", "b", "c"}, "c"},
      {{{"message", "m"}, {"buttons", {{"OkCustom", "Fine"}}}}, 0, {"Fine"}, "Fine"},
      {{{"message", "m"}, {"okButtonLabel", "Sure"}, {"cancelButtonLabel", "Nope"}}, std::nullopt, {"Sure", "Nope"}, "Nope"},
  };
  for (const auto& c : cases) {
    PluginFixture f;
    f.dialogs->button = c.chosen;
    auto answer = f.call("plugin:dialog|message", c.args);
    ASSERT_TRUE(answer.has_value()) << c.args << ": " << answer.error();
    EXPECT_EQ(*answer, c.answer) << c.args;
    ASSERT_EQ(f.dialogs->messages.size(), 1u);
    EXPECT_EQ(f.dialogs->messages[0].buttons, c.shown) << c.args;
  }

  PluginFixture f;
  f.dialogs->button = 0;
  ASSERT_TRUE(f.call("plugin:dialog|message", {{"title", "【Confirm】rm"}, {"message", "risky"}, {"kind", "warning"}}));
  EXPECT_EQ(f.dialogs->messages[0].title, "【Confirm】rm");
  EXPECT_EQ(f.dialogs->messages[0].message, "risky");
  EXPECT_EQ(f.dialogs->messages[0].kind, MessageKind::warning);

  // Malformed requests are refused before any dialog shows.
  const nlohmann::json bad[] = {
      {{"title", "no message"}},
      {{"message", "m"}, {"buttons", "Maybe"}},
      {{"message", "m"}, {"buttons", {{"OkCancelCustom", {"only one"}}}}},
      {{"message", "m"}, {"buttons", {{"OkCancelCustom", {1, 2}}}}},
      {{"message", "m"}, {"buttons", 3}},
  };
  for (const auto& args : bad) EXPECT_FALSE(f.call("plugin:dialog|message", args).has_value()) << args;
  // Still the one valid message from above, so none of the bad requests reached the dialogs.
  EXPECT_EQ(f.dialogs->messages.size(), 1u);
}

TEST(DialogPlugin, OpenPicksAreReadableRightAfterAndNoFurther) {
  PluginFixture f;
  fs::create_directories(f.root / "picked" / "deeper");
  PluginFixture::write(f.root / "picked" / "a.txt", "a");
  PluginFixture::write(f.root / "picked" / "deeper" / "b.txt", "b");
  const auto secret = (f.root / "outside/secret.txt").string();

  // Cancelled: null, nothing admitted.
  EXPECT_EQ(*f.call("plugin:dialog|open", {{"options", {{"title", "Pick"}}}}), nullptr);
  EXPECT_FALSE(f.call("plugin:fs|read_text_file", {{"path", secret}}));

  // One file, anywhere: readable right after; writing it stays refused.
  f.dialogs->picks = {f.root / "outside/secret.txt"};
  // A single pick comes back as a plain string, not a list of one. The filter .md loses its dot on
  // the way to the dialog, while txt stays as it is.
  EXPECT_EQ(*f.call("plugin:dialog|open", {{"options", {{"filters", {{{"name", "Text"}, {"extensions", {"txt", ".md"}}}}}}}}), secret);
  EXPECT_EQ(*f.call("plugin:fs|read_text_file", {{"path", secret}}), "secret");
  EXPECT_FALSE(f.call("plugin:fs|write_text_file", {{"path", secret}, {"data", "x"}}));
  ASSERT_EQ(f.dialogs->files.back().filters.size(), 1u);
  EXPECT_EQ(f.dialogs->files.back().filters[0].extensions, (std::vector<std::string>{"txt", "md"}));

  // A folder: its direct files, not those further down.
  f.dialogs->picks = {f.root / "picked"};
  EXPECT_EQ(*f.call("plugin:dialog|open", {{"options", {{"directory", true}, {"defaultPath", f.root.string()}}}}),
            (f.root / "picked").string());
  EXPECT_TRUE(f.dialogs->files.back().directory);
  EXPECT_EQ(f.dialogs->files.back().default_path, f.root);
  EXPECT_EQ(*f.call("plugin:fs|read_text_file", {{"path", (f.root / "picked/a.txt").string()}}), "a");
  EXPECT_FALSE(f.call("plugin:fs|read_text_file", {{"path", (f.root / "picked/deeper/b.txt").string()}}));

  // Asked for as recursive: everything below.
  f.dialogs->picks = {f.root / "picked"};
  // The same folder picked again widens the grant: b.txt was refused just above and is readable
  // now.
  ASSERT_TRUE(f.call("plugin:dialog|open", {{"options", {{"directory", true}, {"recursive", true}}}}));
  EXPECT_EQ(*f.call("plugin:fs|read_text_file", {{"path", (f.root / "picked/deeper/b.txt").string()}}), "b");

  // Several at once: a list.
  f.dialogs->picks = {f.root / "picked/a.txt", f.root / "work/STATE.md"};
  // The list keeps the order of the picks, and each file is admitted by itself: STATE.md can be
  // read though work was neither picked nor declared.
  EXPECT_EQ(*f.call("plugin:dialog|open", {{"options", {{"multiple", true}}}}),
            nlohmann::json::array({(f.root / "picked/a.txt").string(), (f.root / "work/STATE.md").string()}));
  EXPECT_EQ(*f.call("plugin:fs|read_text_file", {{"path", (f.root / "work/STATE.md").string()}}), "state");

  EXPECT_FALSE(f.call("plugin:dialog|open", {{"options", {{"filters", "txt"}}}}));
}

TEST(DialogPlugin, AFolderPickedThroughALinkAdmitsItsRealFiles) {
  PluginFixture f;
  // The user chose the link itself, so the folder it leads to is admitted. The same link inside a
  // merely declared work directory is refused.
  f.dialogs->picks = {f.root / "work/link-out"};
  ASSERT_TRUE(f.call("plugin:dialog|open", {{"options", {{"directory", true}}}}));
  EXPECT_EQ(*f.call("plugin:fs|read_text_file", {{"path", (f.root / "work/link-out/secret.txt").string()}}), "secret");
}

TEST(DialogPlugin, SaveAnswersThePathChosenOrNull) {
  PluginFixture f;
  // Nothing is scripted, so this is a cancelled dialog; defaultPath is a suggestion and must not
  // become the answer.
  EXPECT_EQ(*f.call("plugin:dialog|save", {{"options", {{"defaultPath", "report.docx"}}}}), nullptr);
  f.dialogs->picks = {f.root / "report.docx"};
  EXPECT_EQ(*f.call("plugin:dialog|save", {{"options", {{"title", "Save report"}}}}), (f.root / "report.docx").string());
  EXPECT_EQ(f.dialogs->files.back().title, "Save report");
  // The command only hands over a path and creates no file.
  EXPECT_FALSE(fs::exists(f.root / "report.docx"));
}

}  // namespace
}  // namespace orv::host
