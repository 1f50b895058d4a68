/*
 * Decides from a tool call's text whether it names a sensitive path and whether it crosses a red
 * line. A bash command is read into a BashLine first, and two kinds of check then work on it:
 * plain substring searches over lowered text, and a closer reading of its commands, words and
 * redirections. The sensitivity checks look at a path as written, then with variables and "~"
 * filled in, then resolved against the work directory. The red line check adds a rule of its own
 * for commands that carry the user token, whose hosts must be the vendor's. The first check that
 * hits ends the search, and its reason goes into `why` when the caller passed one.
 */
#include <fnmatch.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <map>
#include <set>

#include "orv/home_path.hpp"
#include "orv/text.hpp"
#include "policy_internal.hpp"
#include "toolexec/containment.hpp"
#include "toolexec/exec_policy.hpp"

namespace orv::toolexec {
namespace detail {

// Text with a byte of 0x80 or above takes the Unicode route, so that letters outside ASCII are
// folded too. The lists below are compared with the result, so their entries have to be in lower
// case.
std::string lower(std::string_view s) {
  const bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return ascii ? orv::text::to_lower_ascii(s) : orv::text::to_lower_unicode(s);
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

bool one_of(std::string_view v, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace detail

using detail::contains;
using detail::lower;
using detail::one_of;

namespace {

// Compared with the end of a lowered path, with and without its trailing slashes.
constexpr std::array<std::string_view, 10> kSensitiveSuffixes = {
    ".env", ".envrc", ".pem", ".key", ".p12", ".pfx", ".crt", ".cer", ".keystore", ".jks"};
// Sought anywhere in the text, not as whole names, so "id_rsa.pub" and "prod.env.bak" count as
// well.
constexpr std::array<std::string_view, 3> kSensitiveNames = {"id_rsa", "id_ed25519", ".env"};
// Matched as whole path components, so a folder called "my.aws" does not count.
constexpr std::array<std::string_view, 3> kSensitiveDirs = {".ssh", ".gnupg", ".aws"};

// Searched as substrings, so a trailing space is part of the match: "rm " is not found in "rmdir",
// which therefore has an entry of its own.
constexpr std::array<std::string_view, 11> kRemovalFragments = {
    "rm ", "rm -", "rmdir", "del ", "del/", "erase", "remove-item", "ri ", "rd ", "move ", "move-item"};
// The array length must equal the number of entries. A length that is too large leaves empty views
// at the end, and contains() finds an empty needle in whatever text it is given, so every command
// would match.
constexpr std::array<std::string_view, 35> kDestructiveFragments = {
    "out-file",         "set-content",   "add-content",      "new-item",     "format ",      "mkfs",
    "> /dev/",          "dd if=",        "git push --force", "git push -f",  "git reset --hard",
    "git clean -f",     "curl -x post",  "curl -t ",         "scp ",         "rsync ",       "kill -9",
    "taskkill",         "reg add",       "reg delete",       "chmod 777",    "chown",        "net user",
    "netsh ",           "takeown",       "icacls",           "npm publish",  "pnpm publish", "yarn publish",
    "pip upload",       "cargo publish", "deploy",           "kubectl delete", "docker rm",  "docker rmi"};
// Sought in the arguments of whichever tool is called, not just bash, by keyword_red_line.
constexpr std::array<std::string_view, 22> kRedLineKeywords = {
    "git reset --hard", "git clean -f", "支付",   "付款",     "转账",     "下单",     "购买",       "开通付费",
    "提交订单",         "确认付款",     "发起退款", "充值",     "续费",     "群发",     "批量发",     "发布到",
    "上架",             "部署上线",     "推到线上", "发送给客户", "send_email", "send_message"};

// Verbs that delete or move what they name.
bool removal_verb(std::string_view verb) {
  return one_of(verb, {"rm", "rmdir", "del", "erase", "remove-item", "ri", "rd", "move", "move-item", "mv", "unlink",
                       "shred"});
}

// Gives the first entry in list order, not the one that stands first in the text: for "docker rmi
// x" the answer is "docker rm", because that entry comes earlier. The result is a view of the
// list's own text and outlives the searched strings.
template <std::size_t N>
std::optional<std::string_view> find_fragment(const std::array<std::string_view, N>& list, std::string_view a,
                                              std::string_view b) {
  for (std::string_view f : list) {
    if (contains(a, f) || contains(b, f)) return f;
  }
  return std::nullopt;
}

// True for a letter inside a group of short options: "-fd" holds 'f', while "--force" and a lone
// "-" do not qualify.
bool is_short_group_with(std::string_view arg, char letter) {
  return arg.size() > 1 && arg[0] == '-' && arg[1] != '-' && arg.find(letter) != std::string_view::npos;
}

// The first argument that is no option, skipping the options in `with_value` with their values.
std::optional<std::string> first_operand(const std::vector<std::string>& args,
                                         std::initializer_list<std::string_view> with_value, bool* alias = nullptr) {
  for (std::size_t k = 0; k < args.size(); ++k) {
    const std::string& a = args[k];
    // A lone "-" counts as an operand, whereas "--" is stepped over like an option.
    if (a.size() > 1 && a[0] == '-') {
      // The value has to be skipped together with its option, or it would be returned as the
      // operand. An option that stands last has no value to skip.
      if (one_of(a, with_value) && k + 1 < args.size()) {
        if (alias && a == "-c" && args[k + 1].rfind("alias.", 0) == 0) *alias = true;
        ++k;
      }
      continue;
    }
    return a;
  }
  return std::nullopt;
}

// Without this list "git -C dir push" would give "dir" as the subcommand, and the push checks
// would not be reached.
const std::initializer_list<std::string_view> kGitValueOptions = {
    "-c", "-C", "--git-dir", "--work-tree", "--namespace", "--super-prefix", "--config-env", "--exec-path"};

bool any_arg(const std::vector<std::string>& args, std::initializer_list<std::string_view> list) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& a) { return one_of(a, list); });
}

// The destructive forms of the fragment list, read command by command with options in any order.
std::optional<std::string> destructive_form(const detail::CommandView& v) {
  const auto& a = v.args;
  const std::string& verb = v.verb;
  if (verb == "git") {
    // The subcommand is found behind git's global options, so "git -c k=v push -f" is read like
    // "git push -f". The strings returned below are labels for the message, not the text that was
    // found.
    const auto sub = first_operand(a, kGitValueOptions);
    if (sub == "push") {
      for (const auto& x : a) {
        // The "--force" prefix also covers "--force-with-lease". A refspec with a leading "+"
        // forces that one ref, so "git push origin +main" counts although it has no force option.
        if (x == "-f" || x.rfind("--force", 0) == 0 || is_short_group_with(x, 'f') || (x.size() > 1 && x[0] == '+'))
          return "git push --force";
      }
    }
    if (sub == "reset" && any_arg(a, {"--hard"})) return "git reset --hard";
    if (sub == "clean") {
      for (const auto& x : a) {
        if (x == "--force" || is_short_group_with(x, 'f')) return "git clean -f";
      }
    }
    return std::nullopt;
  }
  if (verb == "curl") {
    const auto& c = v.args_cased;  // -F (a form upload) is not -f (fail quietly)
    for (std::size_t k = 0; k < c.size(); ++k) {
      const std::string& x = c[k];
      // The method can be a word of its own ("-X POST"), and then it must exist, or attached
      // ("-XPOST", "--request=POST"), which the next line handles. The option letter is compared
      // with its case kept, the method name without.
      const bool method = (x == "-X" || x == "--request") && k + 1 < c.size() && lower(c[k + 1]) == "post";
      if (method || lower(x) == "-xpost" || lower(x) == "--request=post") return "curl -X POST";
      if (one_of(x, {"-T", "--upload-file", "-F", "--form", "--form-string"}) || x.rfind("--form=", 0) == 0 ||
          x.rfind("--form-string=", 0) == 0 || x.rfind("--upload-file=", 0) == 0 ||
          (x.size() > 2 && (x.rfind("-F", 0) == 0 || x.rfind("-T", 0) == 0)))
        return "curl upload";
      // The "--data" prefix takes in "--data-raw", "--data-binary" and "--data-urlencode"; "-d"
      // may carry its value attached, as in "-dk=v". curl sends such data as a POST even when no
      // method is named.
      if (x == "-d" || x.rfind("--data", 0) == 0 || x == "--json" || (x.size() > 2 && x.rfind("-d", 0) == 0))
        return "curl posting data";
    }
    return std::nullopt;
  }
  if (verb == "scp" || verb == "rsync" || verb == "taskkill" || verb == "takeown" || verb == "icacls" ||
      verb == "chown" || verb == "netsh")
    return verb;
  if (verb == "kill" || verb == "pkill" || verb == "killall") {
    // The signal may be one word ("-9", "-kill", "--signal=9") or two ("-s kill"). The two-word
    // form needs a following word, hence the bound on k + 1.
    for (std::size_t k = 0; k < a.size(); ++k) {
      const std::string& x = a[k];
      if (one_of(x, {"-9", "-kill", "-sigkill", "--signal=kill", "--signal=9", "--signal=sigkill"})) return "kill -9";
      if ((x == "-s" || x == "--signal") && k + 1 < a.size() && one_of(a[k + 1], {"9", "kill", "sigkill"}))
        return "kill -9";
    }
    return std::nullopt;
  }
  if (verb == "chmod") {
    if (any_arg(a, {"777", "0777", "a+rwx", "a=rwx", "ugo+rwx", "ugo=rwx"})) return "chmod 777";
    return std::nullopt;
  }
  if (verb == "reg" && one_of(first_operand(a, {}).value_or(""), {"add", "delete"})) return "reg add/delete";
  if (verb == "net" && first_operand(a, {}) == "user") return "net user";
  if (one_of(verb, {"npm", "pnpm", "yarn", "cargo"}) && any_arg(a, {"publish"})) return verb + " publish";
  if (verb == "pip" && any_arg(a, {"upload"})) return "pip upload";
  if (verb == "kubectl" && any_arg(a, {"delete"})) return "kubectl delete";
  if (verb == "docker" && any_arg(a, {"rm", "rmi"})) return "docker rm";
  if (verb == "dd" || verb == "mkfs" || verb.rfind("mkfs.", 0) == 0 || verb == "format") return verb;
  if (one_of(verb, {"out-file", "set-content", "add-content", "new-item"})) return verb;
  // Catches what the fragment "> /dev/" does not: a redirection without the space or with a quoted
  // target, since the target's text has its quotes removed. The names listed below and /dev/fd/
  // are streams and pseudo devices, so "2>/dev/null" passes while ">/dev/sda" is reported.
  for (const Redirect& r : v.cmd->redirects) {
    if (!r.writes() || !r.target) continue;
    const std::string& t = r.target->text;
    if (t.rfind("/dev/", 0) == 0 &&
        !one_of(t, {"/dev/null", "/dev/zero", "/dev/stdout", "/dev/stderr", "/dev/stdin", "/dev/tty", "/dev/full",
                    "/dev/random", "/dev/urandom"}) &&
        t.rfind("/dev/fd/", 0) != 0)
      return "write to a device";
  }
  return std::nullopt;
}

// The line with its redirections to exactly /dev/null, /dev/stdout or /dev/stderr hidden from the
// fragment "> /dev/": they write no device.
std::string mask_quiet_redirects(std::string text) {
  constexpr std::string_view kFragment = "> /dev/";
  // The replacement keeps the length of the text, so the positions stay valid and the search can
  // go on from p + 1.
  for (std::size_t p = text.find(kFragment); p != std::string::npos; p = text.find(kFragment, p + 1)) {
    const std::size_t name = p + kFragment.size();
    for (std::string_view quiet : {"null", "stdout", "stderr"}) {
      if (text.compare(name, quiet.size(), quiet) != 0) continue;
      const std::size_t end = name + quiet.size();
      // The name has to end here: "> /dev/null;" is masked, but "> /dev/nullx" names something
      // else and keeps its fragment.
      if (end < text.size() && std::string_view(" \t\r\n;&|)<>").find(text[end]) == std::string_view::npos) continue;
      text[p + 2] = ' ';  // "> /dev/null" becomes ">  dev/null"
      break;
    }
  }
  return text;
}

bool is_shell_verb(std::string_view verb) {
  return one_of(verb, {"sh", "bash", "dash", "zsh", "ksh", "ash", "mksh", "fish", "pwsh", "powershell", "csh", "tcsh"});
}

// A shell (or `source`) that takes its commands from a pipe: what it runs is not in the line.
bool shell_reads_input(const detail::CommandView& v) {
  // Without a pipe or arguments from input, nothing unseen is fed to the command.
  if (!v.cmd->piped_in && !v.cmd->args_from_input) return false;
  if (v.verb == "source" || v.verb == ".") return true;
  if (!is_shell_verb(v.verb)) return false;
  // With input from a pipe, "bash", "bash -x" and "bash -s a" read their commands from it, whereas
  // "bash run.sh" runs the named script. An operand therefore decides, unless "-s" or "-" comes
  // before it.
  for (const auto& x : v.args) {
    if (x == "-s" || x == "-") return true;
    if (x.size() > 1 && (x[0] == '-' || x[0] == '+')) continue;
    return false;  // runs a script file
  }
  return true;
}

// Accepts "localhost", names of two or more labels whose last one is not purely digits, and four
// labels made of digits alone. So "3.11" is no host, while "notes.txt" has the form of one and is
// taken. Upper-case letters are refused, so the text must be lowered beforehand.
bool is_hostname(std::string_view x) {
  if (!x.empty() && x.back() == '.') x.remove_suffix(1);
  if (x == "localhost") return true;
  std::size_t labels = 0;
  bool last_all_digits = true;
  std::size_t i = 0;
  bool all_numeric = true;
  // The bound is inclusive so that an empty string, or a second trailing dot, gives an empty label
  // and is refused instead of ending the loop unnoticed.
  while (i <= x.size()) {
    const std::size_t j = std::min(x.find('.', i), x.size());
    if (j == i) return false;  // an empty label
    last_all_digits = true;
    for (std::size_t k = i; k < j; ++k) {
      const unsigned char c = static_cast<unsigned char>(x[k]);
      const bool digit = c >= '0' && c <= '9';
      if (!(digit || (c >= 'a' && c <= 'z') || c == '-' || c == '_' || c >= 0x80)) return false;
      if (!digit) last_all_digits = false;
    }
    if (!last_all_digits) all_numeric = false;
    ++labels;
    i = j + 1;
  }
  if (labels < 2) return false;
  if (all_numeric) return labels == 4;
  return !last_all_digits;
}

// Appends copies of the hosts a word names. After "://" the host is taken whatever it looks like;
// without a scheme a part must pass is_hostname, since ordinary words come through here too.
void hosts_in_word(std::string_view w, std::vector<std::string>& out) {
  if (w.empty()) return;
  const std::size_t scheme = w.find("://");
  if (scheme != std::string_view::npos) {
    std::string_view auth = w.substr(scheme + 3);
    auth = auth.substr(0, std::min(auth.find_first_of("/\\?#"), auth.size()));
    if (const std::size_t at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
    std::string_view host;
    if (!auth.empty() && auth[0] == '[') {
      // A bracketed IPv6 host keeps its brackets, and its colons are not taken for a port. When
      // "]" is absent, the length works out to the whole of `auth`.
      host = auth.substr(0, std::min(auth.find(']'), auth.size() - 1) + 1);
    } else {
      host = auth.substr(0, std::min(auth.find_first_of(":&;|<>"), auth.size()));
    }
    // A host the shell substitutes can be any host.
    if (host.find_first_of("$`") != std::string_view::npos) host = host.substr(0, host.find_first_of("$`") + 1);
    // A host cut at a substitution keeps the "$" or back quote as its last character: "api.$X"
    // becomes "api.$", which does not end like the vendor's host and is refused later.
    if (!host.empty()) out.emplace_back(host);
    return;
  }
  std::size_t i = 0;
  while (i <= w.size()) {
    // Splitting at "=" and "," finds the hosts in "--url=a.com" and "a.com,b.com". `i` moves on
    // before the checks, so the `continue` below cannot repeat a piece.
    const std::size_t j = std::min(w.find_first_of("=,", i), w.size());
    std::string_view piece = w.substr(i, j - i);
    i = j + 1;
    if (const std::size_t at = piece.rfind('@'); at != std::string_view::npos) {
      if (at == 0) continue;  // curl's @file
      piece.remove_prefix(at + 1);
    }
    piece = piece.substr(0, std::min(piece.find('/'), piece.size()));
    std::size_t p = 0;
    while (p <= piece.size()) {
      // Splitting at ":" separates a host from a port or a remote path: "a.com:8080" yields
      // "a.com", and "8080" fails is_hostname.
      const std::size_t q = std::min(piece.find(':', p), piece.size());
      const std::string_view part = piece.substr(p, q - p);
      if (is_hostname(part)) out.emplace_back(part);
      p = q + 1;
    }
  }
}

// Splits at Unicode white space, quotes and parentheses.
template <class Fn>
void for_each_url_word(std::string_view s, Fn fn) {
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    // The length is in bytes, so a white space character of several bytes is stepped over whole.
    // The words handed to `fn` are views into `s` and last only as long as it does.
    const std::size_t ws = orv::text::white_space_length_at(s, i);
    const char c = s[i];
    const std::size_t sep = ws ? ws : ((c == '"' || c == '\'' || c == '(' || c == ')') ? 1 : 0);
    if (sep) {
      if (i > start) fn(s.substr(start, i - start));
      i += sep;
      start = i;
    } else {
      ++i;
    }
  }
  if (start < s.size()) fn(s.substr(start));
}

std::string tool_path_base(const std::optional<std::string>& work_dir) {
  if (work_dir && !work_dir->empty()) return normalize_path(*work_dir);
  return normalize_path(".");
}

// The resolved form of a path (links followed), tested below the base only, so that the work
// directory's own name never makes everything in it sensitive.
bool resolved_sensitive(std::string_view candidate, const std::string& base) {
  if (candidate.empty()) return false;
  // A relative candidate is taken from the base, then normalized, so that "a/../.ssh/x" is judged
  // by where it leads.
  const std::string whole = candidate[0] == '/' ? std::string(candidate) : base + "/" + std::string(candidate);
  const std::string norm = normalize_path(whole);
  if (is_within(norm, base)) {
    // The base itself has nothing below it to judge.
    if (norm.size() <= base.size() + 1) return false;
    // Removes the base and the slash after it: with base "/w", "/w/.aws/x" is judged as ".aws/x".
    // The base "/" already ends in its slash, so just one character goes.
    return is_sensitive_path_text(std::string_view(norm).substr(base == "/" ? 1 : base.size() + 1));
  }
  return is_sensitive_path_text(norm);
}

// A segment with some character of its own ("*" alone matches every name, and is judged by what
// it matches on disk).
bool has_literal_character(std::string_view segment) {
  for (char c : segment) {
    if (c != '*' && c != '?' && c != '[' && c != ']' && c != '\\') return true;
  }
  return false;
}

// A file-name pattern names a sensitive path when one of its segments matches a sensitive folder
// or name as the shell matches (a leading dot only by a dot), or when a path it matches on disk
// now is sensitive.
bool pattern_sensitive(const std::string& pattern, const std::string& base) {
  std::size_t i = 0;
  while (i < pattern.size()) {
    const std::size_t j = std::min(pattern.find('/', i), pattern.size());
    const std::string segment = pattern.substr(i, j - i);
    i = j + 1;
    // Segments without a pattern are left to the plain text check in word_sensitive.
    if (!has_pattern_character(segment)) continue;
    for (std::string_view d : kSensitiveDirs) {
      if (::fnmatch(segment.c_str(), std::string(d).c_str(), FNM_PERIOD) == 0) return true;
    }
    // A bare "*" would match "id_rsa" and make every wildcard sensitive, so the names need a
    // literal character in the segment. The folders can be tried before this check because they
    // all begin with a dot, which FNM_PERIOD keeps "*" from matching.
    if (!has_literal_character(segment)) continue;
    for (std::string_view n : kSensitiveNames) {
      if (::fnmatch(segment.c_str(), std::string(n).c_str(), FNM_PERIOD) == 0) return true;
    }
  }
  // The base joined as a literal: its own name holds no pattern.
  const std::string absolute = pattern.starts_with('/') ? pattern : escape_pattern(base) + "/" + pattern;
  // A tree too large to look through is judged by its segments alone (above).
  bool sensitive = false;
  // The callback's result has to end the walk once it is true, because a later match would
  // overwrite `sensitive`.
  for_each_pattern_match(absolute, kPatternEntryBudget, [&](const std::string& match) {
    sensitive = resolved_sensitive(match, base);
    return sensitive;
  });
  return sensitive;
}

// Judges a word as a file-name pattern first, then by its text. The part after "=" is tried
// separately in both, so that "--file=key.pem" and "if=.ssh/x" are seen as the paths they carry.
bool word_sensitive(const Word& w, const EnvLookup& lookup, const std::string& base) {
  if (!w.globs.empty()) {
    if (const auto pattern = glob_pattern(w, lookup)) {
      if (pattern_sensitive(*pattern, base)) return true;
      if (const std::size_t eq = pattern->find('='); eq != std::string::npos &&
                                                     pattern_sensitive(pattern->substr(eq + 1), base))
        return true;
    }
  }
  // When a variable has no known value, the word is judged by its text without the expansions:
  // "$X/.ssh/k" leaves "/.ssh/k", which is still sensitive.
  const auto value = expand_word(w, lookup);
  const std::string text = value ? *value : w.text;
  // The candidates are views into `text`, which must stay unchanged while they are used.
  std::vector<std::string_view> candidates{text};
  if (const std::size_t eq = text.find('='); eq != std::string::npos) candidates.push_back(std::string_view(text).substr(eq + 1));
  if (!text.empty() && text[0] == '@') candidates.push_back(std::string_view(text).substr(1));
  for (std::string_view c : candidates) {
    if (is_sensitive_path_text(c)) return true;
    // A word that starts with "-" is not resolved as a path, though its text has been tested above
    // and its value after "=" is a candidate of its own.
    if (!c.empty() && c[0] != '-' && resolved_sensitive(c, base)) return true;
  }
  return false;
}

}  // namespace

// Also called with a whole command line, not just with one path, which is why names and folders
// are sought inside the text. An empty path is not sensitive.
bool is_sensitive_path_text(std::string_view path) {
  if (path.empty()) return false;
  const std::string t = lower(path);
  // Without its trailing separators "a/.ssh/" ends like "a/.ssh", and "x.pem/" like "x.pem".
  std::string_view trimmed = t;
  while (!trimmed.empty() && (trimmed.back() == '/' || trimmed.back() == '\\')) trimmed.remove_suffix(1);
  for (std::string_view s : kSensitiveSuffixes) {
    if (t.ends_with(s) || trimmed.ends_with(s)) return true;
  }
  for (std::string_view n : kSensitiveNames) {
    if (contains(t, n)) return true;
  }
  for (std::string_view d : kSensitiveDirs) {
    // Slash and backslash are both accepted on either side of the folder, mixed ones included, so
    // "c:\.ssh/id" is found.
    const std::string slash = std::string("/") + std::string(d);
    const std::string back = std::string("\\") + std::string(d);
    if (contains(t, slash + "/") || contains(t, back + "\\") || contains(t, slash + "\\") || contains(t, back + "/"))
      return true;
    if (t.starts_with(std::string(d) + "/") || t.starts_with(std::string(d) + "\\")) return true;
    if (trimmed == d || trimmed.ends_with(slash) || trimmed.ends_with(back)) return true;
  }
  return false;
}

std::vector<std::string> command_hosts(std::string_view command) {
  std::vector<std::string> out;
  // The words are views into this string, so it has to outlive the loop; hosts_in_word stores
  // copies.
  const std::string lowered = lower(command);
  for_each_url_word(lowered, [&](std::string_view w) { hosts_in_word(w, out); });
  return out;
}

// With an empty vendor_host no host qualifies, so a command that hands over the token is refused.
// Hosts arrive in lower case and are compared byte for byte, so vendor_host must be in lower case
// too.
bool is_vendor_host(std::string_view host, std::string_view vendor_host) {
  if (vendor_host.empty()) return false;
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host == vendor_host) return true;
  // The dot in front is required: for the vendor "b.com", "a.b.com" belongs to it and "ab.com"
  // does not.
  return host.size() > vendor_host.size() && host.ends_with(vendor_host) &&
         host[host.size() - vendor_host.size() - 1] == '.';
}

