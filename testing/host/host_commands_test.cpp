// The host's own command bodies, called as the page calls them.
#include "engines/download_flags.hpp"
#include "host/autostart.hpp"
#include "host/window_rules.hpp"
#include "host_fakes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>

namespace orv::host {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing::HostFixture;
using testing::TempDir;

std::string read_file(const fs::path& p) {
  // Binary mode and a whole-buffer copy keep each byte, so the tests can compare line ends such as
  // a lone "\r" exactly.
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(HostCommands, ArgumentErrorsComeBeforeTheBody) {
  HostFixture f;
  // With no arguments at all, only the first missing key is reported: `write_agent_md` names
  // `name` and not `description` or `prompt`, and `delete_skill_dir` names `workDir` and not
  // `slug`. The order in which a command reads its arguments is therefore visible to the page.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"js_perf_log", "invalid args `content` for command `js_perf_log`: command js_perf_log missing required key content"},
      {"set_autostart", "invalid args `enabled` for command `set_autostart`: command set_autostart missing required key enabled"},
      {"set_remote_online", "invalid args `online` for command `set_remote_online`: command set_remote_online missing required key online"},
      {"write_agent_md", "invalid args `name` for command `write_agent_md`: command write_agent_md missing required key name"},
      {"delete_skill_dir", "invalid args `workDir` for command `delete_skill_dir`: command delete_skill_dir missing required key workDir"},
  };
  for (const auto& [name, text] : cases) {
    auto r = f.call(name);
    // Two layers: the outer optional says that the command exists, the inner result says whether
    // it succeeded.
    ASSERT_TRUE(r.has_value()) << name;
    ASSERT_FALSE(r->has_value()) << name;
    EXPECT_EQ(r->error(), text);
  }
  EXPECT_TRUE(f.shell->calls.empty());
}

TEST(HostCommands, JsPerfLogAnswersNullForAnyLevel) {
  HostFixture f;
  // Unknown words, an empty string and null are all accepted as a level. Only a value of another
  // type is refused, as the number 3 below shows.
  for (json level : {json("WARN"), json("error"), json("warning"), json(""), json(nullptr)}) {
    auto r = f.call("js_perf_log", {{"content", "hello"}, {"level", level}});
    ASSERT_TRUE(r && *r) << level;
    EXPECT_TRUE((*r)->is_null());
  }
  auto bad = f.call("js_perf_log", {{"content", "x"}, {"level", 3}});
  EXPECT_EQ(bad->error(), "invalid args `level` for command `js_perf_log`: invalid type: integer `3`, expected a string");
}

TEST(HostCommands, WorkDirCommands) {
  HostFixture f;
  EXPECT_EQ(f.call("get_default_workdir")->error(), "no work dir");
  EXPECT_EQ(f.call("open_workdir")->error(), "no work dir");
  // Without a work directory the opener must not be reached, not even with an empty path.
  EXPECT_TRUE(f.opener->opened.empty());
  // Set after the fixture was built and seen by the next call, so the commands must ask for the
  // path each time and not keep an early copy.
  f.paths->work_dir = std::string("/tmp/some/work");
  EXPECT_EQ(**f.call("get_default_workdir"), json("/tmp/some/work"));
  EXPECT_TRUE((*f.call("open_workdir"))->is_null());
  ASSERT_EQ(f.opener->opened.size(), 1u);
  EXPECT_EQ(f.opener->opened[0], fs::path("/tmp/some/work"));
}

TEST(HostCommands, OpenInFileManagerCreatesTheFolderAndReportsAMissingProgram) {
  TempDir t;
  const auto deep = t.path / "a" / "b" / "c";
  // `true` stands in for the file manager: it exists, ignores its argument and exits at once. The
  // missing parents a, b and c are all created first.
  EXPECT_TRUE(open_in_file_manager(deep, "true").has_value());
  EXPECT_TRUE(fs::is_directory(deep));
  // The folder already exists here, so the error can only come from starting the program, and its
  // prefix differs from that of a failed folder creation.
  auto missing = open_in_file_manager(t.path, "orv-no-such-file-manager");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("打开目录失败：")) << missing.error();
  fs::permissions(t.path, fs::perms::owner_read | fs::perms::owner_exec);
  // Root ignores permission bits and would create the folder anyway, so this part runs only for
  // ordinary users.
  if (::geteuid() != 0) {
    auto refused = open_in_file_manager(t.path / "x", "true");
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("创建目录失败：")) << refused.error();
  }
}

