/*
 * Reads a shell line into the list of simple commands it would run, without running it. A Reader
 * walks the text character by character, building a word, then a command, then the list;
 * substitutions are read by nested Readers that share the same list and the same flags.
 * parse_shell_line then passes each command through place, which adds the commands hidden in
 * wrappers such as sudo, "sh -c", eval, xargs and find. Words keep their expansions as positions
 * in the text, and expand_word and glob_pattern fill them in later from a lookup. Limits on
 * nesting and brace expansion set flags on the line instead of failing, so a caller must look at
 * those before it relies on the list.
 */
#include "toolexec/shell_line.hpp"

#include <algorithm>
#include <array>

#include "orv/text.hpp"

namespace orv::toolexec {
namespace {

bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

// NAME=… as the shell sees an assignment word (the name unquoted).
std::optional<std::string> assignment_name(const Word& w) {
  // Works on the raw text because quotes matter here: A=1 is an assignment, while "A"=1 and 'A=1'
  // are ordinary words to the shell.
  const std::string_view raw = w.raw;
  if (raw.empty() || !is_name_start(raw[0])) return std::nullopt;
  std::size_t k = 1;
  while (k < raw.size() && is_name_char(raw[k])) ++k;
  if (k < raw.size() && raw[k] == '=') return std::string(raw.substr(0, k));
  return std::nullopt;
}

// The index of the ")" that closes a "(" opened just before `pos`, or s.size() when it is not
// closed. Quotes, escapes and back-quoted stretches are skipped.
std::size_t closing_paren(std::string_view s, std::size_t pos) {
  // Counts the levels: in "a (b) c) d" from index 0, the inner pair goes up to 2 and back to 1,
  // and the result is 7.
  int level = 1;
  std::size_t i = pos;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\\') {
      // May step past the end after a final backslash; the loop then stops and the result is
      // s.size(), the same as for an unclosed "(".
      i += 2;
    } else if (c == '\'') {
      const std::size_t e = s.find('\'', i + 1);
      i = e == std::string_view::npos ? s.size() : e + 1;
    } else if (c == '"') {
      ++i;
      while (i < s.size() && s[i] != '"') i += s[i] == '\\' ? 2 : 1;
      ++i;
    } else if (c == '`') {
      const std::size_t e = s.find('`', i + 1);
      i = e == std::string_view::npos ? s.size() : e + 1;
    } else if (c == '(') {
      ++level;
      ++i;
    } else if (c == ')') {
      if (--level == 0) return i;
      ++i;
    } else {
      ++i;
    }
  }
  return s.size();
}

// bash's $'…': the escapes of C strings.
std::string decode_ansi_c(std::string_view body) {
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    // A backslash at the very end has nothing to escape and stays as it is.
    if (c != '\\' || i + 1 >= body.size()) {
      out.push_back(c);
      continue;
    }
    const char e = body[++i];
    auto hex_value = [](char h) -> int {
      if (h >= '0' && h <= '9') return h - '0';
      if (h >= 'a' && h <= 'f') return h - 'a' + 10;
      if (h >= 'A' && h <= 'F') return h - 'A' + 10;
      return -1;
    };
    switch (e) {
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case 'r': out.push_back('\r'); break;
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'v': out.push_back('\v'); break;
      case 'e':
      case 'E': out.push_back('\x1b'); break;
      case 'x':
      case 'u':
      case 'U': {
        // The number of digits is limited, so "\x414" is the byte 0x41 followed by the character
        // "4".
        const std::size_t max = e == 'x' ? 2 : (e == 'u' ? 4 : 8);
        char32_t v = 0;
        std::size_t n = 0;
        while (n < max && i + 1 < body.size() && hex_value(body[i + 1]) >= 0) {
          v = v * 16 + static_cast<char32_t>(hex_value(body[++i]));
          ++n;
        }
        // Without a hex digit after it the escape stands for itself, backslash included.
        if (n == 0) {
          out.push_back('\\');
          out.push_back(e);
        } else if (e == 'x') {
          out.push_back(static_cast<char>(v));
        } else {
          orv::text::append_utf8(out, v);
        }
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          // Takes up to three octal digits: "\101" goes 1, 8, 65, which is "A". The mask below
          // keeps one byte, so "\777" (511) becomes 255.
          unsigned v = static_cast<unsigned>(e - '0');
          for (int n = 0; n < 2 && i + 1 < body.size() && body[i + 1] >= '0' && body[i + 1] <= '7'; ++n)
            v = v * 8 + static_cast<unsigned>(body[++i] - '0');
          out.push_back(static_cast<char>(v & 0xff));
        } else {
          out.push_back(e);  // \\ \' \" \? and anything else: the character itself
        }
    }
  }
  return out;
}

// The index just past a quoted, escaped or substituted stretch that begins at s[i], or i when
// none begins there. Brace expansion looks only at what lies outside such stretches.
std::size_t skip_quoted(std::string_view s, std::size_t i) {
  const char c = s[i];
  // Limited to the size because callers go on from this index; a final backslash would otherwise
  // lead past the end.
  if (c == '\\') return std::min(i + 2, s.size());
  if (c == '\'') {
    const std::size_t e = s.find('\'', i + 1);
    return e == std::string_view::npos ? s.size() : e + 1;
  }
  if (c == '"') {
    std::size_t k = i + 1;
    while (k < s.size() && s[k] != '"') k += s[k] == '\\' ? 2 : 1;
    return std::min(k + 1, s.size());
  }
  if (c == '`') {
    const std::size_t e = s.find('`', i + 1);
    return e == std::string_view::npos ? s.size() : e + 1;
  }
  if (c == '$' && i + 1 < s.size()) {
    const char n = s[i + 1];
    if (n == '(') {
      const std::size_t close = closing_paren(s, i + 2);
      return close == s.size() ? close : close + 1;
    }
    if (n == '{') {  // "${" never opens a brace expansion
      int level = 1;
      std::size_t k = i + 2;
      while (k < s.size() && level > 0) {
        // Braces are counted here and other stretches skipped by recursion. In ${a:-"}"} the
        // quoted brace therefore does not close the expansion, and an inner ${b} is passed over
        // whole.
        const std::size_t q = s[k] == '{' || s[k] == '}' ? k : skip_quoted(s, k);
        if (q != k) {
          k = q;
          continue;
        }
        if (s[k] == '{') ++level;
        if (s[k] == '}') --level;
        ++k;
      }
      return k;
    }
    if (n == '\'') {
      std::size_t k = i + 2;
      while (k < s.size() && s[k] != '\'') k += s[k] == '\\' ? 2 : 1;
      return std::min(k + 1, s.size());
    }
  }
  return i;
}

