#pragma once
// How the exec policy reads a shell command line: the simple commands it holds, each with its
// words as the shell hands them to the program (quotes and backslashes removed), its variable
// references, its redirections, and the commands hidden in substitutions, wrappers
// (`sh -c`, `env`, `sudo`, `xargs`, ...) and `eval`.
//
// Commands run through `/bin/sh -c`, so the reading follows POSIX sh, a little wider where a
// wider reading can only make the policy stricter (bash's `$'…'`, `&>` and `|&`, brace expansion,
// heredoc bodies read as commands). Commands are listed in the order the shell runs them: a
// substitution before the command it is part of, a wrapped command (`sh -c`, `eval`, `sudo`, …)
// right after its wrapper. The reading never fails: a malformed line gives fewer or odd commands,
// and a line nested deeper or expanding wider than the reader follows is flagged.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::toolexec {

// One place in a word where the shell substitutes something at run time.
struct Expansion {
  enum class Kind {
    variable,  // $NAME or ${NAME}
    tilde,     // ~ or ~/… at the start of a word (home folder)
    unknown,   // anything the policy cannot know beforehand: $(…), `…`, $1, ${X:-y}, ~user, …
  };
  Kind kind = Kind::unknown;
  std::size_t pos = 0;  // byte offset in Word::text where the substituted value goes
  std::string name;     // the variable's name (variable only)
};

struct Word {
  std::string text;  // quotes and backslashes removed; substituted places contribute nothing
  std::string raw;   // as written in the line
  std::vector<Expansion> expansions;
  std::vector<std::size_t> globs;  // offsets in `text` of unquoted "*", "?" and "[" (pattern characters)
  bool quoted = false;  // some part was quoted or escaped
};

struct Redirect {
  std::string op;  // ">", ">>", ">|", "&>", "&>>", "<>", ">&", "<", "<<", "<<<", "<&"
  std::optional<Word> target;  // absent for a descriptor copy such as 2>&1
  bool writes() const;
};

// What joins a simple command to its neighbour on the same level of the line.
enum class Link : std::uint8_t {
  none,        // the start or the end of the text
  sequence,    // ";" or a line break
  and_if,      // &&
  or_if,       // ||
  pipe,        // | or |&
  background,  // &
  group,       // ( ) { }
};

struct SimpleCommand {
  std::vector<Word> assignments;  // NAME=value words in front of the command
  std::vector<Word> words;        // the command word and its arguments
  std::vector<Redirect> redirects;
  std::string source;             // the stretch of the line it came from
  bool piped_in = false;          // reads the output of an earlier command of a pipeline
  bool args_from_input = false;   // run by xargs: more arguments come from standard input
  int nesting = 0;                // 0 on the line itself; +1 per substitution, wrapper, `eval`, `-c`
  Link before = Link::none;       // the operator in front of it on its level
  Link after = Link::none;        // the operator after it
};

struct ShellLine {
  std::vector<SimpleCommand> commands;  // in reading order, unwrapped commands after their wrapper
  std::vector<std::string> assigned;    // variables the line sets itself (their values are unknown)
  bool has_separator = false;     // ;  &  &&  ||  |  |&  a line break  ( )
  bool has_substitution = false;  // $( … )  ` … `  <( … )  >( … )
  bool has_redirection = false;   // any of < > and their forms
  // ( ) { }, a compound command (if, case, for, while, a function) or a heredoc: commands may
  // run in a subshell, conditionally, repeatedly, later than written or not at all.
  bool has_grouping = false;
  bool too_deep = false;          // nesting beyond what the reader follows
  bool too_wide = false;          // a brace expansion gives more words than the reader follows
};

ShellLine parse_shell_line(std::string_view line);

// How deep substitutions, wrappers and `-c` texts are followed.
inline constexpr int kMaxNesting = 8;
// How many words one brace expansion may give.
inline constexpr std::size_t kMaxBraceWords = 1024;
inline constexpr std::size_t kMaxBraceBytes = 1 << 20;

// A command word as the rules compare it: lower-cased, without its folder ("/usr/bin/rm" → "rm")
// and without a trailing ".exe".
std::string verb_form(std::string_view word);

// The value of a word once its variables and "~" are substituted from `lookup` (HOME for "~");
// absent when some part cannot be known (a command substitution, an unset variable, a variable
// that the line itself assigns, "~user").
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
std::optional<std::string> expand_word(const Word& word, const EnvLookup& lookup);

// The substituted word as a pattern of the shell's file-name matching (fnmatch, glob): its
// unquoted "*", "?" and "[" stay pattern characters, every other pattern character and backslash
// is escaped. Absent when the value cannot be known.
std::optional<std::string> glob_pattern(const Word& word, const EnvLookup& lookup);

// The pattern with its escapes removed: the word as the shell passes it on when nothing matches.
std::string unescape_pattern(std::string_view pattern);

// The pattern that matches exactly `literal`: its pattern characters and backslashes escaped.
std::string escape_pattern(std::string_view literal);

}  // namespace orv::toolexec