TEST(HostCommands, AutostartEntrySwitchesAndAFailedDisableIsAnError) {
  HostFixture f;
  TempDir t;
  auto autostart = std::make_shared<XdgAutostart>(t.path, "app", "Orvanta", "/opt/orvanta/my app");
  // Cast to the interface because `manage` is asked for `Autostart`, the type this state is
  // registered under. The test keeps the concrete pointer to learn the entry's path.
  f.states.manage<Autostart>(std::static_pointer_cast<Autostart>(autostart));

  EXPECT_EQ(**f.call("get_autostart"), json(false));
  EXPECT_EQ(**f.call("set_autostart", {{"enabled", false}}), json(false));  // not registered: no error
  EXPECT_EQ(**f.call("set_autostart", {{"enabled", true}}), json(true));
  EXPECT_EQ(autostart->entry_path(), t.path / "autostart" / "app.desktop");
  const auto entry = read_file(autostart->entry_path());
  // The path holds a space; without the quotes the desktop would read it as a program and an
  // argument.
  EXPECT_NE(entry.find("Exec=\"/opt/orvanta/my app\"\n"), std::string::npos) << entry;
  EXPECT_EQ(**f.call("get_autostart"), json(true));
  EXPECT_EQ(**f.call("set_autostart", {{"enabled", false}}), json(false));
  EXPECT_FALSE(fs::exists(autostart->entry_path()));

  // An entry that cannot be removed: a non-empty folder in its place.
  fs::create_directories(autostart->entry_path() / "child");
  // A missing entry counted as success above, but an entry that is there and resists removal must
  // not be reported as switched off. The error has to name the file.
  auto r = f.call("set_autostart", {{"enabled", false}});
  ASSERT_FALSE(r->has_value());
  EXPECT_NE(r->error().find("app.desktop"), std::string::npos);
}

TEST(HostCommands, KeepAwakeSetsEveryCall) {
  HostFixture f;
  EXPECT_EQ(**f.call("set_keep_awake_enabled", {{"enabled", true}}), json(true));
  EXPECT_EQ(**f.call("set_keep_awake_enabled", {{"enabled", true}}), json(true));
  EXPECT_EQ(**f.call("set_keep_awake_enabled", {{"enabled", false}}), json(false));
  // The second `true` is passed on although nothing changed: three calls give three sets.
  // Collapsing repeats would break this.
  EXPECT_EQ(f.keep_awake->sets, (std::vector<bool>{true, true, false}));
  EXPECT_FALSE(f.flags->keep_awake_enabled.load());
}

TEST(HostCommands, AgentMdFileNames) {
  // Letters and digits of any script stay, as do "-" and "_"; each other character becomes one
  // "_". Replacement goes by character and not by byte: the emoji takes four bytes in UTF-8 but
  // gives a single "_". Dots and backslashes are replaced too, so "..\evil" becomes "___evil.md"
  // and cannot climb out of the folder. An empty name still gives ".md".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/b c.d", "a_b_c_d.md"}, {"财务助理", "财务助理.md"}, {"", ".md"}, {"x-y_z9", "x-y_z9.md"},
      {"..\\evil", "___evil.md"}, {"Ⅻ٣", "Ⅻ٣.md"}, {"emoji😀", "emoji_.md"}};
  for (const auto& [name, file] : cases) EXPECT_EQ(agent_md_file_name(name), file) << name;
}

