#include "toolexec/containment.hpp"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <deque>
#include <filesystem>

namespace orv::toolexec {
namespace {

// Symbolic links followed in one path before giving up (the kernel's own limit).
constexpr int kMaxLinkHops = 40;

std::vector<std::string> split_names(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < path.size()) {
    const std::size_t j = path.find('/', i);
    const std::size_t end = j == std::string_view::npos ? path.size() : j;
    if (end > i) out.emplace_back(path.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

std::string join_names(const std::vector<std::string>& names) {
  if (names.empty()) return "/";
  std::string out;
  for (const auto& n : names) {
    out.push_back('/');
    out += n;
  }
  return out;
}

std::optional<std::string> read_link(const std::string& path) {
  std::string buf(PATH_MAX, '\0');
  const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

std::string current_dir() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string("/") : p.string();
}

bool one_of(std::string_view v, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

bool drive_or_unc_form(std::string_view raw) {
  if (raw.size() >= 3 && ((raw[0] >= 'A' && raw[0] <= 'Z') || (raw[0] >= 'a' && raw[0] <= 'z')) && raw[1] == ':' &&
      (raw[2] == '\\' || raw[2] == '/'))
    return true;
  return raw.rfind("\\\\", 0) == 0;
}

bool is_option_word(const Word& w) { return w.text.size() > 1 && w.text[0] == '-'; }

std::string lexical_join(std::string_view dir, std::string_view path) {
  std::string whole = (!path.empty() && path[0] == '/') ? std::string(path) : std::string(dir) + "/" + std::string(path);
  std::vector<std::string> kept;
  for (auto& n : split_names(whole)) {
    if (n == ".") continue;
    if (n == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(std::move(n));
  }
  return join_names(kept);
}

// State of one pass over the line.
struct Cursor {
  // The current directory when it is known exactly (absolute, links resolved); absent at the
  // start without a work directory.
  std::optional<std::string> dir;
  // The same directory as bash names it in `$PWD`: ".." taken from the path as written.
  std::optional<std::string> logical;
  bool lost = false;      // a directory change the reader cannot follow exactly happened
  bool chain_cd = false;  // a `cd` after "&&": exact only until its and-list ends
  // Paths (links resolved) that earlier commands create, copy, link or move: what lies there
  // when a later command runs is not what lies there now.
  std::vector<std::string> made;
  std::optional<std::string> start;  // the work directory as given
};

bool below_made(const Cursor& at, const std::string& resolved) {
  for (const auto& m : at.made) {
    if (is_within(resolved, m)) return true;
  }
  return false;
}

// The lookup with `$PWD` following the walk: the work directory at the start, the directory a
// followed `cd` reached, unknown after one the reader cannot follow.
EnvLookup walk_lookup(const EnvLookup& lookup, const Cursor& at) {
  return [&lookup, &at](std::string_view name) -> std::optional<std::string> {
    if (name == "PWD") {
      if (at.lost) return std::nullopt;
      return at.logical;
    }
    return lookup ? lookup(name) : std::nullopt;
  };
}

WriteTarget make_target(const Word& w, const Cursor& at, const EnvLookup& lookup) {
  WriteTarget t;
  t.raw = w.raw;
  const EnvLookup here = walk_lookup(lookup, at);
  auto value = w.globs.empty() ? expand_word(w, here) : glob_pattern(w, here);
  if (!value) {
    t.unknown = true;
    t.path = w.text;
    return t;
  }
  t.path = *value;
  t.pattern = !w.globs.empty();
  if (drive_or_unc_form(w.raw)) t.unknown = true;
  const bool relative = t.path.empty() || t.path[0] != '/';
  if (relative && at.lost) t.unknown = true;
  if (relative && !at.lost && at.dir) t.base = at.dir;
  if (!t.unknown && !at.made.empty()) {
    const std::string plain = t.pattern ? unescape_pattern(t.path) : t.path;
    const std::string dir = t.base ? *t.base : at.start.value_or(".");
    if (below_made(at, normalize_path(lexical_join(dir, plain)))) t.unknown = true;
  }
  return t;
}

WriteTarget unknown_target(std::string text) {
  WriteTarget t;
  t.path = text;
  t.raw = std::move(text);
  t.unknown = true;
  return t;
}

// Operands of a command: the words after the verb that are not options ("--" ends options).
// Options that take a value in `with_value` hide the word after them.
std::vector<const Word*> operands(const SimpleCommand& c, std::initializer_list<std::string_view> with_value = {}) {
  std::vector<const Word*> out;
  bool options_done = false;
  for (std::size_t k = 1; k < c.words.size(); ++k) {
    const Word& w = c.words[k];
    if (!options_done && w.text == "--") {
      options_done = true;
      continue;
    }
    if (!options_done && is_option_word(w)) {
      if (one_of(w.text, with_value)) ++k;
      continue;
    }
    if (w.text.empty() && w.expansions.empty() && !w.quoted) continue;
    out.push_back(&w);
  }
  return out;
}

// The word without its first `n` bytes of text ("of=X" → "X"); substitutions keep their places.
Word suffix_word(const Word& w, std::size_t n) {
  Word v;
  v.text = w.text.substr(std::min(n, w.text.size()));
  const std::size_t eq = w.raw.find('=');
  v.raw = eq == std::string::npos ? w.raw : w.raw.substr(eq + 1);
  v.quoted = w.quoted;
  for (Expansion e : w.expansions) {
    e.pos = e.pos < n ? 0 : e.pos - n;
    if (e.pos > v.text.size()) e.pos = v.text.size();
    v.expansions.push_back(e);
  }
  return v;
}

// The value of "-t DIR" / "--target-directory=DIR" of cp, mv, ln and install.
std::optional<Word> target_directory(const SimpleCommand& c) {
  for (std::size_t k = 1; k < c.words.size(); ++k) {
    const std::string& t = c.words[k].text;
    if ((t == "-t" || t == "--target-directory") && k + 1 < c.words.size()) return c.words[k + 1];
    if (t.rfind("--target-directory=", 0) == 0) return suffix_word(c.words[k], 19);
  }
  return std::nullopt;
}

void verb_targets(const SimpleCommand& c, const Cursor& at, const EnvLookup& lookup, std::vector<WriteTarget>& out) {
  if (c.words.empty()) return;
  const std::string verb = verb_form(c.words[0].text);
  auto add = [&](const Word* w) { out.push_back(make_target(*w, at, lookup)); };

  if (one_of(verb, {"cp", "copy", "copy-item", "ln", "install", "scp", "rsync"})) {
    if (auto dir = target_directory(c)) {
      add(&*dir);
    } else {
      auto ops = operands(c, {"-S", "--suffix", "-m", "--mode", "-o", "--owner", "-g", "--group", "-e", "--rsh"});
      if (!ops.empty()) add(ops.back());
    }
  } else if (one_of(verb, {"mv", "move", "move-item"})) {
    if (auto dir = target_directory(c)) add(&*dir);
    for (const Word* w : operands(c, {"-S", "--suffix", "-t", "--target-directory"})) add(w);
  } else if (one_of(verb, {"rd", "rm", "del", "erase", "rmdir", "touch", "out-file", "new-item", "remove-item",
                           "set-content", "add-content", "ri", "tee", "unlink", "shred", "truncate"})) {
    // Options whose value is no target: a reference file, a date, a size, a count.
    std::vector<const Word*> ops;
    if (verb == "touch") {
      ops = operands(c, {"-r", "--reference", "-d", "--date", "-t"});
    } else if (verb == "truncate") {
      ops = operands(c, {"-s", "--size", "-r", "--reference"});
    } else if (verb == "shred") {
      ops = operands(c, {"-n", "--iterations", "-s", "--size"});
    } else {
      ops = operands(c);
    }
    for (const Word* w : ops) add(w);
  } else if (verb == "find") {
    // -delete removes below the starting points; with -L or -follow also below the links found.
    bool deletes = false, follows = false;
    std::vector<const Word*> starts;
    bool in_expression = false;
    for (std::size_t k = 1; k < c.words.size(); ++k) {
      const Word& w = c.words[k];
      const std::string& t = w.text;
      if (t == "-delete") deletes = true;
      if (t == "-follow") follows = true;
      if (in_expression) continue;
      if (t == "-L") follows = true;
      if (one_of(t, {"-H", "-P", "-L"}) || (t.rfind("-O", 0) == 0 && t.size() > 2)) continue;
      if (t == "-D" && k + 1 < c.words.size()) {
        ++k;
        continue;
      }
      if ((!t.empty() && (t[0] == '-' || t == "(" || t == "!")) && w.expansions.empty()) {
        in_expression = true;
        continue;
      }
      starts.push_back(&w);
    }
    if (deletes) {
      if (follows) {
        out.push_back(unknown_target("<find -L>"));
      } else if (starts.empty()) {
        out.push_back(make_target(Word{".", ".", {}, {}, false}, at, lookup));
      } else {
        for (const Word* w : starts) add(w);
      }
    }
  } else if (verb == "dd") {
    for (std::size_t k = 1; k < c.words.size(); ++k) {
      const Word& w = c.words[k];
      if (w.text.rfind("of=", 0) == 0) out.push_back(make_target(suffix_word(w, 3), at, lookup));
    }
  } else if (verb == "sed" || verb == "perl") {
    bool in_place = false;
    bool script_given = false;
    for (std::size_t k = 1; k < c.words.size(); ++k) {
      const std::string& t = c.words[k].text;
      if (t.rfind("-i", 0) == 0 || t.rfind("--in-place", 0) == 0 || (t.size() > 1 && t[0] == '-' && t[1] != '-' && t.find('i') != std::string::npos))
        in_place = true;
      if (t == "-e" || t == "-f" || t == "--expression" || t == "--file" || t.rfind("--expression=", 0) == 0) script_given = true;
    }
    if (in_place) {
      auto ops = operands(c, {"-e", "-f", "--expression", "--file", "-l", "--line-length"});
      for (std::size_t k = script_given ? 0 : 1; k < ops.size(); ++k) add(ops[k]);
    }
  }
  if (c.args_from_input && one_of(verb, {"cp", "copy", "mv", "move", "rm", "rd", "del", "rmdir", "touch", "tee",
                                         "unlink", "shred", "truncate", "ln", "install", "remove-item", "ri"})) {
    out.push_back(unknown_target("<xargs>"));
  }
}

bool is_cd_verb(std::string_view verb) {
  return one_of(verb, {"cd", "pushd", "chdir", "set-location", "sl"});
}

// Whether CDPATH may be set when a `cd` of the line runs: in the environment, assigned by the
// line, or named or computed by a command that sets variables.
bool cdpath_possible(const ShellLine& line, const EnvLookup& lookup) {
  if (auto v = lookup ? lookup("CDPATH") : std::nullopt; v && !v->empty()) return true;
  if (std::find(line.assigned.begin(), line.assigned.end(), "CDPATH") != line.assigned.end()) return true;
  for (const SimpleCommand& c : line.commands) {
    if (c.words.empty()) continue;
    const std::string verb = verb_form(c.words[0].text);
    const bool sets = one_of(verb, {"export", "declare", "typeset", "local", "readonly", "read", "printf", "mapfile",
                                    "readarray", "getopts", "let", "source", "."});
    for (std::size_t k = 1; k < c.words.size(); ++k) {
      const Word& w = c.words[k];
      if (w.text.find("CDPATH") != std::string::npos) return true;
      if (sets && !w.expansions.empty()) return true;
    }
  }
  return false;
}

// Follows a directory change when the reader can follow it exactly; otherwise the current
// directory is lost for the rest of the line.
void follow_cd(const SimpleCommand& c, Cursor& at, const EnvLookup& lookup, const ShellLine& line, bool cdpath) {
  if (c.words.empty()) return;
  const std::string verb = verb_form(c.words[0].text);
  // Commands that may change the directory of the shell in ways the line does not show.
  if (one_of(verb, {"popd", "source", ".", "trap", "alias", "enable", "shopt"})) {
    at.lost = true;
    return;
  }
  if (!is_cd_verb(verb)) return;
  auto lose = [&] { at.lost = true; };
  // Only a `cd` of the line's own shell that surely runs is followed: not one in a subshell,
  // pipeline, background job, compound command or behind a wrapper, nor one that may be skipped.
  if (c.nesting > 0 || line.has_grouping || c.piped_in) return lose();
  if (c.after == Link::pipe || c.after == Link::background || c.after == Link::or_if) return lose();
  if (c.before == Link::or_if || c.before == Link::background) return lose();
  std::vector<const Word*> ops;
  for (std::size_t k = 1; k < c.words.size(); ++k) {
    const Word& w = c.words[k];
    if (ops.empty() && w.expansions.empty() && one_of(w.text, {"-L", "-P", "-e", "-@", "-LP", "-PL", "--"})) continue;
    ops.push_back(&w);
  }
  if (ops.size() > 1) return lose();
  std::optional<std::string> dest;
  if (ops.empty()) {
    dest = lookup ? lookup("HOME") : std::nullopt;
  } else if (ops[0]->text != "-" && ops[0]->globs.empty()) {
    dest = expand_word(*ops[0], walk_lookup(lookup, at));
  }
  if (!dest || dest->empty()) return lose();
  const bool absolute = (*dest)[0] == '/';
  const bool dotted = *dest == "." || *dest == ".." || dest->starts_with("./") || dest->starts_with("../");
  if (!absolute && !dotted && cdpath) return lose();  // CDPATH may send it elsewhere
  if (!absolute && (at.lost || !at.dir)) return lose();
  const std::string logical = lexical_join(absolute ? std::string_view("/") : std::string_view(*at.logical), *dest);
  const std::string physical = normalize_path(absolute ? *dest : *at.dir + "/" + *dest);
  // bash's cd takes ".." from the path as written, the kernel from the link's target: both must agree.
  if (normalize_path(logical) != physical) return lose();
  if (below_made(at, physical)) return lose();
  struct stat st {};
  if (::stat(physical.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return lose();  // a cd that fails stays
  at.dir = physical;
  at.logical = logical;
  if (c.before == Link::and_if) at.chain_cd = true;
}

// Verbs whose destination may be a link, or a tree holding links, once they have run.
bool makes_links(std::string_view verb) {
  return one_of(verb, {"ln", "cp", "copy", "copy-item", "mv", "move", "move-item", "install", "rsync", "scp"});
}

}  // namespace

std::string resolve_tool_path(std::string_view path, const std::optional<std::string>& work_dir) {
  if (!path.empty() && path[0] == '/') return std::string(path);
  if (!work_dir || work_dir->empty()) return std::string(path);
  std::string out = *work_dir;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (path.empty()) return out;
  if (out.back() != '/') out.push_back('/');
  out += path;
  return out;
}

std::string normalize_path(std::string_view path) {
  std::deque<std::string> todo;
  {
    std::string whole = (!path.empty() && path[0] == '/') ? std::string(path) : current_dir() + "/" + std::string(path);
    for (auto& n : split_names(whole)) todo.push_back(std::move(n));
  }
  std::vector<std::string> done;  // resolved names from the root
  bool exists = true;             // everything in `done` exists (no link can hide below)
  int hops = 0;
  while (!todo.empty()) {
    std::string name = std::move(todo.front());
    todo.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      if (!done.empty()) done.pop_back();
      continue;
    }
    done.push_back(std::move(name));
    if (!exists) continue;
    const std::string here = join_names(done);
    struct stat st {};
    if (::lstat(here.c_str(), &st) != 0) {
      // Missing (or unreadable): the rest is taken as written.
      exists = false;
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      auto target = read_link(here);
      if (!target || ++hops > kMaxLinkHops) {
        exists = false;
        continue;
      }
      done.pop_back();
      auto names = split_names(*target);
      if (!target->empty() && (*target)[0] == '/') done.clear();
      for (auto it = names.rbegin(); it != names.rend(); ++it) todo.push_front(std::move(*it));
    }
  }
  return join_names(done);
}

bool is_within(std::string_view path, std::string_view dir) {
  if (dir == "/") return !path.empty() && path[0] == '/';
  if (path.size() < dir.size() || path.compare(0, dir.size(), dir) != 0) return false;
  return path.size() == dir.size() || path[dir.size()] == '/';
}

namespace {

bool outside(std::string_view path, std::string_view work_dir, const std::string& wd_normalized) {
  const std::string whole = resolve_tool_path(path, std::string(work_dir));
  return !is_within(normalize_path(whole), wd_normalized);
}

struct MatchWalk {
  std::size_t budget;
  const std::function<bool(const std::string&)>& found;
  bool exhausted = false;
  bool stopped = false;
};

void walk_matches(MatchWalk& m, const std::string& dir, const std::vector<std::string>& segments, std::size_t k) {
  if (m.stopped || m.exhausted) return;
  if (k == segments.size()) {
    struct stat st {};
    if (::lstat(dir.empty() ? "/" : dir.c_str(), &st) == 0) m.stopped = m.found(dir.empty() ? "/" : dir);
    return;
  }
  const std::string& segment = segments[k];
  if (!has_pattern_character(segment)) {
    walk_matches(m, dir + "/" + unescape_pattern(segment), segments, k + 1);
    return;
  }
  DIR* d = ::opendir(dir.empty() ? "/" : dir.c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    if (m.budget == 0) {
      m.exhausted = true;
      break;
    }
    --m.budget;
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (::fnmatch(segment.c_str(), e->d_name, FNM_PERIOD) != 0) continue;
    walk_matches(m, dir + "/" + std::string(name), segments, k + 1);
    if (m.stopped || m.exhausted) break;
  }
  ::closedir(d);
}

// A pattern stays inside when the path as written does, no segment can match "." or ".." (dash
// matches them; a dot is matched only by a dot, as the shell matches), and every name it matches
// now does.
bool pattern_outside(const std::string& whole, std::string_view work_dir, const std::string& wd_normalized) {
  if (outside(unescape_pattern(whole), work_dir, wd_normalized)) return true;
  std::size_t i = 0;
  while (i < whole.size()) {
    const std::size_t j = std::min(whole.find('/', i), whole.size());
    const std::string segment = whole.substr(i, j - i);
    if (has_pattern_character(segment) &&
        (::fnmatch(segment.c_str(), ".", FNM_PERIOD) == 0 || ::fnmatch(segment.c_str(), "..", FNM_PERIOD) == 0))
      return true;
    i = j + 1;
  }
  // The work directory joined as a literal: its own name holds no pattern.
  const std::string absolute = whole.starts_with('/') ? whole : escape_pattern(work_dir) + "/" + whole;
  bool out = false;
  const bool complete = for_each_pattern_match(absolute, kPatternEntryBudget, [&](const std::string& match) {
    out = outside(match, work_dir, wd_normalized);
    return out;
  });
  return out || !complete;  // a tree too large to look through may hold a way out
}

bool target_outside(const WriteTarget& target, std::string_view work_dir, const std::string& wd_normalized) {
  if (target.unknown) return true;
  std::string whole = target.path;
  if ((whole.empty() || whole[0] != '/') && target.base) whole = *target.base + "/" + whole;
  if (target.pattern) return pattern_outside(whole, work_dir, wd_normalized);
  return outside(whole, work_dir, wd_normalized);
}

}  // namespace

bool has_pattern_character(std::string_view pattern) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      ++i;
    } else if (pattern[i] == '*' || pattern[i] == '?' || pattern[i] == '[') {
      return true;
    }
  }
  return false;
}

bool for_each_pattern_match(std::string_view pattern, std::size_t budget,
                            const std::function<bool(const std::string&)>& found) {
  std::vector<std::string> segments;
  std::size_t i = 0;
  while (i < pattern.size()) {
    const std::size_t j = std::min(pattern.find('/', i), pattern.size());
    if (j > i) segments.emplace_back(pattern.substr(i, j - i));
    i = j + 1;
  }
  MatchWalk m{budget, found};
  walk_matches(m, "", segments, 0);
  return !m.exhausted;
}

bool path_outside_workdir(std::string_view path, std::string_view work_dir) {
  return outside(path, work_dir, normalize_path(work_dir));
}

bool target_outside_workdir(const WriteTarget& target, std::string_view work_dir) {
  return target_outside(target, work_dir, normalize_path(work_dir));
}

bool any_target_outside(const std::vector<std::vector<WriteTarget>>& targets, std::string_view work_dir) {
  const std::string wd = normalize_path(work_dir);
  for (const auto& per : targets) {
    for (const auto& t : per) {
      if (target_outside(t, work_dir, wd)) return true;
    }
  }
  return false;
}

std::vector<std::vector<WriteTarget>> command_write_targets(const ShellLine& line, const EnvLookup& lookup,
                                                            const std::optional<std::string>& work_dir) {
  std::vector<std::vector<WriteTarget>> out;
  out.reserve(line.commands.size());
  Cursor at;
  if (work_dir && !work_dir->empty()) {
    at.start = *work_dir;
    at.dir = normalize_path(*work_dir);
    at.logical = at.dir;  // bash takes the directory it starts in from the file system
  }
  const bool cdpath = cdpath_possible(line, lookup);
  for (const SimpleCommand& c : line.commands) {
    // A `cd` after "&&" holds within its and-list; after it the directory may be either.
    if (at.chain_cd && c.nesting == 0 && c.before != Link::and_if) {
      at.chain_cd = false;
      at.lost = true;
    }
    std::vector<WriteTarget> targets;
    for (const Redirect& r : c.redirects) {
      if (!r.writes()) continue;
      if (r.target) {
        // Writing to these is no writing to a file.
        if (r.target->globs.empty()) {
          const auto value = expand_word(*r.target, walk_lookup(lookup, at));
          if (value && (*value == "/dev/null" || *value == "/dev/stdout" || *value == "/dev/stderr")) continue;
        }
        targets.push_back(make_target(*r.target, at, lookup));
      } else if (r.op != ">&" && r.op != "<&") {
        targets.push_back(unknown_target(""));
      }
    }
    verb_targets(c, at, lookup, targets);
    const std::string verb = c.words.empty() ? std::string() : verb_form(c.words[0].text);
    if (makes_links(verb)) {
      for (const WriteTarget& t : targets) {
        if (t.unknown) continue;
        const std::string plain = t.pattern ? unescape_pattern(t.path) : t.path;
        at.made.push_back(normalize_path(lexical_join(t.base ? *t.base : at.start.value_or("."), plain)));
      }
    }
    follow_cd(c, at, lookup, line, cdpath);
    out.push_back(std::move(targets));
  }
  return out;
}

bool command_escapes_workdir(const ShellLine& line, std::string_view work_dir, const EnvLookup& lookup) {
  return any_target_outside(command_write_targets(line, lookup, std::string(work_dir)), work_dir);
}

}  // namespace orv::toolexec
