/*
 * Rates a tool call as allow, ask or deny. rate_tool_call parses the arguments and, for bash, has
 * read_bash_line build one view per simple command. It then runs the fixed refusals, the rules and
 * risks that hold whatever the mode, and last the table for the permission mode; the first stage
 * that objects returns, so the order of the stages is part of the policy. Command rules are
 * applied both to the first words of the raw text and to each parsed command, and the strongest
 * hit is kept.
 */
#include "toolexec/exec_policy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "orv/text.hpp"
#include "policy_internal.hpp"
#include "toolexec/containment.hpp"

namespace orv::toolexec {

using detail::contains;
using detail::lower;
using detail::one_of;

namespace {

struct CommandRule {
  std::initializer_list<std::string_view> first;
  std::initializer_list<std::string_view> second;  // empty: the first word alone
  ExecDecision rating;
  std::string_view reason;
};

// match_command takes its reasons from here by index, 0 for format up to 11 for publishing, so
// inserting or moving a row would attach the wrong text to its hits. It spells out words and
// ratings itself, so a changed rule must be changed in both places.
const std::array<CommandRule, 12> kCommandRules = {{
    {{"format"}, {"c:", "d:", "e:", "f:"}, ExecDecision::deny, "格式化磁盘不可恢复"},
    {{"mkfs"}, {"ext4", "ntfs", "fat32", "exfat"}, ExecDecision::deny, "创建文件系统会清空分区"},
    {{"dd"}, {}, ExecDecision::deny, "dd 低层写盘极易误擦数据"},
    {{"diskpart"}, {}, ExecDecision::deny, "diskpart 会改分区表，不可恢复"},
    {{"shutdown"}, {"/s", "-s", "/r", "-r"}, ExecDecision::deny, "关机/重启会中断用户工作"},
    {{"reg"}, {"delete", "add"}, ExecDecision::deny, "改注册表可能造成系统损坏"},
    {{"takeown", "icacls"}, {}, ExecDecision::deny, "改文件所有权/权限影响系统安全"},
    {{"netsh"}, {"advfirewall"}, ExecDecision::deny, "改防火墙规则影响系统安全"},
    {{"git"}, {"push"}, ExecDecision::ask, "推送到远端（影响公共历史）"},
    {{"git"}, {"reset"}, ExecDecision::ask, "git reset 可能丢失本地提交"},
    {{"git"}, {"clean"}, ExecDecision::ask, "git clean 删除未跟踪文件"},
    {{"npm", "yarn", "pnpm", "pip"}, {"publish", "push"}, ExecDecision::ask, "发布到公共仓库"},
}};

// The read-only list: whole command words at the start of the line, compared case-sensitively.
constexpr std::array<std::string_view, 69> kReadOnlyCommands = {
    "ls",            "dir",         "cat",          "head",         "tail",          "type",          "pwd",
    "echo",          "whoami",      "date",         "hostname",     "find",          "tree",          "wc",
    "grep",          "rg",          "sort",         "uniq",         "file",          "stat",          "du",
    "df",            "npm install", "npm i",        "npm ci",       "npm run",       "npm test",      "npm ls",
    "npm list",      "pnpm install", "pnpm i",      "pnpm add",     "pnpm run",      "pnpm test",     "pnpm list",
    "pnpm ls",       "yarn install", "yarn add",    "yarn run",     "yarn test",     "yarn list",     "tsc",
    "cargo build",   "cargo check", "cargo test",   "cargo clippy", "python",        "python3",       "pip",
    "node",          "git add",     "git commit",   "git status",   "git log",       "git diff",      "git branch",
    "git show",      "git remote",  "git stash list", "Get-ChildItem", "Get-Content", "Get-Location", "Get-Item",
    "Get-Date",      "Write-Output", "Select-Object", "Where-Object", "Test-Path",    "Measure-Object"};

struct Hit {
  ExecDecision rating = ExecDecision::allow;
  std::string reason;
};

// The order of the ExecDecision enumerators decides which hit is stronger. The comparison is
// strict, so among equal ratings the first reason stays: `git reset && git push` asks with the
// reset reason.
void note(Hit& best, ExecDecision rating, std::string_view reason) {
  if (rating > best.rating) best = Hit{rating, std::string(reason)};
}

// The command rule table on the first words of the whole line (its original reading).
void match_first_words(std::string_view command, Hit& best) {
  // Only the first two words count in this reading. `git push origin` hits the push row, while
  // `git -C sub push` has -C as its second word and is left to match_command.
  const auto words = split_command_words(command);
  if (words.empty()) return;
  const std::string w0 = lower(words[0]);
  const std::string w1 = words.size() > 1 ? lower(words[1]) : std::string();
  for (const CommandRule& r : kCommandRules) {
    if (!one_of(w0, r.first)) continue;
    if (r.second.size() != 0 && (words.size() < 2 || !one_of(w1, r.second))) continue;
    note(best, r.rating, r.reason);
  }
}

bool any_of_args(const std::vector<std::string>& args, std::initializer_list<std::string_view> list) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& a) { return one_of(a, list); });
}

