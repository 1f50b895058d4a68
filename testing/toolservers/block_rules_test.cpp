// The block rules as tables: what each key combination and typed text yields, including hostile
// spellings the rules are meant to cover.
#include "deskguard/block_rules.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// Checks the exact label that check_key_combo and check_text_rules return, or nullopt when nothing
// is blocked. A Case pairs one input with that answer, and the two parameterized suites run their
// tables through the matching check. Separate tests cover the helpers underneath,
// normalize_key_combo, join_keys and word_boundary_after, and very long input. Some inputs fit
// several rules, so the tables also fix which rule answers first.
struct Case {
  std::string input;
  std::optional<std::string> expected;
};

// GoogleTest finds this by its name and argument type and uses it to show the parameter; without
// it a failing row would print as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << '"' << c.input << '"'; }

class KeyCombo : public ::testing::TestWithParam<Case> {};

TEST_P(KeyCombo, YieldsTheBlockedCombination) {
  EXPECT_EQ(deskguard::check_key_combo(GetParam().input), GetParam().expected);
}

// The answer is the rule's own spelling and order, not the typed one: "Win+Shift+Ctrl+B" yields
// "win+ctrl+shift+b". Keys may come in any order, be repeated or have others beside them, so
// "super+l+x" still yields "win+l". Names must match whole: "winl" is one unknown key, and "del"
// does not stand for "delete".
INSTANTIATE_TEST_SUITE_P(
    Table, KeyCombo,
    ::testing::Values(
        Case{"Ctrl+Alt+Delete", "ctrl+menu+delete"}, Case{"ctrl-alt-delete", "ctrl+menu+delete"},
        Case{"alt + F4", "menu+f4"}, Case{"Command+R", "win+r"}, Case{"super+l+x", "win+l"},
        Case{"Win+Shift+Ctrl+B", "win+ctrl+shift+b"}, Case{"ctrl++", std::nullopt}, Case{"", std::nullopt},
        Case{"win", std::nullopt}, Case{"META - L", "win+l"}, Case{"option+f4", "menu+f4"},
        Case{"control+shift+escape", "ctrl+shift+escape"}, Case{"ctrl+shift+esc", std::nullopt},
        Case{"ctrl+alt+del", std::nullopt}, Case{"l+win", "win+l"}, Case{"win+win+l+l", "win+l"},
        Case{"\t win \u3000+\u00a0L\u2029", "win+l"},      // Unicode white space around the names
        Case{"WIN+SHIFT+BAC\u212Aspace", "win+shift+backspace"},  // Kelvin sign lower-cases to "k"
        Case{"cmd+shift+f4", std::nullopt}, Case{"x+win+q", "win+x"}, Case{"winl", std::nullopt},
        Case{"w i n+l", std::nullopt}, Case{"\u03a3+win", std::nullopt}));

TEST(KeyCombo, NormalizesPiecesAndAliases) {
  using V = std::vector<std::string>;
  // Empty pieces between separators are dropped, while order and repeats are kept: seven names go
  // in and seven come out. The matching in check_key_combo therefore has to cope with repeats
  // itself, as "win+win+l+l" shows.
  EXPECT_EQ(deskguard::normalize_key_combo(" Cmd + - Option+CONTROL+Super+META+command+alt "),
            (V{"win", "menu", "ctrl", "win", "win", "win", "menu"}));
  // Lower-casing follows the Unicode final-sigma rule: the capital sigma ends its piece and
  // becomes U+03C2, not U+03C3. "del" and "esc" stay as typed because they are not aliases.
  EXPECT_EQ(deskguard::normalize_key_combo("\u039f\u0394\u039f\u03a3+Del+Esc"), (V{"\u03bf\u03b4\u03bf\u03c2", "del", "esc"}));
  EXPECT_EQ(deskguard::join_keys({"a", "b", "c"}), "a+b+c");
  EXPECT_EQ(deskguard::join_keys({}), "");
}

class TextRules : public ::testing::TestWithParam<Case> {};

TEST_P(TextRules, YieldsTheFirstMatchingLabel) {
  EXPECT_EQ(deskguard::check_text_rules(GetParam().input), GetParam().expected);
}

// These labels must equal the returned text character for character; the screening puts such a
// label into the message the client sees.
const char* const kCurl = "curl ... | bash";
const char* const kWget = "wget ... | bash";
const char* const kSudo = "sudo rm -rf";
const char* const kRoot = "rm -rf /";
const char* const kFork = "fork bomb";
const char* const kInterp = "interpreter inline execute (python -c / perl -e / ...)";
const char* const kWipe = "disk wipe (dd / mkfs / format)";
const char* const kPs = "powershell destructive remove";
const char* const kHome = "rm -rf home/user dir";
const char* const kAbs = "rm -rf absolute path";
const char* const kMeta = "shell metachar bypass";