TEST(HostCommands, WriteAndClearAgentMds) {
  HostFixture f;
  TempDir t;
  // Neither the data root nor the app data directory is set yet, so there is no folder to work in.
  EXPECT_EQ(f.call("clear_agent_mds")->error(), "无法定位配置目录");
  f.paths->app_data = t.path / "appdata";
  auto r = f.call("write_agent_md", {{"name", "a/b c.d"}, {"description", "line one\nline two\r"}, {"prompt", "Do \"x\"\n"}});
  ASSERT_TRUE(r && *r) << (r && !*r ? r->error() : "");
  const fs::path file = t.path / "appdata" / "opencode-config" / "agent" / "a_b_c_d.md";
  EXPECT_EQ(**r, json(file.string()));
  // The newline in the description turns into a space, since it would otherwise end the header's
  // `description` line. The "\r" is kept, and the prompt is written as given with nothing added
  // after it.
  EXPECT_EQ(read_file(file), "---\nmode: subagent\ndescription: line one line two\r\n---\n\nDo \"x\"\n");
  // The data root wins over the app data dir.
  f.paths->root = t.path / "root";
  ASSERT_TRUE(*f.call("write_agent_md", {{"name", "x"}, {"description", ""}, {"prompt", ""}}));
  EXPECT_TRUE(fs::exists(t.path / "root" / "opencode-config" / "agent" / "x.md"));
  EXPECT_TRUE((*f.call("clear_agent_mds"))->is_null());
  // The whole agent folder goes, not just the files in it, so the next write has to create it
  // again.
  EXPECT_FALSE(fs::exists(t.path / "root" / "opencode-config" / "agent"));
  EXPECT_TRUE((*f.call("clear_agent_mds"))->is_null());  // missing folder: no error
}

TEST(HostCommands, DeleteSkillDirRemovesOneSkillOnly) {
  HostFixture f;
  TempDir t;
  const auto skills = fs::canonical(t.path) / ".opencode" / "skills";
  fs::create_directories(skills / "writer" / "scripts");
  fs::create_directories(skills / "other");
  const auto wd = t.path.string();

  // The slug is trimmed and only its last part names the folder: " team/writer " deletes
  // skills/writer. A skill that is not there, as in the next call, is also a success.
  EXPECT_TRUE((*f.call("delete_skill_dir", {{"workDir", wd}, {"slug", " team/writer "}}))->is_null());
  EXPECT_FALSE(fs::exists(skills / "writer"));
  EXPECT_TRUE((*f.call("delete_skill_dir", {{"workDir", wd}, {"slug", "missing"}}))->is_null());

  // The first three slugs have no usable last part: "." or nothing would point at the skills
  // folder itself, and deleting that would take every skill along. They are refused with a text of
  // their own, separate from the empty, ".." and leading "/" cases.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {".", "slug 未指明技能目录：."},
      {"team/.", "slug 未指明技能目录：team/."},
      {"notes/", "slug 未指明技能目录：notes/"},
      {"", "技能 slug 不能为空"},
      {"../x", "slug 含非法引用（..）：../x"},
      {"/x", "slug 不能以 / 开头：/x"},
  };
  for (const auto& [slug, text] : refused) {
    auto r = f.call("delete_skill_dir", {{"workDir", wd}, {"slug", slug}});
    ASSERT_FALSE(r->has_value()) << slug;
    EXPECT_EQ(r->error(), text);
  }
  // Checked after the whole round of refusals: the neighbouring skill must have survived each of
  // them.
  EXPECT_TRUE(fs::exists(skills / "other"));
  // Only the fixed start of the message is compared. These characters take 3 bytes each in UTF-8,
  // so 27 bytes are the first 9 characters and the cut does not split one.
  EXPECT_EQ(f.call("delete_skill_dir", {{"workDir", (t.path / "nope").string()}, {"slug", "x"}})->error().substr(0, 27),
            std::string("工作目录无效或不存在：").substr(0, 27));
  EXPECT_EQ(f.call("delete_skill_dir", {{"workDir", "/"}, {"slug", "x"}})->error(), "不允许对系统关键目录执行快照操作");
}