std::optional<long long> brace_number(std::string_view t) {
  // At most 18 characters keep the value below 10^18, so neither the value nor the distance
  // between two of them overflows a long long.
  if (t.empty() || t.size() > 18) return std::nullopt;
  std::size_t k = t[0] == '-' || t[0] == '+' ? 1 : 0;
  if (k == t.size()) return std::nullopt;
  long long v = 0;
  for (std::size_t j = k; j < t.size(); ++j) {
    if (t[j] < '0' || t[j] > '9') return std::nullopt;
    v = v * 10 + (t[j] - '0');
  }
  return t[0] == '-' ? -v : v;
}

// {x..y} and {x..y..step}: whole numbers (zero-padded when an end is written with a leading zero)
// or single letters. Absent when the body is no sequence.
std::optional<std::vector<std::string>> brace_sequence(std::string_view body, bool& over) {
  // Splits at "..": "1..9..4" gives 1, 9 and the step 4, hence the words 1, 5 and 9.
  std::vector<std::string_view> parts;
  for (std::size_t i = 0;;) {
    const std::size_t d = body.find("..", i);
    parts.push_back(body.substr(i, d == std::string_view::npos ? std::string_view::npos : d - i));
    if (d == std::string_view::npos) break;
    i = d + 2;
  }
  if (parts.size() != 2 && parts.size() != 3) return std::nullopt;
  long long step = 1;
  if (parts.size() == 3) {
    auto st = brace_number(parts[2]);
    if (!st) return std::nullopt;
    // The sign of the step is dropped because the ends alone give the direction: "5..1" counts
    // down. A step of 0 becomes 1, or the loops below would not end.
    step = *st < 0 ? -*st : *st;
    if (step == 0) step = 1;
  }
  std::vector<std::string> out;
  auto a = brace_number(parts[0]);
  auto b = brace_number(parts[1]);
  if (a && b) {
    const long long span = *a < *b ? *b - *a : *a - *b;
    // The count is worked out before a word is built, so that a huge range costs nothing.
    if (span / step + 1 > static_cast<long long>(kMaxBraceWords)) {
      over = true;
      return out;
    }
    auto padded = [](std::string_view t) {
      // A leading zero counts only with another digit behind it: "01" asks for padding, "0" does
      // not.
      const std::size_t k = !t.empty() && t[0] == '-' ? 1 : 0;
      return t.size() > k + 1 && t[k] == '0';
    };
    // The width includes a minus sign: "-05..5" has width 3, so it begins with -05 and ends with
    // 005.
    const std::size_t width = padded(parts[0]) || padded(parts[1]) ? std::max(parts[0].size(), parts[1].size()) : 0;
    for (long long v = *a; *a <= *b ? v <= *b : v >= *b; v += *a <= *b ? step : -step) {
      std::string t = std::to_string(v < 0 ? -v : v);
      // The sign uses up one place of the width; the comparison keeps the unsigned subtraction
      // from wrapping when the width is 0.
      const std::size_t digits = width > (v < 0 ? 1u : 0u) ? width - (v < 0 ? 1 : 0) : 0;
      if (t.size() < digits) t.insert(0, digits - t.size(), '0');
      out.push_back(v < 0 ? "-" + t : t);
    }
    return out;
  }
  auto letter = [](std::string_view t) {
    return t.size() == 1 && ((t[0] >= 'a' && t[0] <= 'z') || (t[0] >= 'A' && t[0] <= 'Z'));
  };
  if (!letter(parts[0]) || !letter(parts[1])) return std::nullopt;
  const char x = parts[0][0], y = parts[1][0];
  for (int v = x; x <= y ? v <= y : v >= y; v += x <= y ? static_cast<int>(step) : -static_cast<int>(step)) {
    // Skipping these makes "Z..b" give Z, a and b.
    if (v == '\\' || v == '`' || v == '^' || v == '_' || v == '[' || v == ']') continue;  // between Z and a
    out.emplace_back(1, static_cast<char>(v));
  }
  return out;
}

// The raw word after brace expansion, as bash does it before any other expansion: the first
// unquoted "{" whose "}" closes a list with a top-level "," or a sequence gives one word per
// element, each with the preamble before and the expansion of the rest after it.
struct BraceBudget {
  bool over = false;       // more words or bytes than are read
  std::size_t bytes = 0;   // of the words given so far, in every nested expansion
};

