/*
 * Decides whether a key combination or a typed text is blocked. Key combinations are split into
 * normalized names, and a table row matches when all its keys are present. Typed text is
 * lower-cased once and handed to a fixed chain of rules, and the first one that matches supplies
 * the label. Rules that follow a command word to its arguments walk its occurrences from left to
 * right with any_occurrence and find word ends and argument starts through ScanMemo, which keeps
 * repeated scans linear; the other rules are mostly plain substring tests.
 */
#include "deskguard/block_rules.hpp"

#include "orv/text.hpp"

#include <array>
#include <cstddef>

namespace deskguard {
namespace {

constexpr std::size_t npos = std::string_view::npos;

// Vertical tab and non-ASCII spaces are left out, so the word-end scan runs over them as part of a
// word.
bool is_ascii_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Answers "the first position at or after p where `step` says stop" (or the end of the text).
// It remembers the last stretch it walked, so a stream of non-decreasing queries walks every byte
// at most once; that is what keeps the rules linear on texts with very many occurrences.
template <class Step>
class ScanMemo {
 public:
  ScanMemo(std::string_view text, Step step) : text_(text), step_(step) {}

  // A query inside the remembered stretch is answered at once, one that walks into its start takes
  // over its end, and any other walks on its own and replaces it. For word ends in "ab cd", query
  // 0 walks to 2, query 1 then answers 2 without a step, and query 3 walks to 5.
  std::size_t operator()(std::size_t p) {
    if (known_ && p >= lo_ && p <= hi_) return hi_;
    std::size_t q = p;
    for (;;) {
      if (known_ && q == lo_) {
        q = hi_;
        break;
      }
      // Stops at the text's size, so the answer can be given to substr without a throw.
      if (q >= text_.size()) {
        q = text_.size();
        break;
      }
      const std::size_t len = step_(text_, q);
      if (len == 0) break;
      q += len;
    }
    if (!(known_ && p < lo_ && q == hi_)) hi_ = q;
    lo_ = p;
    known_ = true;
    return q;
  }

 private:
  std::string_view text_;
  Step step_;
  bool known_ = false;
  std::size_t lo_ = 0, hi_ = 0;  // every query in [lo_, hi_] answers hi_
};

// "Skip the word": to the first ASCII space at or after p.
auto word_end_finder(std::string_view t) {
  return ScanMemo(t, [](std::string_view s, std::size_t q) -> std::size_t { return is_ascii_space(s[q]) ? 0 : 1; });
}
// "Trimmed start": past the Unicode white space at p.
auto trimmed_start_finder(std::string_view t) {
  return ScanMemo(t, [](std::string_view s, std::size_t q) { return orv::text::white_space_length_at(s, q); });
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != npos; }

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& parts) {
  for (std::string_view p : parts) {
    if (contains(text, p)) return true;
  }
  return false;
}

// Visits every occurrence of `word` in `text`, left to right, each search going on from the end
// of the previous occurrence; stops as soon as `visit` returns true.
template <class Visit>
bool any_occurrence(std::string_view text, std::string_view word, Visit visit) {
  // Positions come out in increasing order, which is the order of queries ScanMemo needs to stay
  // linear.
  for (std::size_t pos = text.find(word); pos != npos; pos = text.find(word, pos + word.size())) {
    if (visit(pos)) return true;
  }
  return false;
}

// The "rm" occurrences that count (start of text, or after one of `before`) and their targets:
// flag "-rf", "-fr" or "-r" after the command word, then the target's trimmed start.
template <class Test>
bool any_rm_target(std::string_view lower, std::string_view before, Test test) {
  // Each stage has its own memo. The queries of one stage do not decrease, but the stages take
  // turns at different places, and a shared memo would keep losing its stretch and walk the same
  // bytes again.
  auto word_end_1 = word_end_finder(lower);
  auto trimmed_1 = trimmed_start_finder(lower);
  auto word_end_2 = word_end_finder(lower);
  auto trimmed_2 = trimmed_start_finder(lower);
  std::size_t last_landing = npos;
  return any_occurrence(lower, "rm", [&](std::size_t pos) {
    if (pos > 0 && before.find(lower[pos - 1]) == npos) return false;
    // In "rm -rf /etc" the word ends at 2, the flag starts at 3 and ends at 6, and the target
    // starts at 7. Characters attached to the command word are skipped up to the next space.
    const std::size_t landing = word_end_1(pos + 2);
    if (landing == last_landing) return false;  // same rest of text, same answer as before
    last_landing = landing;
    const std::size_t f = trimmed_1(landing);
    const std::string_view flags = lower.substr(f);
    std::size_t flag_len = 0;
    // Only the start of the flag word is compared; word_end_2 skips the rest, so "-rfv" is
    // accepted like "-rf".
    if (flags.starts_with("-rf") || flags.starts_with("-fr")) {
      flag_len = 3;
    } else if (flags.starts_with("-r")) {
      flag_len = 2;
    } else {
      return false;
    }
    // The target handed to the test runs to the end of the whole text, not of the word, and is
    // empty when nothing follows the flag.
    const std::size_t t = trimmed_2(word_end_2(f + flag_len));
    return test(lower.substr(t));
  });
}

// The characters that may stand right before "rm". The wide set adds carriage return and "(", so
// "(rm -rf /" is not counted by rm_root_rule but is matched by rm_absolute_rule.
constexpr std::string_view kRmBeforeStrict = "\t\n &;|";
constexpr std::string_view kRmBeforeWide = "\t\n\r &(;|";

}  // namespace

