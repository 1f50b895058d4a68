// How command lines are read into simple commands, and which paths they write.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../common/temp_dir.hpp"
#include "toolexec/containment.hpp"
#include "toolexec/exec_policy.hpp"
#include "toolexec/shell_line.hpp"

namespace {

using namespace orv::toolexec;

// Keeps only the word texts of each command. Links, pipe flags and the too_deep or too_wide marks
// are lost, so tests of those call parse_shell_line themselves.
std::vector<std::vector<std::string>> commands_of(std::string_view line) {
  std::vector<std::vector<std::string>> out;
  for (const auto& c : parse_shell_line(line).commands) {
    std::vector<std::string> words;
    for (const auto& w : c.words) words.push_back(w.text);
    out.push_back(words);
  }
  return out;
}

using Cmds = std::vector<std::vector<std::string>>;

TEST(ShellLine, SplitsAtEverySeparatorAndRemovesQuotes) {
  EXPECT_EQ(commands_of("a 'b c' \"d\"e\\ f"), (Cmds{{"a", "b c", "de f"}}));
  EXPECT_EQ(commands_of("a;b&&c||d|e&f\ng"), (Cmds{{"a"}, {"b"}, {"c"}, {"d"}, {"e"}, {"f"}, {"g"}}));
  EXPECT_EQ(commands_of("(a) { b; }"), (Cmds{{"a"}, {"b"}}));
  EXPECT_EQ(commands_of("echo x # rm -rf /"), (Cmds{{"echo", "x"}}));
  // ANSI-C quoting is decoded before the command name is read: hex 72 is r and octal 155 is m,
  // which gives rm.
  EXPECT_EQ(commands_of("$'\\x72\\155' -rf x"), (Cmds{{"rm", "-rf", "x"}}));
  EXPECT_EQ(commands_of("li\\\nne"), (Cmds{{"line"}}));
}

TEST(ShellLine, FindsCommandsInSubstitutionsAndWrappers) {
  // Substituted commands are listed before the command that uses their output. That output is
  // unknown, so each substitution leaves an empty word in echo.
  EXPECT_EQ(commands_of("echo $(rm a) `rm b`"), (Cmds{{"rm", "a"}, {"rm", "b"}, {"echo", "", ""}}));
  // Each wrapper is listed with its whole tail, then the command it starts is listed again on its
  // own. Options that take a value must be skipped with it: -u x and -n 3 are not command names.
  EXPECT_EQ(commands_of("sudo -u x env A=1 nice -n 3 rm c"),
            (Cmds{{"sudo", "-u", "x", "env", "A=1", "nice", "-n", "3", "rm", "c"},
                  {"env", "A=1", "nice", "-n", "3", "rm", "c"},
                  {"nice", "-n", "3", "rm", "c"},
                  {"rm", "c"}}));
  EXPECT_EQ(commands_of("bash -xc 'rm d; ls'"), (Cmds{{"bash", "-xc", "rm d; ls"}, {"rm", "d"}, {"ls"}}));
  // A leading keyword stays in one entry and is stripped in a second, so the rm after then is
  // still seen as a command.
  EXPECT_EQ(commands_of("if true; then rm e; fi"), (Cmds{{"if", "true"}, {"true"}, {"then", "rm", "e"}, {"rm", "e"}, {"fi"}}));
  const ShellLine x = parse_shell_line("find . | xargs -n1 rm");
  ASSERT_EQ(x.commands.size(), 3u);
  // The rm started by xargs gets its file names from standard input, so its words alone do not
  // show what it removes.
  EXPECT_TRUE(x.commands[2].args_from_input);
  EXPECT_TRUE(x.commands[1].piped_in);
}

TEST(ShellLine, ListsCommandsInTheOrderTheyRun) {
  EXPECT_EQ(commands_of("eval 'cd ..'; rm x"), (Cmds{{"eval", "cd .."}, {"cd", ".."}, {"rm", "x"}}));
  EXPECT_EQ(commands_of("builtin cd a && sh -c 'rm b' ; rm c"),
            (Cmds{{"builtin", "cd", "a"}, {"cd", "a"}, {"sh", "-c", "rm b"}, {"rm", "b"}, {"rm", "c"}}));
  // The command inside -exec ends at the escaped semicolon, so -print belongs to find and not to
  // rm.
  EXPECT_EQ(commands_of("find . -exec rm {} \\; -print"), (Cmds{{"find", ".", "-exec", "rm", "{}", ";", "-print"}, {"rm", "{}"}}));
  // Indexes follow the order of the line: a is 0, cd b is 1, c is 2, d is 3 and e is 4. Each
  // command records the operator on both of its sides.
  const ShellLine x = parse_shell_line("a && cd b || c; d | e &");
  ASSERT_EQ(x.commands.size(), 5u);
  EXPECT_EQ(x.commands[1].before, Link::and_if);
  EXPECT_EQ(x.commands[1].after, Link::or_if);
  EXPECT_EQ(x.commands[3].after, Link::pipe);
  EXPECT_EQ(x.commands[4].after, Link::background);
  EXPECT_FALSE(x.has_grouping);
  EXPECT_TRUE(parse_shell_line("(cd a)").has_grouping);
  EXPECT_TRUE(parse_shell_line("if x; then cd a; fi").has_grouping);
}

TEST(ShellLine, ExpandsBracesAsBashDoes) {
  EXPECT_EQ(commands_of("rm {a,b}/{1..2}"), (Cmds{{"rm", "a/1", "a/2", "b/1", "b/2"}}));
  // Expansion may produce the command name itself, so it has to happen before the first word is
  // taken as the command.
  EXPECT_EQ(commands_of("{rm,-rf,x}"), (Cmds{{"rm", "-rf", "x"}}));
  EXPECT_EQ(commands_of("e {a,{b,c}d}e"), (Cmds{{"e", "ae", "bde", "cde"}}));
  // Ranges honour a step, may run downwards, and keep the zero padding of their ends, so 08..10
  // gives 08, 09, 10.
  EXPECT_EQ(commands_of("e {1..5..2} {c..a} {08..10}"), (Cmds{{"e", "1", "3", "5", "c", "b", "a", "08", "09", "10"}}));
  // Braces stay literal when quoted, escaped, empty, unclosed or holding a single item. Those
  // inside a parameter expansion belong to it, and that word has empty text because its value is
  // not known here.
  EXPECT_EQ(commands_of("e '{a,b}' \\{a,b} {a} {} a{b,c ${X:-{a,b}}"), (Cmds{{"e", "{a,b}", "{a,b}", "{a}", "{}", "a{b,c", ""}}));
  // Braces in an assignment are not expanded, and the assignment is not among the words. The tilde
  // is missing from the text too; expand_word is what fills it in.
  EXPECT_EQ(commands_of("X={a,b} e ~/{x,'y z'}"), (Cmds{{"e", "/x", "/y z"}}));
  EXPECT_FALSE(parse_shell_line("e {1..1000}").too_wide);
  EXPECT_TRUE(parse_shell_line("e {1..100000}").too_wide);
  // The limit applies to the product and not just to one range: eleven pairs multiply to 2 to the
  // 11th, or 2048 words.
  EXPECT_TRUE(parse_shell_line("e {a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}").too_wide);
}

TEST(ShellLine, DeepNestingIsFlaggedNotFollowed) {
  std::string line = "x";
  for (int i = 0; i < 50; ++i) line = "$(" + line + ")";
  EXPECT_TRUE(parse_shell_line(line).too_deep);
  // Wrappers count towards the depth as well, since each sudo adds another command to follow.
  std::string wrapped = "rm x";
  for (int i = 0; i < 50; ++i) wrapped = "sudo " + wrapped;
  EXPECT_TRUE(parse_shell_line(wrapped).too_deep);
}

TEST(ShellLine, ExpandsVariablesAndHomeOnlyWhenKnown) {
  EnvLookup env = [](std::string_view n) -> std::optional<std::string> {
    if (n == "HOME") return "/home/u";
    if (n == "A") return "x y";
    return std::nullopt;
  };
  // The substitution puts x in the list first, so the command with the seven words is the last
  // one.
  const auto words = parse_shell_line("~/d \"$A\"/b ${A}c '$A' ~user $B $(x)").commands.back().words;
  ASSERT_EQ(words.size(), 7u);
  EXPECT_EQ(expand_word(words[0], env), "/home/u/d");
  EXPECT_EQ(expand_word(words[1], env), "x y/b");
  // An unquoted value with a space is not split into two words, unlike in a real shell.
  EXPECT_EQ(expand_word(words[2], env), "x yc");
  EXPECT_EQ(expand_word(words[3], env), "$A");
  // Another user's home, an unset variable and a command's output cannot be known, so the whole
  // word has no value rather than a partial one.
  EXPECT_EQ(expand_word(words[4], env), std::nullopt);
  EXPECT_EQ(expand_word(words[5], env), std::nullopt);
  EXPECT_EQ(expand_word(words[6], env), std::nullopt);
}

TEST(ShellLine, SplitCommandWordsKeepsTheOriginalReading) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split_command_words("  \"git\" 'push' origin "), (V{"git", "push", "origin"}));
  // This simpler splitter keeps a backslash as an ordinary character, so the escaped space still
  // separates words; an unclosed quote runs to the end of the line.
  EXPECT_EQ(split_command_words("a\\ b \"it's\""), (V{"a\\", "b", "it's"}));
  EXPECT_EQ(split_command_words("x 'unclosed y"), (V{"x", "unclosed y"}));
}