void expand_braces(std::string_view raw, std::vector<std::string>& out, BraceBudget& budget, int depth = 0) {
  // The flag is shared by all nested calls, so that the recursion stops as soon as one of them
  // passes a limit.
  bool& over = budget.over;
  if (over) return;
  if (depth > 64) {
    over = true;
    return;
  }
  // Every "{" paired with its "}" in one pass (quoted stretches skipped), noting top-level commas.
  struct Brace {
    std::size_t open;
    std::size_t close;
    bool comma;
  };
  // Stored in the order the braces open, while the stack holds indexes into this list. That gives
  // reading order for the choice below together with correct pairing of nested braces.
  std::vector<Brace> braces;
  std::vector<std::size_t> open_stack;
  for (std::size_t k = 0; k < raw.size();) {
    const std::size_t kq = skip_quoted(raw, k);
    if (kq != k) {
      k = kq;
      continue;
    }
    const char c = raw[k];
    if (c == '{') {
      open_stack.push_back(braces.size());
      braces.push_back(Brace{k, std::string_view::npos, false});
    } else if (c == '}' && !open_stack.empty()) {
      braces[open_stack.back()].close = k;
      open_stack.pop_back();
    } else if (c == ',' && !open_stack.empty()) {
      // A comma belongs to the innermost open brace: in "{a{b,c}}" the outer pair has none.
      braces[open_stack.back()].comma = true;
    }
    ++k;
  }
  // The first "{" (in reading order) that closes a list or a sequence is expanded.
  for (const Brace& b : braces) {
    // An unclosed "{" is plain text.
    if (b.close == std::string_view::npos) continue;
    if (!b.comma && b.close - b.open > 64) continue;  // a sequence is short
    const std::size_t i = b.open;
    const std::size_t close = b.close;
    std::vector<std::size_t> commas;
    // Collects the commas of this pair alone. Those of a nested list are left for the recursive
    // call that expands the alternative.
    for (std::size_t k = i + 1, level = 0; k < close;) {
      const std::size_t kq = skip_quoted(raw, k);
      if (kq != k) {
        k = kq;
        continue;
      }
      if (raw[k] == '{') ++level;
      if (raw[k] == '}') --level;
      if (raw[k] == ',' && level == 0) commas.push_back(k);
      ++k;
    }
    std::vector<std::string> alternatives;
    if (!commas.empty()) {
      std::size_t from = i + 1;
      for (std::size_t c : commas) {
        alternatives.emplace_back(raw.substr(from, c - from));
        from = c + 1;
      }
      // The piece after the last comma counts even when it is empty: "x{,y}" gives "x" and "xy".
      alternatives.emplace_back(raw.substr(from, close - from));
    } else {
      auto seq = brace_sequence(raw.substr(i + 1, close - i - 1), over);
      if (over) return;
      // Neither a list nor a sequence, so the next "{" gets its turn: "{a{b,c}}" becomes "{ab}"
      // and "{ac}", with the outer braces kept as text.
      if (!seq) continue;
      alternatives = std::move(*seq);
    }
    const std::string_view pre = raw.substr(0, i);
    std::vector<std::string> tails;
    // The rest is expanded once and joined to every alternative: "a{b,c}d{e,f}" gives abde, abdf,
    // acde and acdf.
    expand_braces(raw.substr(close + 1), tails, budget, depth + 1);
    for (const std::string& alt : alternatives) {
      std::vector<std::string> middles;
      if (commas.empty()) {
        // The elements of a sequence are plain numbers or letters with nothing left to expand.
        middles.push_back(alt);
      } else {
        expand_braces(alt, middles, budget, depth + 1);
      }
      for (const std::string& m : middles) {
        for (const std::string& t : tails) {
          // Counted before the word is built, so the limit is noticed before the memory is taken.
          // The byte count runs on through nested calls, while the word limit applies to the list
          // at hand.
          budget.bytes += pre.size() + m.size() + t.size();
          if (over || out.size() >= kMaxBraceWords || budget.bytes > kMaxBraceBytes) {
            over = true;
            return;
          }
          std::string word(pre);
          word += m;
          word += t;
          out.push_back(std::move(word));
        }
      }
    }
    // One brace is expanded per call; later ones went through the recursion on the rest.
    return;
  }
  // A word with no brace to expand comes back unchanged, by which end_word knows that nothing
  // happened.
  out.emplace_back(raw);
}

bool compound_keyword(std::string_view w) {
  for (std::string_view k : {"if", "then", "else", "elif", "fi", "case", "esac", "for", "while", "until", "do", "done",
                             "select", "function", "coproc"}) {
    if (w == k) return true;
  }
  return false;
}

// Holds one position in the text and three unfinished things: the word, the command, and a
// redirection operator that waits for its target. Finishing goes from the inside out: end_command
// first calls end_word, then settles the waiting operator, then stores the command. The text, the
// line and the list are held by reference and must outlive the reader.
class Reader {
 public:
  // Commands go to `out` in the order they run; the line's flags to `line`. A `word_only` reader
  // reads one word that brace expansion gave: no comments, braces and substitutions are not
  // read again.
  Reader(std::string_view s, int nesting, ShellLine& line, std::vector<SimpleCommand>& out, bool word_only = false)
      : s_(s), nesting_(nesting), line_(line), out_(out), word_only_(word_only) {}

  void run() {
    while (i_ < s_.size()) step();
    // Finishes the last command, which has no operator behind it. It is not counted as a
    // separator, so has_separator stays unset for a line with a single command.
    end_command(false, Link::none, false);
  }

