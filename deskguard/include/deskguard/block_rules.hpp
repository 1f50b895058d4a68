#pragma once
// The block rules of the GUI-control proxy: which key combinations and which typed texts never
// reach the driver. Pure functions of one text; no state, no configuration. Every check runs in
// time linear in the length of its input.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace deskguard {

// Splits a key combination at "+" and "-", trims Unicode white space from each piece, lower-cases
// it with the full Unicode mapping, drops empty pieces and maps aliases ("cmd" -> "win", "alt" ->
// "menu", "control" -> "ctrl", ...).
std::vector<std::string> normalize_key_combo(std::string_view combo);

// The blocked combination the text names (its keys joined with "+", e.g. "ctrl+menu+delete"), or nothing.
std::optional<std::string> check_key_combo(std::string_view combo);

// The texts joined with "+".
std::string join_keys(const std::vector<std::string>& keys);

// The label of the first text rule that matches the ASCII-lower-cased text, or nothing.
std::optional<std::string> check_text_rules(std::string_view text);

// The single rules, each on an already lower-cased text (exposed for tests).
bool word_boundary_after(std::string_view text, std::string_view word);
bool pipe_to_shell_rule(std::string_view lower, std::string_view word);
bool sudo_rm_rule(std::string_view lower);
bool rm_root_rule(std::string_view lower);
bool fork_bomb_rule(std::string_view lower);
bool interpreter_exec_rule(std::string_view lower);
bool disk_wipe_rule(std::string_view lower);
bool powershell_remove_rule(std::string_view lower);
bool rm_home_rule(std::string_view lower);
bool rm_absolute_rule(std::string_view lower);
bool metachar_bypass_rule(std::string_view lower);

}  // namespace deskguard