TEST(HostCommands, WriteSkillMdThenListSkills) {
  HostFixture f;
  TempDir t;
  const auto wd = t.path.string();
  // Canonical because the command answers with the resolved path; a temporary directory reached
  // through a symbolic link would otherwise differ in the comparison below.
  const auto skills = fs::canonical(t.path) / ".opencode" / "skills";

  // Nothing there yet, or no such work directory at all (the light check does not look).
  EXPECT_EQ(**f.call("list_skills", {{"workDir", wd}}), json::array());
  // Differs from `delete_skill_dir`, which reports a missing work directory as an error: listing
  // gives an empty array.
  EXPECT_EQ(**f.call("list_skills", {{"workDir", (t.path / "no" / "such").string()}}), json::array());

  auto first = f.call("write_skill_md", {{"workDir", wd}, {"slug", " team/writer "}, {"content", "v1"}});
  ASSERT_TRUE(first && *first) << (*first).error();
  EXPECT_EQ(**first, (skills / "writer" / "SKILL.md").string());
  // Writing again under the plain name replaces the same file, since "team/writer" and "writer"
  // both end in the folder `writer`. Two slugs that share their last part therefore share one
  // skill.
  auto second = f.call("write_skill_md", {{"workDir", wd}, {"slug", "writer"}, {"content", "第二版\n"}});
  EXPECT_EQ(**second, **first);
  EXPECT_EQ(read_file(skills / "writer" / "SKILL.md"), "第二版\n");

  // Left out: a plain file, a folder without SKILL.md, a SKILL.md that is not UTF-8 text.
  std::ofstream(skills / "notes.txt") << "x";
  fs::create_directories(skills / "empty");
  fs::create_directories(skills / "binary");
  // The bytes FF and FE cannot occur in UTF-8, so this skill is left out of the list without
  // failing the whole call.
  std::ofstream(skills / "binary" / "SKILL.md") << "\xff\xfe";
  auto listed = f.call("list_skills", {{"workDir", wd}});
  ASSERT_TRUE(listed && *listed);
  ASSERT_EQ((*listed)->size(), 1u) << (*listed)->dump();
  const auto skill = (**listed)[0];
  // This holds because `json` here is nlohmann's ordered type, which keeps insertion order; the
  // default type sorts keys by name.
  EXPECT_EQ(skill.begin().key(), "name");  // keys in their fixed order
  EXPECT_EQ(skill["name"], "writer");
  EXPECT_EQ(skill["raw_content"], "第二版\n");
  ASSERT_TRUE(skill["modified_at"].is_number_unsigned());
  // The time is in whole seconds since 1970. The margin of 120 s leaves room for a slow run while
  // still catching a value in milliseconds or from another epoch.
  EXPECT_NEAR(static_cast<double>(skill["modified_at"].get<std::uint64_t>()),
              static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count()),
              120.0);

  // The staging folder a failed install left (".<name>.staging") is never a skill; a skill whose
  // own name begins with a dot is one.
  fs::create_directories(skills / ".writer.staging");
  std::ofstream(skills / ".writer.staging" / "SKILL.md") << "half installed";
  ASSERT_TRUE(*f.call("write_skill_md", {{"workDir", wd}, {"slug", ".dotted"}, {"content", "dot"}}));
  listed = f.call("list_skills", {{"workDir", wd}});
  ASSERT_TRUE(listed && *listed);
  std::set<std::string> names;
  for (const auto& item : **listed) names.insert(item["name"].get<std::string>());
  // Compared as a set, so the test does not depend on the order in which folders are listed.
  EXPECT_EQ(names, (std::set<std::string>{"writer", ".dotted"}));

  // Slugs are stricter than agent names: letters outside ASCII are refused here, while
  // `agent_md_file_name` keeps them. An empty `content` is a valid value, but leaving the key out
  // is an argument error.
  const std::vector<std::pair<json, std::string>> refused = {
      {{{"workDir", wd}, {"slug", "a..b"}, {"content", ""}}, "slug 含非法引用（..）：a..b"},
      {{{"workDir", wd}, {"slug", "技能"}, {"content", ""}}, "slug 含非法字符（仅允许字母数字 - _ . /）：技能"},
      {{{"workDir", "/"}, {"slug", "x"}, {"content", ""}}, "不允许对系统关键目录执行快照操作"},
      {{{"workDir", wd}, {"slug", "x"}}, "invalid args `content` for command `write_skill_md`: command write_skill_md missing required key content"},
  };
  for (const auto& [args, text] : refused) EXPECT_EQ(f.call("write_skill_md", args)->error(), text) << args;
  EXPECT_EQ(f.call("list_skills", {{"workDir", " "}})->error(), "work_dir 不能为空");
  // Refused for the ".." in the text itself, even though the path would resolve to a plain sibling
  // folder.
  EXPECT_EQ(f.call("list_skills", {{"workDir", wd + "/../x"}})->error(), "work_dir 含非法的父目录引用（..）");

  // A skills "folder" that is a file cannot be listed; a skill folder that cannot be made fails.
  TempDir other;
  fs::create_directories(other.path / ".opencode");
  std::ofstream(other.path / ".opencode" / "skills") << "in the way";
  // Only a missing skills folder counts as "no skills". One that exists but cannot be read as a
  // folder is reported, so the page does not show an empty list by mistake.
  EXPECT_TRUE(f.call("list_skills", {{"workDir", other.path.string()}})->error().starts_with("读技能目录失败 "));
  EXPECT_TRUE(f.call("write_skill_md", {{"workDir", other.path.string()}, {"slug", "x"}, {"content", ""}})
                  ->error()
                  .starts_with("创建技能目录失败 "));
}