 private:
  void step() {
    // Each case either handles its character and returns, or breaks to the end, where the
    // character joins the word. Every way out has to move i_ forward, or run() would not end.
    const char c = s_[i_];
    switch (c) {
      case ' ':
      case '\t':
        end_word();
        ++i_;
        return;
      case '\n':
      case '\r':
        ++i_;
        end_command(false, Link::sequence);
        return;
      case ';':
        ++i_;
        end_command(false, Link::sequence);
        return;
      case '&':
        if (peek(1) == '&') {
          i_ += 2;
          end_command(false, Link::and_if);
        } else if (peek(1) == '>') {
          // In "&>" the "&" belongs to the operator and does not put the command in the
          // background, so it is handed on as a prefix.
          end_word();
          i_ += 1;
          read_redirect_op("&");
        } else {
          ++i_;
          end_command(false, Link::background);
        }
        return;
      case '|':
        if (peek(1) == '|') {
          i_ += 2;
          end_command(false, Link::or_if);
        } else {
          // "|&" pipes the error output too; for the reading it is a pipe like "|".
          i_ += peek(1) == '&' ? 2 : 1;
          end_command(true, Link::pipe);
        }
        return;
      case '(':
      case ')':
      case '{':
      case '}':
        // Braces still present after brace expansion are text, so they must not open a group
        // again.
        if (word_only_) break;
        // A brace groups only when it stands alone, as in "{ a; }". In "{a,b}" or "x}" it is part
        // of a word, and end_word deals with it.
        if ((c == '{' || c == '}') && (in_word_ || !word_ends_here(1))) break;  // "{" inside a word
        ++i_;
        line_.has_grouping = true;
        end_command(false, Link::group);
        return;
      case '<':
      case '>':
        // "<(…)" and ">(…)" are substitutions within a word, so they are tested before the
        // redirections.
        if (peek(1) == '(') {
          read_substitution(i_ + 2);
          return;
        }
        // A quoted digit or one that comes from an expansion is an argument to the shell, so it
        // stays a word: "2">f differs from 2>f.
        if (in_word_ && !word_.quoted && word_.expansions.empty() && all_digits(word_.text)) {
          drop_word();  // a descriptor number: 2> file
        } else {
          end_word();
        }
        read_redirect_op("");
        return;
      case '#':
        // Starts a comment only at the beginning of a word; "a#b" is text. The newline is left
        // unread so that it ends the command in the next step.
        if (!in_word_ && !word_only_) {
          while (i_ < s_.size() && s_[i_] != '\n') ++i_;
          return;
        }
        break;
      case '\\':
        // A backslash before a newline joins the two lines and leaves nothing in the word.
        if (peek(1) == '\n') {
          i_ += 2;
          return;
        }
        start_word();
        // The mark keeps later tests from taking the word for a descriptor number or a reserved
        // word.
        word_.quoted = true;
        if (i_ + 1 < s_.size()) {
          word_.text.push_back(s_[i_ + 1]);
          i_ += 2;
        } else {
          word_.text.push_back('\\');
          ++i_;
        }
        return;
      case '\'': {
        start_word();
        word_.quoted = true;
        // Nothing is escaped inside single quotes, so the next quote ends them. An unclosed one
        // runs to the end of the text.
        const std::size_t e = s_.find('\'', i_ + 1);
        const std::size_t end = e == std::string_view::npos ? s_.size() : e;
        word_.text.append(s_.substr(i_ + 1, end - i_ - 1));
        i_ = end == s_.size() ? end : end + 1;
        return;
      }
      case '"':
        start_word();
        word_.quoted = true;
        ++i_;
        read_double_quoted();
        return;
      case '$':
        start_word();
        read_dollar(false);
        return;
      case '`':
        start_word();
        read_backquote();
        return;
      case '~':
        // "~" is special only at the start of a word; in "a~b" it is text.
        if (!in_word_) {
          start_word();
          read_tilde();
          return;
        }
        break;
      case '*':
      case '?':
      case '[':
        start_word();
        // Notes the offset at which the character is about to be stored by the code after the
        // switch. Quoted and escaped characters do not come through here, so `globs` lists the
        // active pattern marks alone, in ascending order.
        word_.globs.push_back(word_.text.size());
        break;
      default:
        break;
    }
    start_word();
    word_.text.push_back(c);
    ++i_;
  }

