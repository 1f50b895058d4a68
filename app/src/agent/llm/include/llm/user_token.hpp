#pragma once
// The process-wide sign-in token of the user, read by the parts that act on the user's behalf
// outside a turn's model call. Never log it.

#include <string>
#include <string_view>

namespace orv::llm {

// Replaces the stored token (empty: nobody signed in).
void set_user_token(std::string_view token);
// A copy of the stored token, or the empty text.
std::string current_user_token();

}  // namespace orv::llm