namespace detail {

std::optional<std::string> expand_tool_path(std::string_view path, const PolicyEnv& env) {
  // A path with "$" has no value that can be told from its text, so the result is absent.
  if (path.find('$') != std::string_view::npos) return std::nullopt;
  if (!path.starts_with('~')) return std::string(path);
  return orv::expand_home_prefix(path, env.lookup ? env.lookup("HOME") : std::nullopt);
}

namespace {

// The literal values the line assigns to each variable (NAME=value in front of a command or as
// an argument of export, declare, local, …); a variable with any other assignment is left out.
std::map<std::string, std::vector<std::string>, std::less<>> literal_assignments(const BashLine& bash) {
  std::map<std::string, std::vector<std::string>, std::less<>> out;
  // Names with at least one value that is not literal. They are removed at the end and not at
  // once, because a literal assignment may still follow.
  std::set<std::string, std::less<>> computed;
  auto note = [&](const Word& w) {
    const std::size_t eq = w.text.find('=');
    if (eq == std::string::npos || eq == 0) return;
    std::string name = w.text.substr(0, eq);
    if (!std::all_of(name.begin(), name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }))
      return;
    if (!w.expansions.empty() || !w.globs.empty()) {
      computed.insert(std::move(name));
      return;
    }
    // Values add up: "A=x; A=y" keeps both, as the order of assignment and use is not followed.
    out[name].push_back(w.text.substr(eq + 1));
  };
  for (const SimpleCommand& c : bash.line.commands) {
    for (const Word& w : c.assignments) note(w);
    if (!c.words.empty() && one_of(verb_form(c.words[0].text), {"export", "declare", "typeset", "local", "readonly"})) {
      for (std::size_t k = 1; k < c.words.size(); ++k) note(c.words[k]);
    }
  }
  for (const auto& name : computed) out.erase(name);
  return out;
}

// The values a word can take with the line's own literal assignments substituted (at most 64).
std::vector<std::string> values_with_assignments(
    const Word& w, const EnvLookup& lookup,
    const std::map<std::string, std::vector<std::string>, std::less<>>& assigned) {
  // Builds the values from left to right as a product of choices: with A as x or y and B as 1 or
  // 2, "$A/$B" gives x/1, x/2, y/1 and y/2. `lookup` is called without a test, so it must hold a
  // function.
  std::vector<std::string> out{std::string()};
  std::size_t at = 0;
  bool uses_assigned = false;
  for (const Expansion& e : w.expansions) {
    const std::string literal = w.text.substr(at, e.pos - at);
    at = e.pos;
    std::vector<std::string> choices;
    if (e.kind == Expansion::Kind::variable) {
      // The line's own assignments come before the environment, since they are what the word would
      // see.
      if (auto it = assigned.find(e.name); it != assigned.end()) {
        choices = it->second;
        uses_assigned = true;
      } else if (auto v = lookup(e.name)) {
        choices.push_back(*v);
      }
    } else if (e.kind == Expansion::Kind::tilde) {
      if (auto v = lookup("HOME")) choices.push_back(*v);
    }
    // One expansion without a value leaves the whole word unknown.
    if (choices.empty()) return {};
    std::vector<std::string> next;
    for (const auto& prefix : out) {
      for (const auto& choice : choices) {
        if (next.size() >= 64) break;
        next.push_back(prefix + literal + choice);
      }
    }
    out = std::move(next);
  }
  // A word that uses none of the line's variables was already judged by word_sensitive.
  if (!uses_assigned) return {};
  for (auto& v : out) v += w.text.substr(at);
  return out;
}

}  // namespace