TEST(HostCommands, DesktopExecQuoting) {
  // Two layers of escaping apply in turn: first the quoting of an Exec argument, then the escaping
  // of a string value in a desktop file. One backslash becomes two and then four; "$" becomes "\$"
  // and then "\\$". A percent sign is doubled because a single one starts a field code. The tab in
  // the input is a real one, and it comes out as a backslash followed by "t".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/opt/orvanta/my app", R"("/opt/orvanta/my app")"},
      {R"(/opt/a\b)", R"("/opt/a\\\\b")"},
      {"/opt/100%/app", R"("/opt/100%%/app")"},
      {R"(/opt/"q"/$x`y`)", R"("/opt/\\"q\\"/\\$x\\`y\\`")"},
      {"/opt/tab\there", R"("/opt/tab\there")"},
  };
  for (const auto& [path, exec] : cases) EXPECT_EQ(desktop_exec_quote(path), exec) << path;
}

TEST(HostCommands, SheetkitCancelSetsTheFlag) {
  HostFixture f;
  // A reference to flags that live outside the fixture, so they carry over between tests. The
  // value is set before the calls and put back at the end.
  auto& flags = engines::download_flags(engines::Engine::sheetkit);
  flags.cancel = false;
  EXPECT_EQ(**f.call("sheetkit_cancel_download"), json({{"ok", true}}));
  EXPECT_TRUE(flags.cancel.load());
  EXPECT_EQ(**f.call("sheetkit_cancel_download"), json({{"ok", true}}));
  // Each engine has its own flag: cancelling one download must leave the others running.
  EXPECT_FALSE(engines::download_flags(engines::Engine::ffmpeg).cancel.load());
  flags.cancel = false;
}

