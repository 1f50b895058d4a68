#pragma once
// How the exec policy reads a shell command line: the simple commands it holds, each with its
// words as the shell hands them to the program (quotes and backslashes removed), its variable
// references, its redirections, and the commands hidden in substitutions, wrappers
// (`sh -c`, `env`, `sudo`, `xargs`, ...) and `eval`.
//
// Commands run through `/bin/sh -c`, so the reading follows POSIX sh, a little wider where a
// wider reading can only make the policy stricter (bash's `$'…'`, `&>` and `|&`, heredoc bodies
// read as commands). The reading never fails: a malformed line gives fewer or odd commands, and
// a line nested deeper than the reader follows is flagged `too_deep`.

#include <cstddef>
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
  bool quoted = false;  // some part was quoted or escaped
};

struct Redirect {
  std::string op;  // ">", ">>", ">|", "&>", "&>>", "<>", ">&", "<", "<<", "<<<", "<&"
  std::optional<Word> target;  // absent for a descriptor copy such as 2>&1
  bool writes() const;
};

struct SimpleCommand {
  std::vector<Word> assignments;  // NAME=value words in front of the command
  std::vector<Word> words;        // the command word and its arguments
  std::vector<Redirect> redirects;
  std::string source;             // the stretch of the line it came from
  bool piped_in = false;          // reads the output of an earlier command of a pipeline
  bool args_from_input = false;   // run by xargs: more arguments come from standard input
  int nesting = 0;                // 0 on the line itself; +1 per substitution, wrapper, `eval`, `-c`
};

struct ShellLine {
  std::vector<SimpleCommand> commands;  // in reading order, unwrapped commands after their wrapper
  std::vector<std::string> assigned;    // variables the line sets itself (their values are unknown)
  bool has_separator = false;     // ;  &  &&  ||  |  |&  a line break  ( )
  bool has_substitution = false;  // $( … )  ` … `  <( … )  >( … )
  bool has_redirection = false;   // any of < > and their forms
  bool too_deep = false;          // nesting beyond what the reader follows
};

ShellLine parse_shell_line(std::string_view line);

// How deep substitutions, wrappers and `-c` texts are followed.
inline constexpr int kMaxNesting = 8;

// A command word as the rules compare it: lower-cased, without its folder ("/usr/bin/rm" → "rm")
// and without a trailing ".exe".
std::string verb_form(std::string_view word);

// The value of a word once its variables and "~" are substituted from `lookup` (HOME for "~");
// absent when some part cannot be known (a command substitution, an unset variable, a variable
// that the line itself assigns, "~user").
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
std::optional<std::string> expand_word(const Word& word, const EnvLookup& lookup);

}  // namespace orv::toolexec
