#pragma once
// What the proxy does with one line from the client: pass it on, pass on a re-written form, or
// hold it back, and which replies it answers itself.

#include <string>
#include <string_view>
#include <vector>

namespace deskguard {

struct LineScreening {
  enum class Forward { original, rewritten, nothing };
  Forward forward = Forward::original;
  std::string rewritten;             // with Forward::rewritten: the line to send instead, line end included
  std::vector<std::string> replies;  // lines for the client, each ending in "\n"
};

// Screens one input line (as read, line end included) whose trimmed form is not empty.
LineScreening screen_line(std::string_view line);

// The reason a single message is refused ("blocked key combo: ...", "blocked pattern in ... input: ..."),
// given its method, tool name and arguments as JSON text; empty when it may pass. For tests.
std::string screen_message_text(std::string_view message_json);

}  // namespace deskguard