TEST(AppCommands, WindowQuitAndRemoteStatus) {
  HostFixture f;
  EXPECT_TRUE((*f.call("minimize_to_tray"))->is_null());
  EXPECT_EQ(f.shell->calls, (std::vector<std::string>{"hide"}));
  // With the window gone the command still answers null, but asks nothing of the shell, so the
  // count stays at 1.
  f.shell->window = false;
  EXPECT_TRUE((*f.call("minimize_to_tray"))->is_null());
  EXPECT_EQ(f.shell->calls.size(), 1u);

  EXPECT_TRUE((*f.call("quit_application"))->is_null());
  EXPECT_EQ(f.shell->quit_code, 0);

  f.shell->calls.clear();
  EXPECT_EQ(**f.call("get_remote_online"), json(false));
  EXPECT_TRUE((*f.call("set_remote_online", {{"online", false}}))->is_null());
  EXPECT_TRUE(f.shell->calls.empty());  // unchanged: no menu work
  EXPECT_TRUE((*f.call("set_remote_online", {{"online", true}}))->is_null());
  EXPECT_TRUE((*f.call("set_remote_online", {{"online", true}}))->is_null());
  // Four calls to `set_remote_online` would be wasteful as four rebuilds; only the step from false
  // to true touches the menu. Of the three calls made here, false to false and true to true leave
  // it alone.
  EXPECT_EQ(f.shell->calls, (std::vector<std::string>{"set_tray_menu"}));
  ASSERT_EQ(f.shell->last_menu.size(), 4u);
  EXPECT_EQ(f.shell->last_menu[0].text, "远程设备：已连接");
  EXPECT_FALSE(f.shell->last_menu[0].enabled);
  EXPECT_EQ(**f.call("get_remote_online"), json(true));
  // No conversion is tried: a string is refused even when its meaning seems plain.
  EXPECT_EQ(f.call("set_remote_online", {{"online", "yes"}})->error(),
            "invalid args `online` for command `set_remote_online`: invalid type: string \"yes\", expected a boolean");
}

TEST(WindowRules, TrayShortcutAndSecondLaunch) {
  testing::FakeShell shell;
  testing::FakeEvents events;
  const auto menu = tray_menu(false);
  ASSERT_EQ(menu.size(), 4u);
  EXPECT_EQ(menu[0].id, "status");
  EXPECT_EQ(menu[0].text, "远程设备：离线");
  EXPECT_TRUE(menu[1].separator);
  EXPECT_EQ(menu[2].id, "show");
  EXPECT_EQ(menu[2].text, "显示主窗口");
  EXPECT_EQ(menu[3].id, "quit");
  EXPECT_EQ(menu[3].text, "退出Calvane");

  // Only the press acts; reacting to the release as well would run everything twice for one
  // keystroke.
  on_global_hotkey(shell, events, KeyState::up);
  EXPECT_TRUE(shell.calls.empty());
  on_global_hotkey(shell, events, KeyState::down);
  // The order is part of the check and differs from the tray's, which shows the window before it
  // unminimizes it.
  EXPECT_EQ(shell.calls, (std::vector<std::string>{"unminimize", "show", "focus"}));
  EXPECT_EQ(events.emitted, (std::vector<std::pair<std::string, std::string>>{{"global-hotkey", "null"}}));

  shell.calls.clear();
  // Neither the press of the left button nor the release of the right one counts; the window comes
  // up on the left button's release alone.
  on_tray_click(shell, MouseButton::left, ButtonState::down);
  on_tray_click(shell, MouseButton::right, ButtonState::up);
  EXPECT_TRUE(shell.calls.empty());
  on_tray_click(shell, MouseButton::left, ButtonState::up);
  on_tray_menu_event(shell, "show");
  on_tray_menu_event(shell, "status");
  // Six calls from three events: the click and "show" give three each, and the "status" item,
  // which is only a label, gives none.
  EXPECT_EQ(shell.calls, (std::vector<std::string>{"show", "unminimize", "focus", "show", "unminimize", "focus"}));
  EXPECT_FALSE(shell.quit_code.has_value());
  on_tray_menu_event(shell, "quit");
  EXPECT_EQ(shell.quit_code, 0);

  shell.calls.clear();
  events.emitted.clear();
  on_second_instance(shell, events);
  // A second launch neither shows nor focuses the window; it only unminimizes it and sends the
  // page its own event.
  EXPECT_EQ(shell.calls, (std::vector<std::string>{"unminimize"}));
  EXPECT_EQ(events.emitted, (std::vector<std::pair<std::string, std::string>>{{"headless-wake", "null"}}));

  shell.window = false;
  shell.calls.clear();
  events.emitted.clear();
  // Without a window the shortcut does not send its event either, so both lists stay empty.
  on_global_hotkey(shell, events, KeyState::down);
  on_tray_menu_event(shell, "show");
  EXPECT_TRUE(shell.calls.empty());
  EXPECT_TRUE(events.emitted.empty());
}

}  // namespace
}  // namespace orv::host