  char peek(std::size_t ahead) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }

  // True when the character `ahead` places on ends a word (or the line).
  bool word_ends_here(std::size_t ahead) const {
    const char n = peek(ahead);
    return n == '\0' || n == ' ' || n == '\t' || n == '\n' || n == '\r' || n == ';' || n == '&' || n == '|';
  }

  void start_word() {
    if (in_word_) return;
    in_word_ = true;
    // The raw text is cut out from here later, so this must be noted before i_ moves on.
    word_start_ = i_;
  }

  void drop_word() {
    in_word_ = false;
    word_ = Word{};
  }

  void end_word() {
    if (!in_word_) return;
    in_word_ = false;
    word_.raw = std::string(s_.substr(word_start_, i_ - word_start_));
    // The member is emptied before the word is processed further, so the next word starts without
    // leftover text, expansions or marks.
    Word w = std::move(word_);
    word_ = Word{};
    // An assignment is not brace expanded: A={x,y} stays one word. This holds only in front of the
    // command's first word and not for the target of a redirection.
    const bool assignment = cmd_.words.empty() && !pending_redirect_ && assignment_name(w);
    if (!word_only_ && !assignment && w.raw.find('{') != std::string::npos) {
      std::vector<std::string> raws;
      BraceBudget budget;
      expand_braces(w.raw, raws, budget);
      if (budget.over) {
        // The line is flagged and the word goes on unexpanded below, so the list then lacks words
        // the shell would make.
        line_.too_wide = true;
      } else if (raws.size() > 1 || (raws.size() == 1 && raws[0] != w.raw)) {
        if (pending_redirect_) {  // every word is a target (bash refuses the line; reading all is stricter)
          const std::string op = std::move(*pending_redirect_);
          pending_redirect_.reset();
          for (const std::string& raw : raws) cmd_.redirects.push_back(Redirect{op, reread(raw)});
          return;
        }
        for (const std::string& raw : raws) add_word(reread(raw));
        return;
      }
    }
    add_word(std::move(w));
  }

  // One word that brace expansion gave, read as the shell reads it (quotes, variables, "~").
  Word reread(const std::string& raw) const {
    // The flags of this second reading are dropped. The first pass over the raw word has already
    // set them and listed the commands of its substitutions, which is why nested() does nothing
    // for a word_only reader.
    ShellLine scratch;
    std::vector<SimpleCommand> cmds;
    Reader r(raw, nesting_, scratch, cmds, true);
    r.run();
    if (cmds.size() == 1 && cmds[0].words.size() + cmds[0].assignments.size() == 1)
      return cmds[0].words.empty() ? std::move(cmds[0].assignments[0]) : std::move(cmds[0].words[0]);
    Word w;
    w.raw = raw;
    w.text = raw;
    // Something other than one word came out. The unknown expansion makes expand_word give no
    // value, so the raw text is not mistaken for a known one.
    w.expansions.push_back(Expansion{Expansion::Kind::unknown, 0, {}});
    return w;
  }

  void add_word(Word w) {
    if (pending_redirect_) {
      Redirect r{std::move(*pending_redirect_), std::nullopt};
      pending_redirect_.reset();
      // "2>&1" and ">&-" copy or close a descriptor and name no file, so the target stays absent.
      // In ">&log" the word is a file and is kept.
      const bool dup = (r.op == ">&" || r.op == "<&") && w.expansions.empty() &&
                       (all_digits(w.text) || w.text == "-");
      if (!dup) r.target = std::move(w);
      cmd_.redirects.push_back(std::move(r));
      return;
    }
    // Once the command has a word, NAME=value is an ordinary argument, as in "make A=1".
    if (cmd_.words.empty()) {
      if (auto name = assignment_name(w)) {
        line_.assigned.push_back(*name);
        cmd_.assignments.push_back(std::move(w));
        return;
      }
    }
    cmd_.words.push_back(std::move(w));
  }

  void end_command(bool pipe, Link after, bool separator = true) {
    end_word();
    if (pending_redirect_) {
      // The operator had no word after it. It is still recorded, without a target, so that the
      // command shows its redirection.
      cmd_.redirects.push_back(Redirect{std::move(*pending_redirect_), std::nullopt});
      pending_redirect_.reset();
    }
    const std::size_t end = std::min(i_, s_.size());
    // Nothing is stored for an empty stretch, such as the one between ";" and a line break.
    if (!cmd_.words.empty() || !cmd_.redirects.empty() || !cmd_.assignments.empty()) {
      cmd_.source = std::string(orv::text::trim_unicode_space(s_.substr(cmd_start_, end - cmd_start_)));
      // Describes the link on the command's left side, noted when the command before it ended;
      // `pipe` and `after` describe the right side and are kept for the next one.
      cmd_.piped_in = next_piped_;
      cmd_.nesting = nesting_;
      cmd_.before = next_before_;
      cmd_.after = after;
      if (!cmd_.words.empty() && !cmd_.words[0].quoted && compound_keyword(cmd_.words[0].text))
        line_.has_grouping = true;
      out_.push_back(std::move(cmd_));
      next_piped_ = pipe;
      next_before_ = after;
    } else {
      // A pipe stays in force over an empty stretch: in "a |", line break, "b", the line break
      // ends an empty command, and b still counts as piped into.
      next_piped_ = pipe || next_piped_;
      if (after != Link::none) next_before_ = after;
    }
    if (separator) line_.has_separator = true;
    // The members were moved from, so a fresh command has to take their place before more text is
    // read.
    cmd_ = SimpleCommand{};
    cmd_start_ = end;
  }

  void read_redirect_op(std::string prefix) {
    line_.has_redirection = true;
    std::string op = std::move(prefix);
    const char c = s_[i_];
    op.push_back(c);
    ++i_;
    if (c == '>') {
      // Takes the longest operator: ">>", ">|", ">&", or "&>>" when the prefix is "&". The test on
      // op keeps "&>" from swallowing a following "&".
      if (peek(0) == '>' || peek(0) == '|' || (peek(0) == '&' && op == ">")) op.push_back(s_[i_++]);
    } else if (op == "<") {
      if (peek(0) == '<') {
        op.push_back(s_[i_++]);
        if (peek(0) == '<' || peek(0) == '-') op.push_back(s_[i_++]);
      } else if (peek(0) == '>' || peek(0) == '&') {
        op.push_back(s_[i_++]);
      }
    }
    // A heredoc's body is read as commands, though none of it runs: what it seems to do to the
    // current directory cannot be followed.
    if (op == "<<" || op == "<<-") line_.has_grouping = true;
    // A second operator came before the first one had its word; the first is recorded without a
    // target so that it is not lost.
    if (pending_redirect_) cmd_.redirects.push_back(Redirect{std::move(*pending_redirect_), std::nullopt});
    pending_redirect_ = std::move(op);
  }

  void read_double_quoted() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        return;
      }
      if (c == '\\') {
        const char n = peek(1);
        // Inside double quotes a backslash escapes these four and a newline. Before other
        // characters it stays in the text, so "\n" is two characters here.
        if (n == '$' || n == '`' || n == '"' || n == '\\') {
          word_.text.push_back(n);
          i_ += 2;
          continue;
        }
        if (n == '\n') {
          i_ += 2;
          continue;
        }
        word_.text.push_back(c);
        ++i_;
        continue;
      }
      if (c == '$') {
        read_dollar(true);
        continue;
      }
      if (c == '`') {
        read_backquote();
        continue;
      }
      word_.text.push_back(c);
      ++i_;
    }
  }

  void add_expansion(Expansion::Kind kind, std::string name = {}) {
    // An expansion leaves nothing in the text and is held as the offset where its value belongs:
    // a$B/c has the text "a/c" and a variable at 1. Offsets are added in ascending order, which
    // expand_word and glob_pattern need.
    word_.expansions.push_back(Expansion{kind, word_.text.size(), std::move(name)});
  }

  // At a "$".
  void read_dollar(bool in_double_quotes) {
    const char n = peek(1);
    if (n == '(') {
      read_substitution(i_ + 2);
      return;
    }
    if (n == '{') {
      const std::size_t after = skip_quoted(s_, i_);  // past the "}" that closes it, nested ones skipped
      // If the last character passed is no "}", the expansion is unclosed and its body runs to the
      // end.
      const std::size_t end = after > i_ + 2 && s_[after - 1] == '}' ? after - 1 : s_.size();
      const std::string_view body = s_.substr(i_ + 2, end - i_ - 2);
      // Just ${NAME} can be looked up. Forms such as ${NAME:-x} depend on more than the variable's
      // value and become unknown.
      const bool plain = !body.empty() && is_name_start(body[0]) &&
                         std::all_of(body.begin(), body.end(), is_name_char);
      if (plain) {
        add_expansion(Expansion::Kind::variable, std::string(body));
      } else {
        add_expansion(Expansion::Kind::unknown);
        // ${x:-$(…)} and the like can run commands of their own.
        if (body.find_first_of("$`") != std::string_view::npos) nested(body);
      }
      i_ = end == s_.size() ? end : end + 1;
      return;
    }
    // Within double quotes $'…' has no special meaning, so the "$" falls through to the end and is
    // stored as text.
    if (n == '\'' && !in_double_quotes) {
      word_.quoted = true;
      // A backslash-escaped quote does not end the text.
      std::size_t stop = i_ + 2;
      while (stop < s_.size() && s_[stop] != '\'') stop += s_[stop] == '\\' ? 2 : 1;
      stop = std::min(stop, s_.size());
      word_.text += decode_ansi_c(s_.substr(i_ + 2, stop - i_ - 2));
      i_ = stop == s_.size() ? stop : stop + 1;
      return;
    }
    if (is_name_start(n)) {
      std::size_t k = i_ + 1;
      while (k < s_.size() && is_name_char(s_[k])) ++k;
      add_expansion(Expansion::Kind::variable, std::string(s_.substr(i_ + 1, k - i_ - 1)));
      i_ = k;
      return;
    }
    if (is_digit(n) || n == '@' || n == '*' || n == '#' || n == '?' || n == '$' || n == '!' || n == '-') {
      // Positional and special parameters such as $1, $@ and $? have no value that the line itself
      // tells.
      add_expansion(Expansion::Kind::unknown);
      i_ += 2;
      return;
    }
    word_.text.push_back('$');
    ++i_;
  }

  // `from` is just past the "(" of "$(", "<(" or ">(".
  void read_substitution(std::size_t from) {
    start_word();
    line_.has_substitution = true;
    const std::size_t close = closing_paren(s_, from);
    // The inner commands are stored at once, the surrounding one at its end, so "echo $(ls)" lists
    // ls before echo, which is the order in which they run.
    nested(s_.substr(from, close - from));
    add_expansion(Expansion::Kind::unknown);
    i_ = close == s_.size() ? close : close + 1;
  }

  void read_backquote() {
    line_.has_substitution = true;
    std::string inner;
    std::size_t k = i_ + 1;
    while (k < s_.size() && s_[k] != '`') {
      // The backslash is removed and the next character kept, so an escaped back quote opens a
      // substitution when the inner text is read in turn.
      if (s_[k] == '\\' && k + 1 < s_.size()) {
        inner.push_back(s_[k + 1]);
        k += 2;
        continue;
      }
      inner.push_back(s_[k++]);
    }
    // `inner` is a local copy; the nested reader is done with it before it goes, and the words it
    // stores are copies.
    nested(inner);
    add_expansion(Expansion::Kind::unknown);
    i_ = k == s_.size() ? k : k + 1;
  }

  void read_tilde() {
    std::size_t k = i_ + 1;
    // The name ends at a slash, a quote, a redirection, a parenthesis or the end of the word.
    while (k < s_.size() && s_[k] != '/' && !word_ends_here(k - i_) && s_[k] != '\'' && s_[k] != '"' &&
           s_[k] != '<' && s_[k] != '>' && s_[k] != '(' && s_[k] != ')')
      ++k;
    // Nothing between "~" and the end means the user's own home: "~/x" becomes a tilde at 0 with
    // the text "/x".
    if (k == i_ + 1) {
      add_expansion(Expansion::Kind::tilde);
    } else {
      add_expansion(Expansion::Kind::unknown);  // ~user, ~+, ~-
    }
    i_ = k;
  }

  void nested(std::string_view text) {
    // Bounds the recursion. Text below the limit is not read, and the flag tells the caller so.
    if (nesting_ + 1 > kMaxNesting) {
      line_.too_deep = true;
      return;
    }
    if (word_only_) return;
    // Shares the flags and the list with the outer reader but has its own word and command, so the
    // unfinished outer word is not disturbed.
    Reader inner(text, nesting_ + 1, line_, out_);
    inner.run();
  }

  std::string_view s_;
  std::size_t i_ = 0;
  int nesting_;
  ShellLine& line_;
  std::vector<SimpleCommand>& out_;
  bool word_only_ = false;
  // The link in front of the next command to be stored.
  Link next_before_ = Link::none;
  SimpleCommand cmd_;
  // Where the current command's text begins; it moves on with each end_command.
  std::size_t cmd_start_ = 0;
  Word word_;
  bool in_word_ = false;
  std::size_t word_start_ = 0;
  // An operator that waits for its target. While it is set, the next word goes to the redirection
  // and not to the command.
  std::optional<std::string> pending_redirect_;
  bool next_piped_ = false;
};