// ---- key combinations ----

namespace {

// Calls `visit` with each normalized key name of a combination, in order.
template <class Visit>
void for_each_key(std::string_view combo, Visit visit) {
  // Lower-casing the whole text before splitting gives the same pieces as lower-casing each
  // piece: "+", "-" and white space are neither cased nor case-ignorable, and no mapping makes
  // them. Plain ASCII needs no Unicode tables.
  bool ascii = true;
  for (char c : combo) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  const std::string lower = ascii ? orv::text::to_lower_ascii(combo) : orv::text::to_lower_unicode(combo);
  std::size_t start = 0;
  // The loop runs one step past the last character so that the final piece, which has no separator
  // after it, is handled too. " Ctrl + Alt-Delete" gives "ctrl", "menu" and "delete".
  for (std::size_t i = 0; i <= lower.size(); ++i) {
    if (i < lower.size() && lower[i] != '+' && lower[i] != '-') continue;
    std::string_view piece = orv::text::trim_unicode_space(std::string_view(lower).substr(start, i - start));
    start = i + 1;
    if (piece.empty()) continue;
    if (piece == "cmd" || piece == "meta" || piece == "super" || piece == "command") {
      piece = "win";
    } else if (piece == "alt" || piece == "option") {
      piece = "menu";
    } else if (piece == "control") {
      piece = "ctrl";
    }
    // The view points into the local lower-cased string or at a literal, so a visitor that keeps
    // the name must copy it.
    visit(piece);
  }
}

}  // namespace

std::vector<std::string> normalize_key_combo(std::string_view combo) {
  std::vector<std::string> keys;
  for_each_key(combo, [&](std::string_view key) { keys.emplace_back(key); });
  return keys;
}

// Order and extra keys do not matter, and the first complete row is returned. "Cmd+Shift+R" marks
// win, shift and r as present, which completes the row for "win+r".
std::optional<std::string> check_key_combo(std::string_view combo) {
  static constexpr std::array<std::array<std::string_view, 4>, 8> kBlocked{{
      {"win", "l"},
      {"win", "shift", "backspace"},
      {"ctrl", "menu", "delete"},
      {"menu", "f4"},
      {"win", "ctrl", "shift", "b"},
      {"ctrl", "shift", "escape"},
      {"win", "r"},
      {"win", "x"},
  }};
  // Must hold each name used in kBlocked, in normalized form ("menu", not "alt"). A name missing
  // here is reported as not present, and its row could never match.
  static constexpr std::array<std::string_view, 12> kNames{"win",  "l",      "shift", "backspace", "ctrl", "menu",
                                                           "delete", "f4", "b",     "escape",    "r",    "x"};
  std::array<bool, kNames.size()> present{};
  for_each_key(combo, [&](std::string_view key) {
    for (std::size_t n = 0; n < kNames.size(); ++n) {
      if (key == kNames[n]) present[n] = true;
    }
  });
  const auto is_present = [&](std::string_view name) {
    for (std::size_t n = 0; n < kNames.size(); ++n) {
      if (kNames[n] == name) return present[n];
    }
    return false;
  };
  for (const auto& row : kBlocked) {
    bool all = true;
    std::vector<std::string> keys;
    for (std::string_view key : row) {
      // Rows shorter than four keys are filled up with empty views, which mark the end of the row.
      if (key.empty()) break;
      keys.emplace_back(key);
      all = all && is_present(key);
    }
    if (all) return join_keys(keys);
  }
  return std::nullopt;
}

std::string join_keys(const std::vector<std::string>& keys) {
  std::string out;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += '+';
    out += keys[i];
  }
  return out;
}

// ---- text rules ----

bool word_boundary_after(std::string_view text, std::string_view word) {
  // The word must stand at the very start and be followed by the end of the text, white space or
  // one of the listed characters: "sh;" passes for "sh", "shell" does not.
  if (!text.starts_with(word)) return false;
  if (text.size() == word.size()) return true;
  const char next = text[word.size()];
  return orv::text::white_space_length_at(text, word.size()) > 0 || next == '|' || next == ';' || next == '(' ||
         next == ')' || next == '&';
}