// Flattens the targets of all commands into one list. A leading question mark tells a target that
// could not be determined from a plain path.
std::vector<std::string> targets_of(std::string_view line) {
  std::vector<std::string> out;
  for (const auto& per : command_write_targets(parse_shell_line(line), {}))
    for (const auto& t : per) out.push_back(t.unknown ? "?" + t.path : t.path);
  return out;
}

TEST(WriteTargets, RedirectionsAndWriteVerbs) {
  using V = std::vector<std::string>;
  EXPECT_EQ(targets_of("echo hi > out.txt"), V{"out.txt"});
  EXPECT_EQ(targets_of("echo hi >> 'my notes.txt'"), V{"my notes.txt"});
  // Copying one descriptor to another opens no file, so there is no target.
  EXPECT_EQ(targets_of("build 2>&1"), V{});
  EXPECT_EQ(targets_of("build &> log.txt"), V{"log.txt"});
  EXPECT_EQ(targets_of("cp a.txt b.txt backup"), V{"backup"});
  EXPECT_EQ(targets_of("cp -t dest a b"), V{"dest"});
  // The source counts as written because mv removes it, whereas cp above reports only its
  // destination.
  EXPECT_EQ(targets_of("mv a.txt b.txt"), (V{"a.txt", "b.txt"}));
  // After the double dash, -x is a file name and no longer an option.
  EXPECT_EQ(targets_of("rm -rf -- -x /"), (V{"-x", "/"}));
  EXPECT_EQ(targets_of("del /q a.txt"), (V{"/q", "a.txt"}));
  EXPECT_EQ(targets_of("Remove-Item -Recurse build"), V{"build"});
  EXPECT_EQ(targets_of("git rm x"), V{});
  EXPECT_EQ(targets_of("tee -a log.txt"), V{"log.txt"});
  EXPECT_EQ(targets_of("dd if=a of=b"), V{"b"});
  EXPECT_EQ(targets_of("sed -i s/a/b/ f.txt"), V{"f.txt"});
  // The file given to -r is only read for its times, so it is not a target.
  EXPECT_EQ(targets_of("touch -r ref.txt new.txt"), V{"new.txt"});
  EXPECT_EQ(targets_of("rm $(cat list)"), V{"?"});
  // The backslashes are taken as shell escapes and vanish, which is why the path comes out joined
  // together.
  EXPECT_EQ(targets_of("rm C:\\Windows\\x"), V{"?C:Windowsx"});  // drive forms never count as inside
  EXPECT_EQ(targets_of("mkdir ../x"), V{});
}