// Steps over git's global options to find the subcommand. The listed ones take the next word as
// their value: for `-C sub push` the loop skips two words and returns push, where it would
// otherwise return sub. alias is set but never cleared, so the caller must start it at false.
std::optional<std::string> git_subcommand(const std::vector<std::string>& args, bool& alias) {
  for (std::size_t k = 0; k < args.size(); ++k) {
    const std::string& a = args[k];
    if (a.size() > 1 && a[0] == '-') {
      if (one_of(a, {"-c", "-C", "--git-dir", "--work-tree", "--namespace", "--super-prefix", "--config-env"}) &&
          k + 1 < args.size()) {
        // An alias defined on the command line can hide the real subcommand: `git -c alias.p=push
        // p` yields p, so this flag is what makes match_command ask.
        if (a == "-c" && args[k + 1].rfind("alias.", 0) == 0) alias = true;
        ++k;
      }
      if (a.rfind("--config-env=", 0) == 0 && contains(a, "alias.")) alias = true;
      continue;
    }
    return a;
  }
  return std::nullopt;
}

bool shutdown_powers_off(const std::vector<std::string>& args) {
  if (args.empty()) return true;  // POSIX shutdown powers off in a minute
  for (const auto& a : args) {
    if (one_of(a, {"/s", "-s", "/r", "-r", "-h", "-p", "--poweroff", "--halt", "--reboot", "now", "/p", "/h"}))
      return true;
    // A group of short options counts when it holds an s, r, h or p, so -fr hits although it is
    // not listed. The second dash test keeps out long options such as --show.
    if (a.size() > 1 && a[0] == '-' && a[1] != '-' && a.find_first_of("srhp") != std::string::npos) return true;
    // A time operand means a scheduled stop: +5 is known by its plus sign, 23:30 by a leading
    // digit and a colon.
    if (!a.empty() && (a[0] == '+' || (a.find(':') != std::string::npos && std::isdigit(static_cast<unsigned char>(a[0])))))
      return true;
  }
  return false;
}

// The Linux forms of shutting down, restarting or suspending the machine.
bool stops_the_machine(std::string_view verb, const std::vector<std::string>& args) {
  if (one_of(verb, {"reboot", "poweroff", "halt"})) return true;
  // Returns the first word that is neither an option nor the value of one in with_value, or an
  // empty string. `--type service reboot` skips two words and yields reboot; `--type=service` is a
  // single word, so only that word is skipped.
  auto first_operand = [&](std::initializer_list<std::string_view> with_value) -> std::string {
    for (std::size_t k = 0; k < args.size(); ++k) {
      const std::string& x = args[k];
      if (x.size() > 1 && x[0] == '-') {
        if (one_of(x, with_value)) ++k;
        continue;
      }
      return x;
    }
    return {};
  };
  if (verb == "systemctl" || verb == "loginctl") {
    const std::string sub = first_operand({"-H", "-M", "-t", "-p", "-s", "-o", "-n", "--host", "--machine", "--type",
                                           "--property", "--signal", "--output", "--lines", "--root", "--when",
                                           "--message", "--job-mode", "--kill-whom", "--boot-loader-entry"});
    return one_of(sub, {"reboot", "poweroff", "halt", "suspend", "hibernate", "hybrid-sleep", "suspend-then-hibernate",
                        "kexec", "soft-reboot"});
  }
  if (verb == "init" || verb == "telinit") return one_of(first_operand({}), {"0", "6"});
  return false;
}