// Each occurrence of the word is judged by the first bar after it. In "curl x | bash" that bar is
// at 7, and after the white space the rest is "bash", followed by the end of the text.
bool pipe_to_shell_rule(std::string_view lower, std::string_view word) {
  auto next_bar = ScanMemo(lower, [](std::string_view s, std::size_t q) -> std::size_t { return s[q] == '|' ? 0 : 1; });
  std::size_t last_bar = npos;
  return any_occurrence(lower, word, [&](std::size_t pos) {
    const std::size_t bar = next_bar(pos + word.size());
    // Without a bar there is nothing to judge. A bar met before has already failed, since a hit
    // would have ended the visit, so many occurrences before one bar cost a single check.
    if (bar >= lower.size() || bar == last_bar) return false;
    last_bar = bar;
    const std::string_view rest = lower.substr(orv::text::skip_white_space(lower, bar + 1));
    return word_boundary_after(rest, "bash") || word_boundary_after(rest, "sh");
  });
}

// The word right after "sudo" must be "rm", and the next one must start with "-r" or "-f". The
// target is not looked at, so "sudo rm -f x" matches.
bool sudo_rm_rule(std::string_view lower) {
  auto word_end_1 = word_end_finder(lower);
  auto trimmed_1 = trimmed_start_finder(lower);
  auto word_end_2 = word_end_finder(lower);
  auto trimmed_2 = trimmed_start_finder(lower);
  std::size_t last_landing = npos;
  return any_occurrence(lower, "sudo", [&](std::size_t pos) {
    const std::size_t landing = word_end_1(pos + 4);
    if (landing == last_landing) return false;
    last_landing = landing;
    const std::size_t r1 = trimmed_1(landing);
    if (!word_boundary_after(lower.substr(r1), "rm")) return false;
    const std::string_view r2 = lower.substr(trimmed_2(word_end_2(r1 + 2)));
    return r2.starts_with("-r") || r2.starts_with("-f");
  });
}

bool rm_root_rule(std::string_view lower) {
  // Position after the last character that is not tab, line feed, carriage return or space.
  std::size_t blank_from = lower.size();
  while (blank_from > 0) {
    const char c = lower[blank_from - 1];
    if (c != '\t' && c != '\n' && c != '\r' && c != ' ') break;
    --blank_from;
  }
  return any_rm_target(lower, kRmBeforeStrict, [&](std::string_view target) {
    if (!target.starts_with('/')) return false;
    // The target is a suffix of the text, so the difference in size is the position of its slash.
    // In "rm -rf /" followed by blanks the slash is at 7 and blank_from is 8, a match; with "/etc"
    // blank_from is 11, no match.
    const std::size_t slash = lower.size() - target.size();
    return slash + 1 >= blank_from;
  });
}

// White space is removed first, so ":(){ :|:& };:" is compared as ":(){:|:&};:". The last test
// accepts the parts with other text between them.
bool fork_bomb_rule(std::string_view lower) {
  std::string compact;
  compact.reserve(lower.size());
  for (std::size_t i = 0; i < lower.size();) {
    if (std::size_t len = orv::text::white_space_length_at(lower, i)) {
      i += len;
    } else {
      compact += lower[i++];
    }
  }
  return contains(compact, ":(){:|:&}") || contains(compact, ":(){:|:&};") ||
         (contains(compact, ":(){") && contains(compact, ":|:&") && contains(compact, "}"));
}

bool interpreter_exec_rule(std::string_view lower) {
  static constexpr std::array<std::string_view, 8> kInterpreters{"python", "python3", "python2", "perl",
                                                                 "ruby",   "node",    "php",     "lua"};
  constexpr std::string_view kBefore = "\t\n\r &(;|";
  for (std::string_view name : kInterpreters) {
    // The search for each name starts again at the left, so the memos and the last landing must
    // start fresh as well.
    auto word_end = word_end_finder(lower);
    auto trimmed = trimmed_start_finder(lower);
    std::size_t last_landing = npos;
    const bool hit = any_occurrence(lower, name, [&](std::size_t pos) {
      if (pos > 0 && kBefore.find(lower[pos - 1]) == npos) return false;
      // Skipping to the end of the word takes in version suffixes: for "python3 -c" the name
      // "python" ends at 6, the word at 7, and the rest starts with "-c".
      const std::size_t landing = word_end(pos + name.size());
      if (landing == last_landing) return false;
      last_landing = landing;
      const std::string_view rest = lower.substr(trimmed(landing));
      return rest.starts_with("-c") || rest.starts_with("-e") || rest.starts_with("-r");
    });
    if (hit) return true;
  }
  return false;
}