// ---- Wrappers: commands that run the command written after their own options ----

bool is_option(const Word& w) { return w.text.size() > 1 && w.text[0] == '-'; }

bool one_of(std::string_view v, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Skips the options of a wrapper from index `k`; options in `with_value` take the next word
// (or an attached value: "-uroot", "--user=root"). Returns the index of the first operand.
std::size_t skip_options(const std::vector<Word>& words, std::size_t k,
                         std::initializer_list<std::string_view> with_value) {
  // The result can lie past the end when the last option lacks its value: for "sudo -u" it is 3
  // with two words. Callers have to compare it with the size before they use it as an index.
  while (k < words.size()) {
    const std::string& t = words[k].text;
    if (t == "--") return k + 1;
    if (!is_option(words[k])) return k;
    const bool long_opt = t.rfind("--", 0) == 0;
    if (long_opt) {
      // "--user root" takes the next word, "--user=root" carries its own.
      if (t.find('=') == std::string::npos && one_of(t, with_value)) ++k;
    } else if (t.size() == 2 && one_of(t, with_value)) {
      ++k;  // "-u root"; "-uroot" carries its value
    }
    ++k;
  }
  return k;
}

// What a wrapper runs: either the words from `first` on, or, when `script` is set, a text to be
// parsed afresh. A `first` at or past the end of the words means that no command was given.
struct Unwrapped {
  Unwrapped(std::size_t f, bool input = false, std::optional<std::string> text = std::nullopt)
      : first(f), from_input(input), script(std::move(text)) {}
  std::size_t first = 0;      // index of the wrapped command's word
  bool from_input = false;    // xargs
  std::optional<std::string> script;  // sh -c TEXT, eval, env -S
};

// Absent when the command runs no other one that can be read from its words. `verb` must be the
// verb_form of the first word, in lower case and without its folder.
std::optional<Unwrapped> unwrap(const SimpleCommand& cmd, const std::string& verb) {
  const auto& w = cmd.words;
  if (w.empty()) return std::nullopt;
  // Reserved words that may open a simple command: `if rm -rf x; then …`.
  if (one_of(verb, {"if", "then", "else", "elif", "do", "while", "until", "!", "{", "}", "time"})) {
    if (w.size() < 2) return std::nullopt;
    return Unwrapped{1};
  }
  if (verb == "sudo" || verb == "doas") {
    return Unwrapped{skip_options(w, 1, {"-u", "-g", "-C", "-D", "-h", "-p", "-r", "-t", "-T", "-U", "--user",
                                         "--group", "--chdir", "--host", "--prompt", "--role", "--type",
                                         "--other-user", "--close-from", "--command-timeout"})};
  }
  if (verb == "env") {
    std::size_t k = 1;
    while (k < w.size()) {
      const std::string& t = w[k].text;
      if (t == "--") {
        ++k;
        break;
      }
      if (t == "-S" || t == "--split-string" || t.rfind("--split-string=", 0) == 0 || (t.rfind("-S", 0) == 0 && t.size() > 2)) {
        std::string text;
        if (t == "-S" || t == "--split-string") {
          if (k + 1 < w.size()) text = w[k + 1].text;
          k += 2;
        } else {
          // Drops the option's own spelling: 2 characters for "-S", 15 for "--split-string=".
          text = t.substr(t.rfind("-S", 0) == 0 ? 2 : 15);
          ++k;
        }
        // The other words are added raw, with their quotes, because the joined text is parsed
        // again and has to split into the same words.
        for (std::size_t r = k; r < w.size(); ++r) text += " " + w[r].raw;
        return Unwrapped{w.size(), false, text};
      }
      if (t == "-") {
        ++k;
        continue;
      }
      if (w[k].text.size() > 1 && t[0] == '-') {
        if (one_of(t, {"-u", "-C", "--unset", "--chdir"})) ++k;
        ++k;
        continue;
      }
      // env takes NAME=value words before the command, so they are stepped over like options.
      if (assignment_name(w[k])) {
        ++k;
        continue;
      }
      break;
    }
    return Unwrapped{k};
  }
  if (verb == "nice") return Unwrapped{skip_options(w, 1, {"-n", "--adjustment"})};
  if (verb == "ionice") return Unwrapped{skip_options(w, 1, {"-c", "-n", "-p", "-P", "-u", "--class", "--classdata"})};
  if (verb == "timeout") {
    std::size_t k = skip_options(w, 1, {"-s", "-k", "--signal", "--kill-after"});
    // In "timeout -k 5 10 ls" the options end at index 3, the duration 10, so the command is at 4.
    return Unwrapped{k < w.size() ? k + 1 : k};  // the duration comes first
  }
  if (verb == "command") {
    for (std::size_t k = 1; k < w.size() && is_option(w[k]); ++k) {
      if (w[k].text.find_first_of("vV") != std::string::npos) return std::nullopt;  // only looks up
    }
    return Unwrapped{skip_options(w, 1, {})};
  }
  if (verb == "exec") return Unwrapped{skip_options(w, 1, {"-a"})};
  if (verb == "builtin") return Unwrapped{1};
  if (verb == "nohup" || verb == "busybox" || verb == "setsid") return Unwrapped{skip_options(w, 1, {})};
  if (verb == "stdbuf") return Unwrapped{skip_options(w, 1, {"-i", "-o", "-e", "--input", "--output", "--error"})};
  if (verb == "xargs") {
    Unwrapped u{skip_options(w, 1, {"-a", "-d", "-E", "-I", "-L", "-n", "-P", "-s", "--arg-file", "--delimiter",
                                   "--max-lines", "--max-args", "--max-procs", "--max-chars",
                                   "--process-slot-var"}),
                true};
    return u;
  }
  if (verb == "eval") {
    std::string text;
    // eval joins its arguments with blanks and reads the result anew, after their own quotes are
    // gone: eval 'ls x' gives the text "ls x".
    for (std::size_t k = 1; k < w.size(); ++k) {
      if (k > 1) text.push_back(' ');
      text += w[k].text;
    }
    return Unwrapped{w.size(), false, text};
  }
  if (one_of(verb, {"sh", "bash", "dash", "zsh", "ksh", "ash", "mksh", "busybox-sh"})) {
    bool c_flag = false;
    std::size_t k = 1;
    while (k < w.size()) {
      const std::string& t = w[k].text;
      if (t == "--" || t == "-") {
        ++k;
        break;
      }
      if (t.size() > 1 && (t[0] == '-' || t[0] == '+')) {
        // These options take the next word, which would otherwise be mistaken for the script.
        if (t == "-o" || t == "+o" || t == "-O" || t == "+O" || t == "--rcfile" || t == "--init-file") {
          k += 2;
          continue;
        }
        // The letter may sit in a group, as in "-lc". Long options are excluded because many
        // contain a "c".
        if (t[1] != '-' && t.find('c') != std::string::npos) c_flag = true;
        ++k;
        continue;
      }
      break;
    }
    // The script is the first operand after the options, not necessarily the word right behind
    // "-c". Without "-c" the shell runs a file or its input, and there is no text to parse here.
    if (c_flag && k < w.size()) return Unwrapped{w.size(), false, w[k].text};
    return std::nullopt;
  }
  return std::nullopt;
}

// The commands find runs for each file it finds: "-exec CMD … ;" and its kin. The file names
// come from find, like xargs arguments.
std::vector<SimpleCommand> find_exec_commands(const SimpleCommand& cmd, const std::string& verb) {
  std::vector<SimpleCommand> out;
  const auto& w = cmd.words;
  if (w.empty() || verb != "find") return out;
  for (std::size_t k = 1; k < w.size(); ++k) {
    if (!one_of(w[k].text, {"-exec", "-execdir", "-ok", "-okdir"})) continue;
    SimpleCommand inner;
    std::size_t j = k + 1;
    // The command ends at ";" or "+". The user writes "\;", and the reader has already removed the
    // backslash.
    for (; j < w.size() && w[j].text != ";" && w[j].text != "+"; ++j) inner.words.push_back(w[j]);
    // The loop then goes on behind the terminator, so a second "-exec" in the same find is picked
    // up too.
    k = j;
    if (inner.words.empty()) continue;
    inner.source = cmd.source;
    inner.args_from_input = true;
    out.push_back(std::move(inner));
  }
  return out;
}

// Adds `cmd` to `out`, followed by the commands it runs itself (wrapped commands, `-c` and
// `eval` texts, find's -exec), each placed where it runs.
void place(SimpleCommand cmd, std::vector<SimpleCommand>& out, ShellLine& line) {
  const int nesting = cmd.nesting + 1;
  // A command made of assignments or redirections alone has no verb, and both helpers below return
  // nothing for it.
  const std::string verb = cmd.words.empty() ? std::string() : verb_form(cmd.words[0].text);
  std::vector<SimpleCommand> inner = find_exec_commands(cmd, verb);
  std::optional<std::string> script;
  if (auto u = unwrap(cmd, verb)) {
    if (u->script) {
      script = std::move(u->script);
    } else if (u->first < cmd.words.size()) {
      SimpleCommand c;
      c.words.assign(cmd.words.begin() + static_cast<std::ptrdiff_t>(u->first), cmd.words.end());
      c.source = cmd.source;
      c.piped_in = cmd.piped_in;
      // Input passes through a wrapper: in "a | sudo xargs ls" the ls must still be known to get
      // its arguments from input.
      c.args_from_input = cmd.args_from_input || u->from_input;
      inner.push_back(std::move(c));
    } else if (u->from_input) {
      SimpleCommand echo;  // xargs without a command runs echo
      echo.words.push_back(Word{"echo", "echo", {}, {}, false});
      echo.source = cmd.source;
      echo.piped_in = cmd.piped_in;
      echo.args_from_input = true;
      inner.push_back(std::move(echo));
    }
  }
  // The move has to come after the inner commands were copied out of `cmd`, and before they are
  // added, so that a wrapper stands in front of what it wraps.
  out.push_back(std::move(cmd));
  if (inner.empty() && !script) return;
  // The wrapper itself is already listed; what it runs is left out and the flag says so.
  if (nesting > kMaxNesting) {
    line.too_deep = true;
    return;
  }
  if (script) {
    std::vector<SimpleCommand> read;
    Reader reader(*script, nesting, line, read);
    reader.run();
    // Goes through place again, so wrappers inside wrappers open up: "sudo bash -c 'ls x'" gives
    // the sudo command, then the bash one, then ls.
    for (auto& c : read) place(std::move(c), out, line);
  }
  for (auto& c : inner) {
    c.nesting = nesting;
    place(std::move(c), out, line);
  }
}

}  // namespace