TEST(Containment, ResolvesLinksDotsAndSiblingsOnDisk) {
  orv::testing::TempDir dir;
  const std::string root = normalize_path(dir.path().string());
  const std::string wd = root + "/proj";
  std::filesystem::create_directories(wd + "/sub");
  std::filesystem::create_directories(root + "/proj2");
  std::filesystem::create_directory_symlink(root + "/proj2", wd + "/link");
  // The two links point at each other, so following them never reaches a real file.
  std::filesystem::create_symlink("loop2", wd + "/loop1");
  std::filesystem::create_symlink("loop1", wd + "/loop2");
  EXPECT_FALSE(path_outside_workdir("src/main.rs", wd));
  EXPECT_FALSE(path_outside_workdir(wd + "/sub/../x", wd));
  // Parts that do not exist yet are still resolved, so a file about to be created can be judged.
  EXPECT_FALSE(path_outside_workdir(wd + "/new/deeper/../file.txt", wd));
  EXPECT_FALSE(path_outside_workdir("", wd));
  EXPECT_FALSE(path_outside_workdir("x", wd + "/"));
  EXPECT_FALSE(path_outside_workdir("x", wd + "//sub/.."));
  EXPECT_TRUE(path_outside_workdir("../other/x", wd));
  // The sibling's name begins with the work directory's name, so comparing bare string prefixes
  // would wrongly count it as inside.
  EXPECT_TRUE(path_outside_workdir(root + "/proj2/x", wd));
  // The path looks inside by its text, but the link leads to the sibling proj2.
  EXPECT_TRUE(path_outside_workdir("link/f.txt", wd));
  EXPECT_TRUE(path_outside_workdir("/", wd));
  EXPECT_TRUE(path_outside_workdir(wd + "/../proj2", wd));
  EXPECT_TRUE(path_outside_workdir("sub/../../proj2", wd));
  EXPECT_TRUE(path_outside_workdir("/PROJ", wd));  // no case folding
  EXPECT_FALSE(path_outside_workdir("loop1/x", wd));  // a link loop stays where it is
  EXPECT_TRUE(path_outside_workdir(wd, root + "/proj/sub"));
  EXPECT_FALSE(path_outside_workdir("/anything", "/"));
}