// The two parts of the dd test may stand anywhere and in either order. The word test for mkfs and
// the starts_with test for format look at the start of the whole text.
bool disk_wipe_rule(std::string_view lower) {
  return (contains(lower, "dd ") && contains(lower, "of=/dev/")) || word_boundary_after(lower, "mkfs") ||
         contains(lower, " mkfs.") || lower.starts_with("format ") || contains(lower, " format ") ||
         contains(lower, "|format ") || contains(lower, ">/dev/sd") || contains(lower, ">/dev/nvme") ||
         contains(lower, ">>/dev/sd") || contains(lower, ">>/dev/nvme");
}

// The remove-item test needs a command and a flag, in any order; the other phrases match on their
// own.
bool powershell_remove_rule(std::string_view lower) {
  return ((contains(lower, "remove-item") || contains(lower, "remove item")) &&
          (contains(lower, "-recurse") || contains(lower, "-force"))) ||
         contains(lower, "rd /s") || contains(lower, "rmdir /s") || contains(lower, "del /f") ||
         contains(lower, "del /s") || contains(lower, "clear-disk") || contains(lower, "clear disk");
}

// Targets are compared by prefix, so anything below a listed directory matches, as does a longer
// name that begins the same way.
bool rm_home_rule(std::string_view lower) {
  static constexpr std::array<std::string_view, 19> kProtected{
      "$home", "/home", "/users", "/usr",  "/var",  "/etc", "/bin",    "/sbin",       "/boot",           "/lib",
      "/opt",  "/root", "/proc",  "/sys", "/library", "c:\\windows", "c:/windows", "c:\\program files", "c:/program files"};
  return any_rm_target(lower, kRmBeforeWide, [](std::string_view target) {
    // Needed before front(), which is undefined on an empty view; "rm -r" with nothing after it
    // gets here.
    if (target.empty()) return false;
    if (target.front() == '~') return true;
    for (std::string_view p : kProtected) {
      if (target.starts_with(p)) return true;
    }
    return false;
  });
}

// Matches a target that starts with a slash or with a drive such as "c:\". It covers what
// rm_root_rule accepts, so the narrower rules must be asked first to give their own label.
bool rm_absolute_rule(std::string_view lower) {
  return any_rm_target(lower, kRmBeforeWide, [](std::string_view target) {
    if (target.starts_with('/')) return true;
    // Keeps the reads of target[1] and target[2] within the view.
    if (target.size() < 3) return false;
    const char d = target[0];
    return ((d >= 'a' && d <= 'z') || (d >= 'A' && d <= 'Z')) && target[1] == ':' && (target[2] == '/' || target[2] == '\\');
  });
}

bool metachar_bypass_rule(std::string_view lower) {
  // The command and the flag are looked for separately, anywhere in the text, and this one answer
  // serves the three tests for wildcards, braces and substitutions.
  const bool rm_r = contains(lower, "rm ") && contains(lower, "-r");
  return (contains(lower, "find /") &&
          (contains(lower, "-delete") || contains(lower, "-exec") || contains(lower, "| xargs"))) ||
         (contains(lower, "base64") && contains(lower, "-d") &&
          (contains(lower, "| bash") || contains(lower, "|sh") || contains(lower, "| sh"))) ||
         (rm_r && contains_any(lower, std::array<std::string_view, 3>{"/*", "/?", "/["})) ||
         (rm_r && contains(lower, "/{")) ||
         (rm_r && contains_any(lower, std::array<std::string_view, 3>{"$(", "${", "`"})) ||
         ((contains(lower, "eval ") || contains(lower, "exec ")) &&
          (contains(lower, "rm ") || contains(lower, "sh -c") || contains(lower, "bash -c")));
}

std::optional<std::string> check_text_rules(std::string_view text) {
  // The rules compare with lower-case literals, so the text is lowered once for all of them.
  const std::string lower = orv::text::to_lower_ascii(text);
  // The order decides the label when several rules match: "rm -rf /etc" also fits rm_absolute_rule
  // but is reported by rm_home_rule, which is asked earlier.
  if (pipe_to_shell_rule(lower, "curl")) return "curl ... | bash";
  if (pipe_to_shell_rule(lower, "wget")) return "wget ... | bash";
  if (sudo_rm_rule(lower)) return "sudo rm -rf";
  if (rm_root_rule(lower)) return "rm -rf /";
  if (fork_bomb_rule(lower)) return "fork bomb";
  if (interpreter_exec_rule(lower)) return "interpreter inline execute (python -c / perl -e / ...)";
  if (disk_wipe_rule(lower)) return "disk wipe (dd / mkfs / format)";
  if (powershell_remove_rule(lower)) return "powershell destructive remove";
  if (rm_home_rule(lower)) return "rm -rf home/user dir";
  if (rm_absolute_rule(lower)) return "rm -rf absolute path";
  if (metachar_bypass_rule(lower)) return "shell metachar bypass";
  return std::nullopt;
}

}  // namespace deskguard