bool bash_sensitive(std::string_view command, const BashLine& bash, const std::optional<std::string>& work_dir) {
  if (command.empty()) return false;
  // The cheap test of the whole text comes first; it needs no paths resolved and no patterns
  // looked up on disk.
  if (is_sensitive_path_text(command)) return true;
  const std::string base = tool_path_base(work_dir);
  const auto assigned = literal_assignments(bash);
  auto sensitive = [&](const Word& w) {
    if (word_sensitive(w, bash.lookup, base)) return true;
    if (assigned.empty() || w.expansions.empty()) return false;
    // A variable the line sets itself names what its value names.
    for (const std::string& v : values_with_assignments(w, bash.lookup, assigned)) {
      if (is_sensitive_path_text(v) || (!v.empty() && v[0] != '-' && resolved_sensitive(v, base))) return true;
    }
    return false;
  };
  for (const CommandView& v : bash.views) {
    for (const Word& w : v.cmd->words) {
      if (sensitive(w)) return true;
    }
    for (const Word& w : v.cmd->assignments) {
      if (sensitive(w)) return true;
    }
    for (const Redirect& r : v.cmd->redirects) {
      // A redirection has no target when it copies or closes a descriptor, as in "2>&1".
      if (r.target && sensitive(*r.target)) return true;
    }
  }
  return false;
}