// True for each operator with a ">", which includes "<>", as it opens the file for writing too,
// and "&>".
bool Redirect::writes() const { return op.find('>') != std::string::npos; }

// Works in two passes: the reader collects the commands as written, then place copies them over
// with what they wrap added. Both passes set flags on the same line.
ShellLine parse_shell_line(std::string_view line) {
  ShellLine out;
  std::vector<SimpleCommand> read;
  Reader reader(line, 0, out, read);
  reader.run();
  out.commands.reserve(read.size());
  for (auto& c : read) place(std::move(c), out.commands, out);
  return out;
}

// Gives the form in which verbs are compared: "/usr/bin/LS" and "ls.exe" both become "ls". A word
// that ends in a slash keeps its folders, and ".exe" alone is left as it is, so the result is
// empty only for an empty word.
std::string verb_form(std::string_view word) {
  std::string v = orv::text::to_lower_unicode(word);
  const std::size_t slash = v.find_last_of('/');
  if (slash != std::string::npos && slash + 1 < v.size()) v.erase(0, slash + 1);
  if (v.size() > 4 && v.compare(v.size() - 4, 4, ".exe") == 0) v.resize(v.size() - 4);
  return v;
}

std::optional<std::string> expand_word(const Word& word, const EnvLookup& lookup) {
  std::string out;
  std::size_t at = 0;
  // Copies the text up to each expansion, then its value. One expansion without a value makes the
  // whole result absent, so a half-filled word is not returned; a missing lookup counts as having
  // no values.
  for (const Expansion& e : word.expansions) {
    out.append(word.text, at, e.pos - at);
    at = e.pos;
    switch (e.kind) {
      case Expansion::Kind::variable: {
        auto v = lookup ? lookup(e.name) : std::nullopt;
        if (!v) return std::nullopt;
        out += *v;
        break;
      }
      case Expansion::Kind::tilde: {
        auto v = lookup ? lookup("HOME") : std::nullopt;
        if (!v) return std::nullopt;
        out += *v;
        break;
      }
      case Expansion::Kind::unknown:
        return std::nullopt;
    }
  }
  out.append(word.text, at, std::string::npos);
  return out;
}