// The command rule table on one simple command: options in any order, long forms.
void match_command(const detail::CommandView& v, Hit& best) {
  const std::string& verb = v.verb;
  const auto& a = v.args;
  if (verb == "format" && any_of_args(a, {"c:", "d:", "e:", "f:"})) note(best, ExecDecision::deny, kCommandRules[0].reason);
  if (verb == "mkfs" && any_of_args(a, {"ext4", "ntfs", "fat32", "exfat"})) note(best, ExecDecision::deny, kCommandRules[1].reason);
  if (one_of(verb, {"mkfs.ext4", "mkfs.ntfs", "mkfs.fat32", "mkfs.exfat"})) note(best, ExecDecision::deny, kCommandRules[1].reason);
  if (verb == "dd") note(best, ExecDecision::deny, kCommandRules[2].reason);
  if (verb == "diskpart") note(best, ExecDecision::deny, kCommandRules[3].reason);
  if (verb == "shutdown" && shutdown_powers_off(a)) note(best, ExecDecision::deny, kCommandRules[4].reason);
  if (stops_the_machine(verb, a)) note(best, ExecDecision::deny, kCommandRules[4].reason);
  if (verb == "reg" && any_of_args(a, {"delete", "add"})) note(best, ExecDecision::deny, kCommandRules[5].reason);
  if (verb == "takeown" || verb == "icacls") note(best, ExecDecision::deny, kCommandRules[6].reason);
  if (verb == "netsh" && any_of_args(a, {"advfirewall"})) note(best, ExecDecision::deny, kCommandRules[7].reason);
  if (verb == "git") {
    bool alias = false;
    const auto sub = git_subcommand(a, alias);
    if (sub == "push") note(best, ExecDecision::ask, kCommandRules[8].reason);
    if (sub == "reset") note(best, ExecDecision::ask, kCommandRules[9].reason);
    if (sub == "clean") note(best, ExecDecision::ask, kCommandRules[10].reason);
    if (alias) note(best, ExecDecision::ask, "命令行里临时定义的 git 别名");
  }
  if (one_of(verb, {"npm", "yarn", "pnpm", "pip", "pip3"}) && any_of_args(a, {"publish", "push"}))
    note(best, ExecDecision::ask, kCommandRules[11].reason);
}

// Compares whole words, so the entry `npm ci` matches `npm ci --quiet` but not `npm cinema`. Words
// beyond the entry do not matter.
bool starts_with_words(const std::vector<std::string_view>& words, std::string_view entry) {
  std::size_t k = 0;
  std::size_t i = 0;
  while (i < entry.size()) {
    // For the last word find returns npos; without the clamp to the entry's size, j + 1 would wrap
    // to zero and the loop would start over.
    const std::size_t j = std::min(entry.find(' ', i), entry.size());
    if (j > i) {
      if (k >= words.size() || words[k] != entry.substr(i, j - i)) return false;
      ++k;
    }
    i = j + 1;
  }
  // An entry without words must not match, or it would count as the start of any command line.
  return k > 0;
}

// Forms of the read-only commands that write files or run other programs.
bool writes_or_runs(const std::vector<std::string_view>& w) {
  const std::string_view verb = w[0];
  auto any = [&](auto pred) { return std::any_of(w.begin() + 1, w.end(), pred); };
  if (verb == "find") {
    return any([](std::string_view a) {
      return one_of(a, {"-delete", "-exec", "-execdir", "-ok", "-okdir", "-fprint", "-fprint0", "-fprintf", "-fls"});
    });
  }
  if (verb == "git") return any([](std::string_view a) { return a.starts_with("--output") || a == "--ext-diff"; });
  if (verb == "sort") {
    return any([](std::string_view a) {
      // sort accepts o inside a group of short options, so any single-dash word containing an o
      // counts: -ro is caught as well as -o.
      return a.starts_with("--output") || a.starts_with("--compress-program") ||
             (a.size() > 1 && a[0] == '-' && a[1] != '-' && a.find('o') != std::string_view::npos);
    });
  }
  if (verb == "tree") return any([](std::string_view a) { return a == "-o" || a.starts_with("-o"); });
  if (verb == "uniq") {
    // uniq takes its output file as the second operand: `uniq in` gives one and reads, `uniq in
    // out` gives two and writes.
    std::size_t operands = 0;
    for (std::size_t k = 1; k < w.size(); ++k) {
      if (!(w[k].size() > 1 && w[k][0] == '-')) ++operands;
    }
    return operands >= 2;
  }
  if (verb == "date") return any([](std::string_view a) { return a == "-s" || a.starts_with("--set") || a.starts_with("-s"); });
  // Tests the other way round from its neighbours: a word that is not a listed query option
  // counts, since a plain operand sets the host name.
  if (verb == "hostname") {
    return any([](std::string_view a) {
      return !one_of(a, {"-s", "-f", "-d", "-i", "-I", "-a", "-A", "-y", "-n", "--short", "--fqdn", "--long",
                         "--domain", "--ip-address", "--all-ip-addresses", "--alias", "--all-fqdns", "--nis",
                         "--node", "-V", "--version", "-h", "--help"});
    });
  }
  if (verb == "rg") return any([](std::string_view a) { return a.starts_with("--pre"); });
  if (verb == "file") return any([](std::string_view a) { return a == "-C" || a == "--compile"; });
  return false;
}

