#pragma once
// Automation browsers left running on our profile (by an earlier run of the program, or by a
// launch whose DevTools answer never came). A process is one when it belongs to this user, its
// name holds "chrome", "chromium" or "msedge", and one of its arguments is exactly
// "--user-data-dir=<profile>": browsers on other profiles, and other users' browsers, are never hit.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace orv::browser {

// The ids of the stale automation browsers of `profile_text` (the profile argument's text).
std::vector<std::uint32_t> find_stale_browsers(const std::string& profile_text);

struct StaleLimits {
  int max_counts = 15;
  std::chrono::milliseconds pause{200};
};

// Ends every stale browser's process tree, then counts again (pausing after each count above
// zero) until none is left or the counts run out. Never fails.
void end_stale_browsers(const std::string& profile_text, const StaleLimits& limits = {});

}  // namespace orv::browser