namespace {

void append_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    // A "]" needs no backslash, because without an active "[" before it, it stands for itself.
    if (c == '*' || c == '?' || c == '[' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
}

}  // namespace

std::optional<std::string> glob_pattern(const Word& word, const EnvLookup& lookup) {
  std::string out;
  std::size_t at = 0;
  std::size_t next_glob = 0;
  // Copies text up to `end` and escapes what is not an active mark: '*'x* has the text "*x*" with
  // a mark at 2, so the pattern is "\*x*". It relies on `globs` being in ascending order.
  auto literal_to = [&](std::size_t end) {
    while (at < end) {
      if (next_glob < word.globs.size() && word.globs[next_glob] == at) {
        out.push_back(word.text[at]);
        ++next_glob;
      } else {
        append_escaped(out, std::string_view(word.text).substr(at, 1));
      }
      ++at;
    }
  };
  for (const Expansion& e : word.expansions) {
    literal_to(e.pos);
    std::optional<std::string> v;
    if (e.kind == Expansion::Kind::variable) v = lookup ? lookup(e.name) : std::nullopt;
    if (e.kind == Expansion::Kind::tilde) v = lookup ? lookup("HOME") : std::nullopt;
    // Unknown expansions end here too, as neither branch above gives them a value.
    if (!v) return std::nullopt;
    // Values are escaped, so a "*" inside a variable's value stands for itself in the pattern.
    append_escaped(out, *v);
  }
  literal_to(word.text.size());
  return out;
}

std::string escape_pattern(std::string_view literal) {
  std::string out;
  out.reserve(literal.size());
  append_escaped(out, literal);
  return out;
}

std::string unescape_pattern(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size());
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // Drops one backslash and keeps the character after it, which undoes escape_pattern; a lone
    // backslash at the end is kept.
    if (pattern[i] == '\\' && i + 1 < pattern.size()) ++i;
    out.push_back(pattern[i]);
  }
  return out;
}

}  // namespace orv::toolexec