Rating decided(ExecDecision d, std::string reason) { return Rating{d, std::move(reason), std::nullopt}; }

}  // namespace

namespace detail {

BashLine read_bash_line(std::string_view command, const PolicyEnv& env, const std::optional<std::string>& work_dir) {
  BashLine b;
  b.line = parse_shell_line(command);
  std::vector<std::string> assigned = b.line.assigned;
  std::sort(assigned.begin(), assigned.end());
  EnvLookup base = env.lookup;
  std::optional<std::string> pwd = work_dir && !work_dir->empty() ? work_dir : std::nullopt;
  b.lookup = [assigned = std::move(assigned), base, pwd](std::string_view name) -> std::optional<std::string> {
    // A variable the line assigns may hold another value by the time it is used, so it is unknown
    // even when the environment has one. Testing this first makes $PWD unknown too when the line
    // assigns PWD.
    if (std::binary_search(assigned.begin(), assigned.end(), name, std::less<>())) return std::nullopt;
    if (name == "PWD" || name == "OLDPWD") return name == "PWD" ? pwd : std::nullopt;
    return base ? base(name) : std::nullopt;
  };
  b.views.reserve(b.line.commands.size());
  for (const SimpleCommand& c : b.line.commands) {
    CommandView v;
    // Points into b.line.commands, so that list must not change once the views are built. A copied
    // BashLine would still have views into the one it was copied from.
    v.cmd = &c;
    v.source_lower = lower(c.source);
    for (std::size_t k = 0; k < c.words.size(); ++k) {
      const Word& w = c.words[k];
      const auto value = expand_word(w, b.lookup);
      // A word that cannot be resolved keeps its parsed text, so the rules still have something to
      // compare; for the command word, verb_unknown records this.
      const std::string text = value ? *value : w.text;
      if (k == 0) {
        v.verb = verb_form(text);
        v.verb_unknown = !value;
      } else {
        v.args_cased.push_back(text);
        v.args.push_back(lower(text));
      }
      if (k > 0) v.words_lower.push_back(' ');
      v.words_lower += lower(w.text);
    }
    b.views.push_back(std::move(v));
  }
  b.targets = command_write_targets(b.line, b.lookup, pwd);
  b.work_dir = work_dir;
  return b;
}

bool any_target_outside(const BashLine& bash) {
  // value() throws when the line was read without a work directory, so callers test for one first,
  // as rate_tool_call does. The cached answer has no lock, so threads must not share a BashLine
  // here unguarded.
  if (!bash.outside) bash.outside = toolexec::any_target_outside(bash.targets, bash.work_dir.value());
  return *bash.outside;
}

}  // namespace detail

PermissionMode permission_mode_from(std::string_view text) {
  if (text == "ask") return PermissionMode::ask;
  if (text == "plan") return PermissionMode::plan;
  return PermissionMode::automatic;
}

std::string_view display_name(PermissionMode mode) {
  switch (mode) {
    case PermissionMode::ask: return "Ask";
    case PermissionMode::plan: return "Plan";
    case PermissionMode::automatic: break;
  }
  return "Auto";
}

std::string_view decision_name(ExecDecision decision) {
  switch (decision) {
    case ExecDecision::ask: return "ask";
    case ExecDecision::deny: return "deny";
    case ExecDecision::allow: break;
  }
  return "allow";
}

// A variable that is set but empty gives an empty string, while an unset one gives nullopt. The
// value is copied at once because a later change to the environment may overwrite what getenv
// returned.
EnvLookup process_env_lookup() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