bool keyword_red_line(std::string_view arguments, const ToolArgs& args, std::string* why) {
  // The arguments are searched both as given and decoded, because a keyword can be written with
  // escapes in one form and plainly in the other.
  const std::string raw = lower(arguments);
  const std::string decoded = lower(args.decoded);
  for (std::string_view k : kRedLineKeywords) {
    if (contains(raw, k) || contains(decoded, k)) {
      if (why) *why = "red line: keyword \"" + std::string(k) + "\"";
      return true;
    }
  }
  return false;
}

bool bash_red_line(std::string_view command, const BashLine& bash, const std::optional<std::string>& work_dir,
                   const PolicyEnv& env, std::string* why) {
  // Returns true so that a check can store its reason and end the function in one statement.
  auto say = [&](std::string text) {
    if (why) *why = std::move(text);
    return true;
  };
  // These two flags come first: when one is set, part of the line was not read, and a check that
  // finds nothing would prove nothing.
  if (bash.line.too_deep) return say("red line: the line nests too deeply to be read");
  if (bash.line.too_wide) return say("red line: a brace expansion gives more words than are read");
  const std::string lowered = mask_quiet_redirects(lower(command));
  // Without a work directory there is no inside, so each removal counts as outside.
  const bool outside = !work_dir || any_target_outside(bash);
  bool any_target = false;
  for (const auto& t : bash.targets) any_target = any_target || !t.empty();

  // The whole line, read as one text.
  if (find_fragment(kRemovalFragments, lowered, {})) {
    // A removal passes here only when a target was read and none lies outside. Without a target,
    // where it acts is unknown.
    if (outside || !any_target) return say("red line: removes or moves files outside the work directory");
  } else if (auto f = find_fragment(kDestructiveFragments, lowered, {})) {
    return say("red line: destructive command \"" + std::string(*f) + "\"");
  }

  // Command by command.
  for (std::size_t k = 0; k < bash.views.size(); ++k) {
    const CommandView& v = bash.views[k];
    if (v.verb_unknown) return say("red line: the program is only known when the line runs");
    if (shell_reads_input(v)) return say("red line: a shell runs commands that the line does not show");
    const std::string source = mask_quiet_redirects(v.source_lower);
    const bool removal = removal_verb(v.verb) || find_fragment(kRemovalFragments, source, v.words_lower);
    if (removal) {
      // `targets` runs parallel to `views`, so index k must be valid in both. Here the command's
      // own targets are asked for; a target of its neighbour does not vouch for it.
      if (outside || bash.targets[k].empty()) return say("red line: removes or moves files outside the work directory");
      continue;
    }
    if (auto f = find_fragment(kDestructiveFragments, source, v.words_lower))
      return say("red line: destructive command \"" + std::string(*f) + "\"");
    // Runs after the fragments, to find forms that they miss because of option order, such as "git
    // push origin -f".
    if (auto f = destructive_form(v)) return say("red line: destructive command \"" + *f + "\"");
  }

  // The user token goes only to the vendor's hosts.
  if (hands_user_token(command, env)) {
    // Hosts are collected twice: from the text, and below from the parsed arguments, where quotes
    // and escapes inside a name have been resolved.
    std::vector<std::string> hosts = command_hosts(command);
    for (const CommandView& v : bash.views) {
      for (const auto& a : v.args) hosts_in_word(a, hosts);
    }
    // A word the line completes only when it runs may name any host.
    for (const CommandView& v : bash.views) {
      for (const Word& w : v.cmd->words) {
        for (const Expansion& e : w.expansions) {
          // The token's own variable is expected in such a line and is not what picks the host.
          if (e.kind == Expansion::Kind::variable && e.name == "QV_USER_TOKEN") continue;
          const bool known = (e.kind == Expansion::Kind::variable && bash.lookup(e.name)) ||
                             (e.kind == Expansion::Kind::tilde && bash.lookup("HOME"));
          if (!known) return say("red line: the user token may reach a host that the line computes: " + w.raw);
        }
      }
    }
    // Finding no host is refused as well, so the token passes only when at least one host is named
    // and all of them are the vendor's.
    bool vendor = false;
    for (const auto& h : hosts) {
      if (!is_vendor_host(h, env.vendor_host)) return say("red line: the user token would reach " + h);
      vendor = true;
    }
    if (!vendor) return say("red line: the user token would reach a host that the line does not name");
  }
  return false;
}

}  // namespace detail