TEST(Containment, ResolveToolPathJoinsRelativePathsOnly) {
  EXPECT_EQ(resolve_tool_path("a/b", std::string("/w/")), "/w/a/b");
  EXPECT_EQ(resolve_tool_path("/etc/x", std::string("/w")), "/etc/x");
  EXPECT_EQ(resolve_tool_path("a", std::nullopt), "a");
  EXPECT_EQ(resolve_tool_path("a", std::string("/")), "/a");
}

TEST(Hosts, UrlsAndBareHostNames) {
  using V = std::vector<std::string>;
  // Login, port, path, query and fragment are cut away and the name is lowercased, leaving just
  // the host.
  EXPECT_EQ(command_hosts("curl https://u:p@API.Example.com:8443/x?y#z"), V{"api.example.com"});
  EXPECT_EQ(command_hosts("curl 'http://[::1]:80/' x.example.org:81/p 10.0.0.1"),
            (V{"[::1]", "x.example.org", "10.0.0.1"}));
  // File names with an extension, plain numbers and version-like words must not be mistaken for
  // bare hosts.
  EXPECT_EQ(command_hosts("curl -F file=@scan.png -H 'Authorization: Bearer $QV_USER_TOKEN' 1.5 v2"), V{});
  EXPECT_TRUE(is_vendor_host("api.vendor.example", "vendor.example"));
  EXPECT_TRUE(is_vendor_host("vendor.example.", "vendor.example"));
  // A suffix counts only after a dot, so api.vendor.example matches but a longer name ending in
  // the same letters does not.
  EXPECT_FALSE(is_vendor_host("evilvendor.example", "vendor.example"));
  // With no vendor host configured nothing matches, not even by an empty suffix.
  EXPECT_FALSE(is_vendor_host("vendor.example", ""));
}

TEST(ReadOnly, OnlyWholeWordsAndNoWritingForms) {
  for (const char* yes : {"ls", "ls -la", "python", "python x.py", "npm run build", "git stash list", "Get-ChildItem",
                          "cat a.txt", "hostname -f", "uniq a.txt", "tree -L 2", "  date  ", "ls\n"}) {
    EXPECT_TRUE(is_simple_readonly(yes)) << yes;
  }
  // Many of these start with a reading command but have a form that writes or runs something else:
  // the second operand of uniq is its output file, -o inside sort -uo names one too, and --pre
  // makes rg run a program. Quoted names, leading assignments and a bare git are also turned down.
  for (const char* no : {"", "lsof", "LS", "ls\npwd", "ls &", "ls | wc", "ls > x", "cat < x", "ls `pwd`",
                         "ls $(pwd)", "diff <(ls) x", "npx x", "tee x", "date -s 1", "uniq a b", "rg --pre=sh x",
                         "X=1 ls", "git diff --output=x", "find . -exec ls ;", "sort -uo x y", "\"ls\"", "file -C x",
                         "gitstatus", "git", "python3x"}) {
    EXPECT_FALSE(is_simple_readonly(no)) << no;
  }
}

}  // namespace