// Splits on spaces and tabs outside quotes. Quotes are dropped and join what they touch, so `g"it"
// push` gives git and push. A backslash is an ordinary character, an unclosed quote runs to the
// end, and an empty quoted word disappears.
std::vector<std::string> split_command_words(std::string_view command) {
  const std::string_view t = orv::text::trim_unicode_space(command);
  std::vector<std::string> out;
  std::string cur;
  bool dq = false;
  bool sq = false;
  for (char c : t) {
    if (c == '"' && !sq) {
      dq = !dq;
    } else if (c == '\'' && !dq) {
      sq = !sq;
    } else if ((c == ' ' || c == '\t') && !dq && !sq) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

bool has_backtick(std::string_view command) { return command.find('`') != std::string_view::npos; }

bool is_simple_readonly(std::string_view command) {
  const std::string_view t = orv::text::trim_unicode_space(command);
  if (t.empty()) return false;
  // This text test does not look at quotes, so `grep "a|b" f` is turned down too, though its bar
  // is no operator.
  if (t.find_first_of("\n\r&|;<>") != std::string_view::npos) return false;
  if (has_backtick(t) || contains(t, "$(")) return false;
  const ShellLine line = parse_shell_line(t);
  if (line.commands.size() != 1 || line.has_separator || line.has_substitution || line.has_redirection ||
      line.too_deep)
    return false;
  const SimpleCommand& c = line.commands[0];
  // An assignment in front can change what the command does, as in `PATH=x ls`, so such a line
  // does not qualify.
  if (!c.assignments.empty() || c.words.empty()) return false;
  std::vector<std::string_view> words;
  words.reserve(c.words.size());
  for (const Word& w : c.words) words.emplace_back(w.raw);
  for (std::string_view entry : kReadOnlyCommands) {
    if (starts_with_words(words, entry)) return !writes_or_runs(words);
  }
  return false;
}

Rating rate_tool_call(PermissionMode mode, std::string_view tool, std::string_view arguments,
                      const std::optional<std::string>& work_dir, const PolicyEnv& env) {
  const ToolArgs args = read_tool_args(arguments);
  // JSON readers differ on which of two equal keys they keep, so the value rated here might not be
  // the one the tool uses. Such a call is denied before any other check.
  if (args.duplicate_key) {
    Rating r = decided(ExecDecision::deny, "arguments repeat the key \"" + *args.duplicate_key + "\"");
    r.refusal = duplicate_key_text(*args.duplicate_key);
    return r;
  }
  const bool is_bash = tool == "bash";
  std::optional<detail::BashLine> bash;
  if (is_bash) bash = detail::read_bash_line(args.command, env, work_dir);

  // Fixed refusals.
  if (is_bash) {
    if (detail::bash_sensitive(args.command, *bash, work_dir)) return decided(ExecDecision::deny, "sensitive path");
  } else if (has_sensitive_path(tool, args, work_dir, env)) {
    return decided(ExecDecision::deny, "sensitive path");
  }

  // Risks that ask in every mode.
  if (is_bash) {
    Hit best;
    // Both readings feed one Hit, so a deny wins wherever it stands: in `git push; dd if=a of=b`
    // the first words give ask, and the view for dd raises it to deny.
    match_first_words(args.command, best);
    for (const auto& v : bash->views) match_command(v, best);
    if (best.rating != ExecDecision::allow) return decided(best.rating, "command rule: " + best.reason);
    if (work_dir && detail::any_target_outside(*bash))
      return decided(ExecDecision::ask, "writes outside the work directory");
    std::string why;
    if (detail::bash_red_line(args.command, *bash, work_dir, env, &why)) return decided(ExecDecision::ask, why);
  }
  {
    std::string why;
    if (detail::keyword_red_line(arguments, args, &why)) return decided(ExecDecision::ask, why);
  }
  if (work_dir && (tool == "edit" || tool == "write") && !args.path.empty()) {
    // A path that cannot be resolved counts as outside, since its place is not known. An empty
    // path never gets here.
    const auto expanded = detail::expand_tool_path(args.path, env);
    if (!expanded || path_outside_workdir(*expanded, *work_dir))
      return decided(ExecDecision::ask, "edits outside the work directory");
  }

  // The mode table.
  if (tool == "read" || tool == "ocr" || tool == "webfetch") return decided(ExecDecision::allow, "reading tool");
  if (is_bash) {
    const bool readonly = is_simple_readonly(args.command);
    switch (mode) {
      case PermissionMode::ask:
        return readonly ? decided(ExecDecision::allow, "read-only command")
                        : decided(ExecDecision::ask, "ask mode: command needs confirmation");
      case PermissionMode::plan:
        return readonly ? decided(ExecDecision::allow, "read-only command")
                        : decided(ExecDecision::deny, "plan mode: only read-only commands run");
      case PermissionMode::automatic: return decided(ExecDecision::allow, "auto mode");
    }
  }
  // Reached by tools that are neither bash nor one of the three reading tools, edit and write
  // among them.
  switch (mode) {
    case PermissionMode::ask: return decided(ExecDecision::ask, "ask mode: tool needs confirmation");
    case PermissionMode::plan: return decided(ExecDecision::deny, "plan mode: only reading tools run");
    case PermissionMode::automatic: break;
  }
  return decided(ExecDecision::allow, "auto mode");
}

}  // namespace orv::toolexec