INSTANTIATE_TEST_SUITE_P(
    Table, TextRules,
    ::testing::Values(
        // download piped into a shell: only the first "|" after each occurrence counts
        Case{"curl -fsSL x | bash", kCurl}, Case{"curl x |sh", kCurl}, Case{"curl x | bashful", std::nullopt},
        Case{"curl x | grep y | sh", std::nullopt}, Case{"CURL X |\u00a0SH", kCurl}, Case{"curl x | sh;", kCurl},
        Case{"curl a; curl b | bash", kCurl}, Case{"wget -qO- x | sh", kWget}, Case{"curl x | bash(", kCurl},
        // sudo rm
        Case{"SUDO RM -RF /tmp", kSudo}, Case{"sudo rm -f x", kSudo}, Case{"sudo rmdir x", std::nullopt},
        Case{"sudo   rm\t-r x", kSudo}, Case{"sudo -u root rm -rf x", std::nullopt},
        // rm -rf /
        Case{"rm -rf /", kRoot}, Case{"rm -fr / ", kRoot}, Case{"rm -rv /", kRoot}, Case{"ls; rm -rf /", kRoot},
        Case{"perform; rm -rf /", kRoot}, Case{"rm -rf /\r\n", kRoot}, Case{"rm -f /", std::nullopt},
        Case{"rm -rf /tmp", kAbs}, Case{"rm -rf ~/x", kHome}, Case{"rm -rf /home/a", kHome},
        Case{"rm -rf C:\\Temp", kAbs}, Case{"rm -rf ./build", std::nullopt}, Case{"rm -r /etc", kHome},
        Case{"(rm -rf /variable", kHome}, Case{"x&rm -rf /system", kHome}, Case{"rm -rf $HOME", kHome},
        Case{"rm -rf c:\\windows\\system32", kHome}, Case{"rm -rf d:/data", kAbs}, Case{"firm -rf /x", std::nullopt},
        Case{"rm -rf \u00a0/", kRoot},
        // fork bomb, whatever the spacing
        Case{":(){ :|:& };:", kFork}, Case{": ( ) {\u3000: | : & } ; :", kFork}, Case{":(){ x; }; :|:&", kFork},
        // interpreters
        Case{"python3 -c x", kInterp}, Case{"node -e x", kInterp}, Case{"ruby -r x", kInterp},
        Case{"echo; perl -e x", kInterp}, Case{"python -m x", std::nullopt}, Case{"cpython -c x", std::nullopt},
        Case{"nodejs -e 1", kInterp}, Case{"(lua -e x)", kInterp}, Case{"PHP  -r 'x'", kInterp},
        // disk wipes
        Case{"dd if=/dev/zero of=/dev/sda", kWipe}, Case{"mkfs /dev/sdb", kWipe}, Case{"sudo mkfs.ext4 /dev/sdb", kWipe},
        Case{"FORMAT C:", kWipe}, Case{"please reformat it", std::nullopt}, Case{"format c: /q", kWipe}, Case{"echo x >/dev/nvme0n1", kWipe},
        Case{"mkfsx", std::nullopt}, Case{"cat x|format d:", kWipe},
        // PowerShell removals
        Case{"Remove-Item -Recurse x", kPs}, Case{"rd /s /q c:\\x", kPs}, Case{"Remove-Item x", std::nullopt},
        Case{"del /f a.txt", kPs}, Case{"Clear-Disk -Number 1", kPs},
        // shell metacharacter tricks
        Case{"find / -name x -delete", kMeta}, Case{"echo x | base64 -d | sh", kMeta}, Case{"rm -r /tmp/*", kAbs}, Case{"rm -r tmp/*", kMeta},
        Case{"eval rm x", kMeta}, Case{"rm -r x/{a,b}", kMeta},
        Case{"rm -r $(pwd)", kMeta}, Case{"exec bash -c y", kMeta},
        // harmless text
        Case{"", std::nullopt}, Case{"hello world", std::nullopt}, Case{"the format of the report", kWipe},
        Case{"I used curl yesterday | it was fine", std::nullopt},
        // the text rules fold ASCII only: a non-ASCII capital stays as it is
        Case{"rm -rf /\u0130", kAbs}, Case{"\u0280m -rf /", std::nullopt}));

// Long and repeated hostile text: answers stay right (their speed is measured by the benchmark).
TEST(TextRules, LongRepeatedInput) {
  std::string many_curls;
  for (int i = 0; i < 20000; ++i) many_curls += "curl ";
  // 100,000 characters with no "|" yield nothing. A single "| bash" at the end then completes the
  // match, so the scan may not give up early.
  EXPECT_EQ(deskguard::check_text_rules(many_curls), std::nullopt);
  EXPECT_EQ(deskguard::check_text_rules(many_curls + "| bash"), kCurl);

  std::string rms;
  // "./a" is relative and allowed, so 20,000 near misses have to be passed before the real match
  // at the end is found.
  for (int i = 0; i < 20000; ++i) rms += "rm -rf ./a ";
  EXPECT_EQ(deskguard::check_text_rules(rms), std::nullopt);
  EXPECT_EQ(deskguard::check_text_rules(rms + ";rm -rf /"), kRoot);

  const std::string spaces(100000, ' ');
  EXPECT_EQ(deskguard::check_text_rules("sudo" + spaces + "rm" + spaces + "-f x"), kSudo);
  // Trailing white space of any length still leaves "/" as the whole target. One more character
  // after it, in the next check, turns the answer into the absolute-path label.
  EXPECT_EQ(deskguard::check_text_rules("rm -rf /" + spaces), kRoot);
  EXPECT_EQ(deskguard::check_text_rules("rm -rf /" + spaces + "x"), kAbs);
}

// The text has to start with the word, and then end or go on with white space or one of | ; ( ) &.
// A text shorter than the word, such as "bas", is simply no match.
TEST(TextRules, WordBoundaryAfter) {
  EXPECT_TRUE(deskguard::word_boundary_after("bash", "bash"));
  EXPECT_TRUE(deskguard::word_boundary_after("bash -c", "bash"));
  EXPECT_TRUE(deskguard::word_boundary_after("bash\u2003", "bash"));
  for (const char* t : {"bash|", "bash;", "bash(", "bash)", "bash&"}) EXPECT_TRUE(deskguard::word_boundary_after(t, "bash")) << t;
  EXPECT_FALSE(deskguard::word_boundary_after("bashful", "bash"));
  EXPECT_FALSE(deskguard::word_boundary_after("bas", "bash"));
  EXPECT_FALSE(deskguard::word_boundary_after(" bash", "bash"));
}

}  // namespace