// Looks for names with their case kept, so it must get the command as written, not the lowered
// copy. The script counts only when a token is stored.
bool hands_user_token(std::string_view command, const PolicyEnv& env) {
  return detail::contains(command, "QV_USER_TOKEN") || (env.user_token_stored && detail::contains(command, "image-gen.mjs"));
}

bool has_sensitive_path(std::string_view tool, const ToolArgs& args, const std::optional<std::string>& work_dir,
                        const PolicyEnv& env) {
  if (tool == "read" || tool == "edit" || tool == "write" || tool == "ocr") {
    if (args.path.empty()) return false;
    // The path as written is tested before expansion, so one that contains "$" is still judged by
    // its text.
    if (is_sensitive_path_text(args.path)) return true;
    const auto expanded = detail::expand_tool_path(args.path, env);
    if (!expanded) return false;
    return resolved_sensitive(*expanded, tool_path_base(work_dir)) || is_sensitive_path_text(*expanded);
  }
  if (tool == "bash") {
    if (args.command.empty()) return false;
    return detail::bash_sensitive(args.command, detail::read_bash_line(args.command, env, work_dir), work_dir);
  }
  return false;
}

bool is_red_line(std::string_view tool, std::string_view arguments, const ToolArgs& args,
                 const std::optional<std::string>& work_dir, const PolicyEnv& env, std::string* why) {
  if (tool == "bash" &&
      detail::bash_red_line(args.command, detail::read_bash_line(args.command, env, work_dir), work_dir, env, why))
    return true;
  // The keywords apply to bash as well, once its own checks found nothing; otherwise the more
  // specific reason stands.
  return detail::keyword_red_line(arguments, args, why);
}

}  // namespace orv::toolexec
