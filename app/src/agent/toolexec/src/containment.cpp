#include "toolexec/containment.hpp"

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

// State of one pass over the line: where relative paths start after a `cd`.
struct Cursor {
  std::optional<std::string> base;  // absent: the work directory
  bool unknown = false;
};

WriteTarget make_target(const Word& w, const Cursor& at, const EnvLookup& lookup) {
  WriteTarget t;
  t.raw = w.raw;
  auto value = expand_word(w, lookup);
  if (!value) {
    t.unknown = true;
    t.path = w.text;
    return t;
  }
  t.path = *value;
  t.base = at.base;
  if (drive_or_unc_form(w.raw)) t.unknown = true;
  if (!t.path.empty() && t.path[0] != '/' && at.unknown) t.unknown = true;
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

void follow_cd(const SimpleCommand& c, Cursor& at, const EnvLookup& lookup) {
  if (c.words.empty()) return;
  const std::string verb = verb_form(c.words[0].text);
  if (verb == "popd") {
    at.unknown = true;
    return;
  }
  if (verb != "cd" && verb != "pushd" && verb != "chdir" && verb != "set-location" && verb != "sl") return;
  auto ops = operands(c);
  std::optional<std::string> dest;
  if (ops.empty()) {
    dest = lookup ? lookup("HOME") : std::nullopt;
  } else if (ops[0]->text != "-") {
    dest = expand_word(*ops[0], lookup);
  }
  if (!dest || dest->empty()) {
    at.unknown = true;
    return;
  }
  // A relative base is taken from the work directory when a target is tested.
  if ((*dest)[0] == '/') {
    at.base = *dest;
    at.unknown = false;
  } else if (at.base) {
    at.base = *at.base + "/" + *dest;
  } else {
    at.base = *dest;
  }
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

bool target_outside(const WriteTarget& target, std::string_view work_dir, const std::string& wd_normalized) {
  if (target.unknown) return true;
  if (!target.path.empty() && target.path[0] == '/') return outside(target.path, work_dir, wd_normalized);
  if (!target.base) return outside(target.path, work_dir, wd_normalized);
  return outside(*target.base + "/" + target.path, work_dir, wd_normalized);
}

}  // namespace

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

std::vector<std::vector<WriteTarget>> command_write_targets(const ShellLine& line, const EnvLookup& lookup) {
  std::vector<std::vector<WriteTarget>> out;
  out.reserve(line.commands.size());
  Cursor at;
  for (const SimpleCommand& c : line.commands) {
    std::vector<WriteTarget> targets;
    for (const Redirect& r : c.redirects) {
      if (!r.writes()) continue;
      if (r.target) {
        targets.push_back(make_target(*r.target, at, lookup));
      } else if (r.op != ">&" && r.op != "<&") {
        targets.push_back(unknown_target(""));
      }
    }
    verb_targets(c, at, lookup, targets);
    follow_cd(c, at, lookup);
    out.push_back(std::move(targets));
  }
  return out;
}

bool command_escapes_workdir(const ShellLine& line, std::string_view work_dir, const EnvLookup& lookup) {
  return any_target_outside(command_write_targets(line, lookup), work_dir);
}

}  // namespace orv::toolexec
